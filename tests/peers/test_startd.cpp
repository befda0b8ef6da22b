// A stand-in execution daemon for the tests of the job manager, the master and the helpers: a daemon on the
// frame (kind KIND_STARTD) that listens on its stream port (--stream-port, or the STARTD_STREAM_PORT of its
// machine stanza) and, with -c DIR, on the Unix-domain datagram socket DIR/startd_unix_dgram; it takes no
// datagrams on an internet port.
//
// For the helpers and the master:
//   28 XEvent (a datagram from the keyboard-idle daemon): no body; logs "@@@ XEvent" and the two
//      X_EVENT_NOTIFICATION lines;
//   167 SpawnMpichParallelTaskCmd: plays the execution daemon and the step's starter together: reads the step
//      id and answers 1, or -8 for a step it does not know, -9 for one that has ended; reads the command and
//      the stdio flag and answers 0, or -7 when the step's tasks have all started; after the spawner's ready
//      record it runs the command (its words, no shell) with its output and error on the connection, then
//      closes the connection.
//   97 QueryWlmStatCmd: a QueryParms; answers 3, 1 and fixture figures (CPU 7 and 1234, real memory 2048
//      and 4096, virtual memory 8192 and 16384, large pages 0), then an empty record; logs
//      "TEST_STARTD: workload figures of STEP".
//   The steps: TEST_STARTD_STEPS="id[:ended|:full],..." (a step without a mark has tasks to start).
//   Started by a master (as Kelda_startd) it takes the master's options (-f, -d, -c DIR, -C DIR), reads the
//   cluster configuration for its ports and log, logs "TestStartd: pid P argv: W W ..." with the command line
//   it was started with once its listeners run, and "TestStartd: SIGHUP" on SIGHUP (then reads its
//   configuration again); SIGTERM ends it with 0.
//   With --adapters it also plays an execution daemon's adapter side for the region manager's tests
//   (test_startd_adapters.h).
//
// For the job manager: it takes the tree messages (103) with its own payload classes (a start order, a job
// order, a master-port notice), forwards them down the tree as the frame does, takes the job manager's direct
// transactions and answers them as told, and reports machine statuses (63) to the job manager when told to.
// Each instance runs on this host under a machine name of its own (--machine=127.0.0.2 ...), so several run
// side by side. Options (besides the frame's):
//   --answer-3=N, --answer-56=N, --answer-64=N, --answer-89=N   the answer to JobStart (default 1), vacate
//                                                             (0), initiate execution (1), complete (1)
//   --report=C1,C2,...     after each start order, report these machine statuses (63) for the step, in order
//   --on-order=CMD:CODE,.. after a job order CMD down the tree (56 vacate, 53 remove, 89 complete ...),
//   report
//                          the status CODE for the step
//   --after-64=CODE        after an initiate-execution order answered non-negatively, report CODE
//   --exit-status=N        the exit status (wait status) that the reported statuses carry (default 0)
//   --fail-delivery=RC     every tree message's delivery answers RC (a failure without bit 1)
//   --tree-attempts=N, --retry-ms=N   the tree's connection attempts and the queues' first retry delay
// SIGUSR1 makes it report status 11 (completed) for every step whose start order it took and that it has
// not completed yet.
//
// Log lines of the job manager's side ("TEST_STARTD:" first):
//   "TEST_STARTD: ready NAME."
//   "TEST_STARTD: start order step=ID steps=N machines=M position=P level=L parent=NAME"
//   "TEST_STARTD: job order step=ID command=CMD machines=M position=P"
//   "TEST_STARTD: master port step=ID port=N host=NAME"
//   "TEST_STARTD: transaction CODE step=ID answer=N"
//   "TEST_STARTD: reported step=ID status=CODE ack=N"
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/CkptParms.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/model/Status.h"
#include "kzrapi/model/WlmStat.h"
#include "kzrapi/net/DaemonNames.h"
#include "kzrapi/net/HierarchicalCommunique.h"
#include "kzrapi/net/HierarchicalMessageIn.h"
#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/net/MachineQueue.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/net/TreePayloads.h"
#include "kzrapi/process/ArgList.h"
#include "kzrapi/process/Process.h"
#include "tests/peers/test_startd_adapters.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/thread/Semaphore.h"
#include "kzrapi/thread/Thread.h"

namespace {

std::string command_line;

// The state of a step named in TEST_STARTD_STEPS: "" unknown, "run", "ended" or "full".
std::string step_state(const std::string& id) {
    const char* steps = std::getenv("TEST_STARTD_STEPS");
    std::string all = steps != nullptr ? steps : "";
    size_t at = 0;
    while (at <= all.size()) {
        size_t comma = all.find(',', at);
        std::string entry = all.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        size_t colon = entry.find(':');
        if (entry.substr(0, colon) == id) {
            return colon == std::string::npos ? "run" : entry.substr(colon + 1);
        }
        if (comma == std::string::npos) {
            break;
        }
        at = comma + 1;
    }
    return "";
}

struct XEventCommand : InboundTransAction {
    XEventCommand(NetRecordStream* s, Machine* m) : InboundTransAction(28, s, m) {}
    void do_command() override {
        dprintfx(D_ALWAYS, "@@@ XEvent\n");
        dprintfx(D_ALWAYS, "X_EVENT_NOTIFICATION: Starting.\n");
        dprintfx(D_ALWAYS, "X_EVENT_NOTIFICATION: Completed.\n");
    }
};

// 93 CkptUpdate (from the master's checkpoint orders): a CkptUpdateData; logs
// "TEST_STARTD: ckpt step=<id> event=<n> rc=<code> message=<text>"; not answered.
struct WlmStatFixture : InboundTransAction {
    WlmStatFixture(NetRecordStream* s, Machine* m) : InboundTransAction(97, s, m) {}
    void do_command() override {
        QueryParms parms(0);
        Element* e = &parms;
        stream_->decode();
        if (!Element::route_decode(*stream_, e)) {
            status = 0;
            return;
        }
        Vector<string>& steps = parms.list(QueryParms::L_STEPS);
        dprintfx(D_ALWAYS, "TEST_STARTD: workload figures of %s\n", steps.size() > 0 ? steps[0].data() : "");
        WlmStat w;
        w.cpuSnapshot = 7;
        w.cpuTotal = 1234;
        w.realSnapshot = 2048;
        w.realHighWater = 4096;
        w.virtualSnapshot = 8192;
        w.virtualHighWater = 16384;
        int accepted = 3;
        int present = 1;
        stream_->encode();
        status = stream_->route(accepted) && stream_->route(present) && w.route(*stream_) &&
                 stream_->endofrecord(1) && stream_->endofrecord(1);
    }
};

struct CkptUpdateCommand : InboundTransAction {
    CkptUpdateCommand(NetRecordStream* s, Machine* m) : InboundTransAction(93, s, m) {}
    void do_command() override {
        Ref<CkptUpdateData> u(new CkptUpdateData(), "TEST_STARTD");
        Element* target = u.get();
        if (!Element::route_decode(*stream_, target)) {
            status = 0;
            return;
        }
        dprintfx(D_ALWAYS, "TEST_STARTD: ckpt step=%s event=%d rc=%d message=%s\n", u->stepId().data(),
                 u->event(), u->returnCode(), u->message().data());
    }
};

// 94 CkptOrder (from the job manager): a CkptParms; logs "TEST_STARTD: ckpt order step=<id> kind=<n>
// type=<t> port=<p>"; not answered.
struct CkptOrderCommand : InboundTransAction {
    CkptOrderCommand(NetRecordStream* s, Machine* m) : InboundTransAction(94, s, m) {}
    void do_command() override {
        Ref<CkptParms> p(new CkptParms(), "TEST_STARTD");
        Element* target = p.get();
        if (!Element::route_decode(*stream_, target)) {
            status = 0;
            return;
        }
        dprintfx(D_ALWAYS, "TEST_STARTD: ckpt order step=%s kind=%d type=%d port=%d\n", p->stepId().data(),
                 p->kind(), p->cmdType(), p->originPort());
    }
};

struct SpawnMpichTask : InboundTransAction {
    SpawnMpichTask(NetRecordStream* s, Machine* m) : InboundTransAction(167, s, m) {}

    bool answer(int value) {
        stream_->encode();
        return stream_->route(value) && stream_->endofrecord(1);
    }

    void do_command() override {
        // The connection ends with this transaction.
        status = 0;
        string step;
        if (!stream_->route(step)) {
            dprintfx(D_ALWAYS, "PASS_SOCKET: Can't read step id. errno = %d\n", errno);
            return;
        }
        dprintfx(D_ALWAYS, "PASS_SOCKET: received SPAWN_MPICH_TASK for job step %s.\n", step.data());
        const std::string state = step_state(step.data());
        if (state.empty() || state == "ended") {
            answer(state.empty() ? -8 : -9);
            return;
        }
        if (!answer(1)) {
            return;
        }
        string command;
        int stdio = -1;
        stream_->decode();
        if (!stream_->skiprecord() || !stream_->route(command) || !stream_->route(stdio)) {
            return;
        }
        dprintfx(D_ALWAYS, "Task command \"%s\", stdio %d.\n", command.data(), stdio);
        if (state == "full") {
            answer(-7);
            return;
        }
        int ready = 0;
        if (!answer(0)) {
            return;
        }
        stream_->decode();
        if (!stream_->skiprecord() || !stream_->route(ready) || ready != 1) {
            return;
        }
        ArgList args;
        if (args.make(command.data()) != 0) {
            return;
        }
        Process task;
        FileDesc* fds[3] = {nullptr, stream_->file(), stream_->file()};
        if (task.spawnv(nullptr, 3, fds, args[0], args.argv()) < 0) {
            dprintfx(D_ALWAYS, "Cannot start the task %s: %m.\n", args[0]);
            return;
        }
        int rc = task.wait();
        dprintfx(D_ALWAYS, "The task of step %s ended with status %d.\n", step.data(), rc);
    }
};

std::map<int, int> answers = {{3, 1}, {56, 0}, {64, 1}, {89, 1}};
std::vector<int> start_reports;
std::map<int, int> order_reports;
int after_64 = -1;
int exit_status = 0;
int fail_delivery = 0;

std::vector<int> int_list(const char* text) {
    std::vector<int> out;
    const char* p = text;
    while (*p != '\0') {
        char* end = nullptr;
        out.push_back(static_cast<int>(std::strtol(p, &end, 10)));
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p != '\0') {
            break;
        }
    }
    return out;
}

// JobStatus (63) to the job manager on host: step id, dispatch time, the Status; the answer; the number of
// networks after an answer of 99.
class StatusReport : public OutboundTransAction {
public:
    StatusReport(const string& step, long long dispatch_time, int code)
        : OutboundTransAction(63, SOCKET_STREAM),
          step_(step),
          dispatch_time_(dispatch_time),
          code_value_(code) {}

    void do_command() override {
        stream_->encode();
        string id = step_;
        int t = static_cast<int>(dispatch_time_);
        Ref<Status> st(new Status(), "StatusReport");
        st->state(code_value_);
        st->exitStatus(exit_status);
        Element* e = st.get();
        if (!stream_->route(id) || !stream_->route(t) || !stream_->route(e) || !stream_->endofrecord(1)) {
            status = 0;
            return;
        }
        stream_->decode();
        int ack = 0;
        if (!stream_->skiprecord() || !stream_->route(ack)) {
            status = 0;
            return;
        }
        if (ack == 99) {
            stream_->encode();
            int networks = 1;
            if (!stream_->route(networks) || !stream_->endofrecord(1)) {
                status = 0;
                return;
            }
        }
        dprintfx(D_ALWAYS, "TEST_STARTD: reported step=%s status=%d ack=%d\n", step_.data(), code_value_,
                 ack);
    }

private:
    string step_;
    long long dispatch_time_;
    int code_value_;
};

void report(const string& schedd_host, const string& step, long long dispatch_time, int code) {
    Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(schedd_host.data(), 1), "report");
    auto* km = dynamic_cast<KzMachine*>(m.get());
    if (km == nullptr) {
        return;
    }
    km->queues().queueSchedd(new StatusReport(step, dispatch_time, code));
}

// The job managers whose orders came here, by step: where the reports of a step go.
std::mutex schedd_lock;
std::map<std::string, std::pair<std::string, long long>> schedd_of;

void remember(const string& step, const string& schedd, long long dispatch_time) {
    std::lock_guard<std::mutex> lk(schedd_lock);
    schedd_of[step.data()] = {schedd.data(), dispatch_time};
}

bool lookup(const string& step, string& schedd, long long& dispatch_time) {
    std::lock_guard<std::mutex> lk(schedd_lock);
    auto it = schedd_of.find(step.data());
    if (it == schedd_of.end()) {
        return false;
    }
    schedd = it->second.first.c_str();
    dispatch_time = it->second.second;
    return true;
}

class TestStartOrder : public JobStartOrder {
public:
    explicit TestStartOrder(int flag) : JobStartOrder(flag) {}
    void deliver(Semaphore* done, int& rc, HierarchicalCommunique& hc) override {
        int steps = 0;
        int machines = 0;
        long long dispatch_time = 0;
        if (Job* job = this->job()) {
            steps = job->stepCount();
            JobStep::cursor_t c = nullptr;
            for (Step* s = job->getFirstStep(c); s != nullptr; s = job->getNextStep(c)) {
                if (s->id() == stepId()) {
                    machines = s->machineStatusList().count();
                    dispatch_time = s->dispatchTime();
                }
            }
        }
        dprintfx(D_ALWAYS,
                 "TEST_STARTD: start order step=%s steps=%d machines=%d position=%lld level=%d parent=%s\n",
                 stepId().data(), steps, machines, hc.position(), hc.level(), hc.parent().data());
        remember(stepId(), hc.originator(), dispatch_time);
        if (fail_delivery != 0) {
            rc = fail_delivery;
        }
        done->post();
        for (int code : start_reports) {
            report(hc.originator(), stepId(), dispatch_time, code);
        }
    }
};

class TestJobCmd : public HierJobCmd {
public:
    void deliver(Semaphore* done, int& rc, HierarchicalCommunique& hc) override {
        int machines = machineList() != nullptr ? machineList()->size() : 0;
        dprintfx(D_ALWAYS, "TEST_STARTD: job order step=%s command=%d machines=%d position=%lld\n",
                 stepId().data(), command(), machines, hc.position());
        if (fail_delivery != 0) {
            rc = fail_delivery;
        }
        done->post();
        auto it = order_reports.find(command());
        if (it != order_reports.end()) {
            report(hc.originator(), stepId(), dispatchTime(), it->second);
        }
    }
};

class TestMasterPort : public HierMasterPort {
public:
    void deliver(Semaphore* done, int& rc, HierarchicalCommunique&) override {
        dprintfx(D_ALWAYS, "TEST_STARTD: master port step=%s port=%d host=%s\n", stepId().data(),
                 masterPort(), masterHost().data());
        if (fail_delivery != 0) {
            rc = fail_delivery;
        }
        done->post();
    }
};

// The direct transactions: each reads its body and answers as told.
struct Direct : InboundTransAction {
    Direct(int code, NetRecordStream* s, Machine* m) : InboundTransAction(code, s, m) {}
    int commandFilter() override { return PeerIdentity::of(*stream_).isDaemon() ? 0 : 1; }
    void answer(const string& step, bool answered) {
        int a = answers.count(code_) != 0 ? answers[code_] : 0;
        if (answered) {
            stream_->encode();
            if (!stream_->route(a) || !stream_->endofrecord(1)) {
                status = 0;
                return;
            }
        }
        dprintfx(D_ALWAYS, "TEST_STARTD: transaction %d step=%s answer=%d\n", code_, step.data(),
                 answered ? a : 0);
    }
};

struct StartOneMachine : Direct {
    StartOneMachine(NetRecordStream* s, Machine* m) : Direct(3, s, m) {}
    void do_command() override {
        Element* e = nullptr;
        if (!Element::route_decode(*stream_, e)) {
            status = 0;
            return;
        }
        Ref<Job> job(dynamic_cast<Job*>(e), "StartOneMachine");
        if (!job) {
            delete e;
        }
        string id;
        JobStep::cursor_t c = nullptr;
        if (job) {
            if (Step* s = job->getFirstStep(c)) {
                id = s->id();
            }
        }
        answer(id, true);
    }
};

struct StepIdOrder : Direct {
    StepIdOrder(int code, NetRecordStream* s, Machine* m, bool answered)
        : Direct(code, s, m), answered_(answered) {}
    void do_command() override {
        string id;
        if (!stream_->route(id)) {
            status = 0;
            return;
        }
        if (code_ == 35) {
            long long seconds = 0;
            int hard = 0;
            int soft = 0;
            if (!stream_->route(seconds) || !stream_->route(hard) || !stream_->route(soft)) {
                status = 0;
                return;
            }
        }
        answer(id, answered_);
        if (code_ == 64 && after_64 >= 0 && answers[64] >= 0) {
            string schedd;
            long long dispatch_time = 0;
            if (lookup(id, schedd, dispatch_time)) {
                report(schedd, id, dispatch_time, after_64);
            }
        }
    }
    bool answered_;
};

template <int Code, bool Answered>
struct Order : StepIdOrder {
    Order(NetRecordStream* s, Machine* m) : StepIdOrder(Code, s, m, Answered) {}
};

class TestStartd : public KzNetProcess {
public:
    int initialize(int argc, char** argv) override {
        // -d (start drained) is the execution daemon's own option; the frame reads the rest.
        std::vector<char*> args(argv, argv + argc);
        test_startd_adapters::take_options(args);
        std::vector<char*> rest;
        for (size_t i = 0; i < args.size(); ++i) {
            command_line += (i > 0 ? " " : "") + std::string(args[i]);
            if (i == 0 || std::strcmp(args[i], "-d") != 0) {
                rest.push_back(args[i]);
            }
        }
        rest.push_back(nullptr);
        KzNetProcess::initialize(static_cast<int>(rest.size()) - 1, rest.data());
        register_model_allocators();
        register_tree_commands(commandTable());
        CommandTable& t = commandTable();
        t.set(3, "JobStart", CommandDriver<StartOneMachine>::run);
        t.set(28, "XEvent", CommandDriver<XEventCommand>::run);
        t.set(35, "ExtendWallClockLimits", CommandDriver<Order<35, false>>::run);
        t.set(56, "VacateJob", CommandDriver<Order<56, true>>::run);
        t.set(64, "InitiateExec", CommandDriver<Order<64, true>>::run);
        t.set(89, "CompleteJob", CommandDriver<Order<89, true>>::run);
        t.set(95, "JobPreempt", CommandDriver<Order<95, false>>::run);
        t.set(96, "JobResume", CommandDriver<Order<96, false>>::run);
        t.set(167, "SpawnMpichParallelTaskCmd", CommandDriver<SpawnMpichTask>::run);
        t.set(93, "CkptUpdate", CommandDriver<CkptUpdateCommand>::run);
        t.set(94, "CkptOrder", CommandDriver<CkptOrderCommand>::run);
        t.set(97, "QueryWlmStatCmd", CommandDriver<WlmStatFixture>::run);
        JobStartOrder::_allocFcn = [](int flag) -> JobStartOrder* { return new TestStartOrder(flag); };
        HierJobCmd::_allocFcn = []() -> HierJobCmd* { return new TestJobCmd; };
        HierMasterPort::_allocFcn = []() -> HierMasterPort* { return new TestMasterPort; };
        test_startd_adapters::register_commands(t);
        return 0;
    }
    int transactionOrigin() override { return KIND_STARTD; }
    // An execution daemon takes no datagrams on its internet datagram port (it only reports its number).
    int netprocessDgramPort() override { return 0; }
    void init_params() override {
        KzNetProcess::init_params();
        // The machines of the configuration are the ones the steps' machine lists may name: the start
        // orders' jobs resolve their machines against them.
        Vector<string> names(0, 16);
        KzConfig::machineList(names);
        for (int i = 0; i < names.size(); ++i) {
            Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(names[i].data(), 1), "init_params");
        }
    }
    void set_sigs() override {
        KzNetProcess::set_sigs();
        if (test_startd_adapters::on()) {
            test_startd_adapters::set_sigs(*this);
        } else {
            registerSignal(SIGUSR1);
        }
    }
    int startThreads() override {
        int rc = KzNetProcess::startThreads();
        dprintfx(D_ALWAYS, "TestStartd: pid %d argv: %s\n", static_cast<int>(::getpid()),
                 command_line.c_str());
        if (test_startd_adapters::on()) {
            test_startd_adapters::start();
        }
        dprintfx(D_ALWAYS, "TEST_STARTD: ready %s.\n", MungeCredential::localHost().data());
        return rc;
    }
    void handleSignal(int sig) override {
        if (!test_startd_adapters::on() || !test_startd_adapters::handle_signal(sig)) {
            KzNetProcess::handleSignal(sig);
        }
    }
    void handleSighup() override {
        dprintfx(D_ALWAYS, "TestStartd: SIGHUP\n");
        KzNetProcess::handleSighup();
    }
    void handleSigusr1() override {
        std::map<std::string, std::pair<std::string, long long>> steps;
        {
            std::lock_guard<std::mutex> lk(schedd_lock);
            steps.swap(schedd_of);
        }
        for (auto& [step, where] : steps) {
            report(where.first.c_str(), step.c_str(), where.second, 11);
        }
    }
    const char* netprocessUnixDgramPath() override {
        if (dgram_path_.empty() && !commDirectory().empty()) {
            dgram_path_ = commDirectory() + "/" + StartdUnixDgramFileName;
        }
        return dgram_path_.empty() ? nullptr : dgram_path_.data();
    }

private:
    string dgram_path_;
};

// Takes the test's own options out of argv; the rest goes to the frame.
std::vector<char*> own_options(int argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char* name) -> const char* {
            size_t n = std::strlen(name);
            return a.compare(0, n, name) == 0 ? argv[i] + n : nullptr;
        };
        bool taken = false;
        for (int code : {3, 56, 64, 89}) {
            std::string name = "--answer-" + std::to_string(code) + "=";
            if (const char* v = value(name.c_str())) {
                answers[code] = std::atoi(v);
                taken = true;
            }
        }
        if (taken) {
            continue;
        }
        if (const char* v = value("--report=")) {
            start_reports = int_list(v);
        } else if (const char* v = value("--on-order=")) {
            for (const char* p = v; *p != '\0';) {
                char* end = nullptr;
                int cmd = static_cast<int>(std::strtol(p, &end, 10));
                if (*end != ':') {
                    break;
                }
                int code = static_cast<int>(std::strtol(end + 1, &end, 10));
                order_reports[cmd] = code;
                p = *end == ',' ? end + 1 : end;
            }
        } else if (const char* v = value("--after-64=")) {
            after_64 = std::atoi(v);
        } else if (const char* v = value("--exit-status=")) {
            exit_status = std::atoi(v);
        } else if (const char* v = value("--fail-delivery=")) {
            fail_delivery = std::atoi(v);
        } else if (const char* v = value("--tree-attempts=")) {
            HierarchicalCommunique::connect_attempts = std::atoi(v);
        } else if (const char* v = value("--retry-ms=")) {
            MachineQueue::default_first_retry_ms = std::atoi(v);
        } else {
            rest.push_back(argv[i]);
        }
    }
    rest.push_back(nullptr);
    return rest;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest = own_options(argc, argv);
    auto* daemon = new TestStartd;
    daemon->main(static_cast<int>(rest.size()) - 1, rest.data());
    delete daemon;
    return 0;
}
