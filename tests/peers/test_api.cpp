// An API process for the job manager's tests: a program on the frame (kind KIND_API) that a test starts,
// as root or (--user=NAME) as an ordinary user, listening on --stream-port.
//
// --submit=JCF submits the job of that job command file with kzsubmit's submission code to the job manager
// at --schedd-port on this host, as a job of the API (API flag 1) whose API port is the listening port, and
// logs "TEST_API: submitted <job id>" (or "TEST_API: submit failed: <why>").
//
// Each step notice (29: job id, step id; the listener's proof; the step) is logged as
//   "TEST_API: event job=<job id> step=<step id> state=<state name>"
// after the listener proved itself with its own credential. --mode says how it answers: "answer" (the
// default: proof, the step, acknowledgement 1), "close" (closes the connection after the ids, no proof),
// "exit" (exits with status 0 after the ids of the first notice). --complete-when=STATE sends CompleteJob
// (89) for the job after the notice of a step in that state (with the submission time of the job this
// process submitted, or --submit-time=N); --send=CODE:JOB:ARG sends one order once it listens (89: ARG the
// submission time; 204 DeleteJob: ARG the user name; 217 RmJobStepStartCmd: JOB the step id, ARG the machine
// entries "NAME/COUNT[/ID=CPU.CPU,ID=CPU]", network entries "net=NETWORK.VALUE16.ADAPTER.SHARED.MODE", the
// class text "class=TEXT" and the start flag "start=N", joined by '+'; 94 CkptOrder: JOB the step id, ARG
// KIND or KIND:TYPE, the outcome to this listener, logged as "TEST_API: ckpt step=<id> event=<n> rc=<code>
// message=<text>", the answer 0 when sent); return data (136) from its cluster's job manager is logged as
// "TEST_API: return ..." (RemoteReturn below); each answer is logged as
//   "TEST_API: answer <code> <job id>=<answer>". --machines=A,B,... names the machines the
// steps may name.
//
// As an external scheduler, --register=ID:PORT registers first (RegisterScheduler 202 to the resource
// manager at PORT on this host) with this process's machine name (--machine, else localhost) and
// listening port as where its events go, and logs "TEST_API: registered <id>=<answer>"; every
// resource-manager event (203) it then receives is answered 0 and logged as
//   "TEST_API: rm event <event name> target=<target> <job id, step id or text>".
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kzrapi/api/JobOrders.h"
#include "kzrapi/base/Clock.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/jcf/JobCommandFile.h"
#include "kzrapi/model/CkptParms.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/model/CpuUsage.h"
#include "kzrapi/model/Node.h"
#include "kzrapi/model/RmEvent.h"
#include "kzrapi/model/ReturnData.h"
#include "kzrapi/model/RmStartJobStepParms.h"
#include "kzrapi/model/Task.h"
#include "kzrapi/model/TaskInstance.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/security/Authenticate.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/stream/FileDesc.h"
#include "peers/kzsubmit/GetJobidRequest.h"
#include "peers/kzsubmit/JobArrivedRequest.h"
#include "peers/kzsubmit/SubmitJob.h"

namespace {

std::string mode = "answer";
std::string submit_file;
int schedd_port = 0;
int listen_port = 0;
// --complete-when=STATE: after the notice of a step in that state, CompleteJob (89) for its job.
std::string complete_when;
// The submission time of the job this process submitted (for its CompleteJob), or --submit-time=N.
long long submit_time = 0;
// --send=CODE:JOB:ARG orders sent once the listener is up (89 with ARG the submission time, 204 with ARG the
// user name).
std::vector<std::string> sends;
// --register=ID:PORT: the scheduler id and the resource manager's port.
std::string register_as;
// --machine: the host name the events are sent to.
std::string machine_name = "localhost";

// One order to the job manager: the job id and the second field as an int (89) or a string (204). The
// answer, logged as "TEST_API: answer <code> <job id>=<answer>" (-99 when none came).
// The 217 order of "NAME/COUNT[/ID=CPU.CPU,ID=CPU]+...".
int start_step(const std::string& step, const std::string& arg) {
    RmStartJobStepParms parms;
    parms.stepId(string(step.c_str()));
    RmResourceAssignment& a = parms.makeAssignment();
    auto split = [](const std::string& text, char by) {
        std::vector<std::string> parts;
        for (size_t at = 0; at <= text.size();) {
            size_t end = text.find(by, at);
            parts.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at = end == std::string::npos ? text.size() + 1 : end + 1;
        }
        return parts;
    };
    for (const std::string& entry : split(arg, '+')) {
        // "net=NETWORK.VALUE16.ADAPTER.SHARED.MODE": a network entry.
        if (entry.rfind("net=", 0) == 0) {
            std::vector<std::string> n = split(entry.substr(4), '.');
            if (n.size() == 5) {
                a.networks.push_back({std::atoll(n[0].c_str()), std::atoi(n[1].c_str()), string(n[2].c_str()),
                                      std::atoi(n[3].c_str()), std::atoi(n[4].c_str())});
            }
            continue;
        }
        if (entry.rfind("class=", 0) == 0) {
            a.classText = entry.substr(6).c_str();
            continue;
        }
        if (entry.rfind("start=", 0) == 0) {
            parms.startFlag(std::atoi(entry.c_str() + 6));
            continue;
        }
        std::vector<std::string> fields = split(entry, '/');
        RmMachineEntry m;
        m.name = fields[0].c_str();
        m.taskCount = fields.size() > 1 ? std::atoi(fields[1].c_str()) : 0;
        if (fields.size() > 2) {
            for (const std::string& task : split(fields[2], ',')) {
                RmTaskEntry t;
                size_t eq = task.find('=');
                t.taskId = std::atoi(task.substr(0, eq).c_str());
                if (eq != std::string::npos) {
                    for (const std::string& cpu : split(task.substr(eq + 1), '.')) {
                        t.cpus.push_back(static_cast<unsigned int>(std::atoi(cpu.c_str())));
                    }
                }
                m.tasks.push_back(t);
            }
        }
        a.machines.push_back(m);
    }
    return kz_start_job_step("localhost", schedd_port, parms);
}

int send_order(int code, const std::string& job, const std::string& arg) {
    int answer = 0;
    if (code == 94) {
        // 94:STEP:KIND[:TYPE], the outcome to this listener.
        size_t colon = arg.find(':');
        int type = colon == std::string::npos ? 0 : std::atoi(arg.c_str() + colon + 1);
        answer =
            kz_ckpt_order("localhost", schedd_port, job.c_str(), std::atoi(arg.c_str()), listen_port, type);
    } else if (code == 89) {
        answer = kz_complete_job("localhost", schedd_port, job.c_str(), std::atoi(arg.c_str()));
    } else if (code == 217) {
        answer = start_step(job, arg);
    } else {
        answer = kz_delete_job("localhost", schedd_port, job.c_str(), arg.c_str());
    }
    dprintfx(D_ALWAYS, "TEST_API: answer %d %s=%d\n", code, job.c_str(), answer);
    return answer;
}

// The machines a received step may name (--machines=A,B,...): a machine list decodes known machines only.
std::vector<std::string> machines;

struct StepEvent : InboundTransAction {
    StepEvent(NetRecordStream* s, Machine* m) : InboundTransAction(29, s, m) {}
    void do_command() override {
        string job_id;
        string step_id;
        if (!stream_->route(job_id) || !stream_->route(step_id)) {
            status = 0;
            return;
        }
        if (mode == "exit") {
            dprintfx(D_ALWAYS, "TEST_API: exiting at the notice of step %s\n", step_id.data());
            ::_exit(0);
        }
        if (mode == "close") {
            dprintfx(D_ALWAYS, "TEST_API: closing at the notice of step %s\n", step_id.data());
            status = 0;
            return;
        }
        stream_->encode();
        if (!authenticate_outgoing(*stream_, KIND_API)) {
            status = 0;
            return;
        }
        stream_->decode();
        Ref<Step> received(Step::_allocFcn(), "test_api");
        Element* e = received.get();
        int skipped = stream_->skiprecord();
        int decoded = skipped ? Element::route_decode(*stream_, e) : 0;
        if (!decoded || e == nullptr) {
            dprintfx(D_ALWAYS, "TEST_API: no step for job=%s step=%s (%d %d)\n", job_id.data(),
                     step_id.data(), skipped, decoded);
            status = 0;
            return;
        }
        auto* step = dynamic_cast<Step*>(e);
        dprintfx(D_ALWAYS, "TEST_API: event job=%s step=%s state=%s\n", job_id.data(), step_id.data(),
                 step != nullptr ? step->stateName() : "none");
        stream_->encode();
        int ack = 1;
        status = stream_->route(ack) && stream_->endofrecord(1);
        if (status && step != nullptr && complete_when == step->stateName()) {
            send_order(89, job_id.data(), std::to_string(submit_time));
        }
    }
};

// A resource-manager event for the registered scheduler: logged, answered 0.
struct SchedulerEvent : InboundTransAction {
    SchedulerEvent(NetRecordStream* s, Machine* m) : InboundTransAction(203, s, m) {}
    void do_command() override {
        int type = 0;
        Context* made = stream_->route(type) ? Context::allocate_context(type) : nullptr;
        auto* e = dynamic_cast<RmEvent*>(made);
        if (e == nullptr) {
            dprintfx(D_ALWAYS, "TEST_API: rm event of unknown type %d\n", type);
            delete made;
            status = 0;
            return;
        }
        Ref<RmEvent> event(e, "test_api");
        if (!event->routeFastPath(*stream_)) {
            dprintfx(D_ALWAYS, "TEST_API: rm event %s cannot be read\n", event->name());
            status = 0;
            return;
        }
        std::string detail;
        if (auto* n = dynamic_cast<NamedRmEvent*>(event.get())) {
            detail = n->text().data();
        } else if (auto* add = dynamic_cast<AddJobRmEvent*>(event.get())) {
            detail = add->job() != nullptr ? add->job()->id().data() : "";
        } else if (auto* up = dynamic_cast<UpdateStepRmEvent*>(event.get())) {
            detail = up->step() != nullptr ? up->step()->id().data() : "";
            // The placed task instances: " instances=ID@MACHINE[CPUS] ..." in node order.
            if (up->step() != nullptr) {
                detail += " instances=";
                ContextList<Node>::cursor_t nc = nullptr;
                for (Node* n = up->step()->nodes().next(nc); n != nullptr; n = up->step()->nodes().next(nc)) {
                    ContextList<Task>::cursor_t tc = nullptr;
                    for (Task* t = n->tasks().next(tc); t != nullptr; t = n->tasks().next(tc)) {
                        ContextList<TaskInstance>::cursor_t ic = nullptr;
                        for (TaskInstance* i = t->instances().next(ic); i != nullptr;
                             i = t->instances().next(ic)) {
                            detail +=
                                std::to_string(n->index()) + ":" + std::to_string(i->id()) + "@" +
                                i->machineName().data() + "[" +
                                (i->cpuUsage() != nullptr ? i->cpuUsage()->cpus().to_string().data() : "") +
                                "] ";
                        }
                    }
                }
            }
        } else if (auto* change = dynamic_cast<JobStateChangeRmEvent*>(event.get())) {
            detail = change->stepId.data();
        }
        dprintfx(D_ALWAYS, "TEST_API: rm event %s target=%s %s\n", event->name(), event->target().data(),
                 detail.c_str());
        stream_->encode();
        int ack = 0;
        status = stream_->route(ack) && stream_->endofrecord(1);
    }
};

// 93 CkptUpdate: a checkpoint's outcome for an order this process sent (a CkptUpdateData); logs
// "TEST_API: ckpt step=<id> event=<n> rc=<code> message=<text>"; not answered.
struct CkptUpdate : InboundTransAction {
    CkptUpdate(NetRecordStream* s, Machine* m) : InboundTransAction(93, s, m) {}
    void do_command() override {
        Ref<CkptUpdateData> u(new CkptUpdateData(), "test_api");
        Element* target = u.get();
        if (!Element::route_decode(*stream_, target)) {
            status = 0;
            return;
        }
        dprintfx(D_ALWAYS, "TEST_API: ckpt step=%s event=%d rc=%d message=%s\n", u->stepId().data(),
                 u->event(), u->returnCode(), u->message().data());
    }
};

// 136 RemoteReturnCmd: return data for a command of this process that went to another cluster, from its
// cluster's job manager; logs "TEST_API: return rc=<rc> cmd=<cmd> type=<kind> messages=<text, each line
// end written "|">", for a
// checkpoint's outcome followed by " step=<id> event=<n> ckpt_rc=<code>"; answered 1.
struct RemoteReturn : InboundTransAction {
    RemoteReturn(NetRecordStream* s, Machine* m) : InboundTransAction(136, s, m) {}
    void do_command() override {
        Element* e = nullptr;
        if (!Element::route_decode(*stream_, e) || e == nullptr) {
            status = 0;
            return;
        }
        auto* data = dynamic_cast<ReturnData*>(e);
        if (data == nullptr) {
            e->deallocate();
            status = 0;
            return;
        }
        Ref<ReturnData> held(data, "test_api");
        // The texts' line ends as "|", so that one answer is one line of the log.
        std::string messages = data->messages.data();
        for (char& ch : messages) {
            ch = ch == '\n' ? '|' : ch;
        }
        std::string line = "rc=" + std::to_string(data->rc) + " cmd=" + std::to_string(data->cmd) +
                           " type=" + std::to_string(data->type) + " messages=" + messages;
        if (auto* ckpt = dynamic_cast<CkptReturnData*>(data)) {
            line += " step=" + std::string(ckpt->stepId.data()) + " event=" + std::to_string(ckpt->event) +
                    " ckpt_rc=" + std::to_string(ckpt->ckptReturnCode);
        }
        dprintfx(D_ALWAYS, "TEST_API: return %s\n", line.c_str());
        stream_->encode();
        int ack = 1;
        status = stream_->route(ack) && stream_->endofrecord(1);
    }
};

// Submits the job command file as an API job listening on listen_port.
bool submit(std::string& id, std::string& why) {
    kzsubmit::SubmittingUser user;
    if (!kzsubmit::current_user(user, why)) {
        return false;
    }
    FileDesc* raw = FileDesc::open(submit_file.c_str(), O_RDONLY);
    if (raw == nullptr) {
        why = "cannot open " + submit_file;
        return false;
    }
    std::unique_ptr<FileDesc> jcf(raw);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::pread(jcf->fd(), buf, sizeof buf, static_cast<off_t>(text.size()))) > 0;) {
        text.append(buf, static_cast<size_t>(n));
    }
    Job* parsed = nullptr;
    JcfError fault;
    if (parse_job_command_file(string(submit_file.c_str()),
                               string(text.data(), static_cast<int>(text.size())), user.jcf, &parsed,
                               &fault) != 0) {
        why = fault.text().data();
        return false;
    }
    std::unique_ptr<Job> job(parsed);
    std::vector<kzsubmit::Executable> executables = kzsubmit::number_executables(*job);
    if (!kzsubmit::open_executables(*job, executables, why)) {
        return false;
    }
    string reason;
    std::unique_ptr<ClientStream> stream(Connection::openStream("localhost", schedd_port, nullptr, &reason));
    if (stream == nullptr) {
        why = reason.data();
        return false;
    }
    GetJobidRequest number;
    if (!number.run(*stream, why)) {
        return false;
    }
    submit_time = static_cast<long long>(kz_time());
    kzsubmit::fill_job(*job, number.host(), number.number(), MungeCredential::localHost(), submit_time,
                       static_cast<int>(executables.size()), user.groups);
    // A job of the API, whose notices come to this process's port.
    job->apiFlag(1);
    job->apiPort(listen_port);
    id = job->id().data();
    JobArrivedRequest arrival(*job, executables, submit_file, *jcf);
    JobArrivedRequest::Outcome outcome = arrival.run(*stream);
    stream->encode();
    unsigned int eot = kz_route_word(KIND_API, KIND_SCHEDD, 0);
    stream->set_command(eot);
    if (stream->route(eot)) {
        stream->endofrecord(1);
    }
    if (outcome != JobArrivedRequest::SUBMITTED) {
        why = "the job manager did not take the job: " + arrival.why() + arrival.errorText();
        return false;
    }
    return true;
}

class TestApi : public KzNetProcess {
public:
    int initialize(int argc, char** argv) override {
        KzNetProcess::initialize(argc, argv);
        register_model_allocators();
        register_job_allocators();
        for (const std::string& name : machines) {
            if (Machine* m = Machine::find_machine(name.c_str(), 1)) {
                m->rel_ref("TEST_API");
            }
        }
        RmEvent::registerAllocators();
        commandTable().set(29, "ZolEvent", CommandDriver<StepEvent>::run);
        commandTable().set(203, "RmApiEvent", CommandDriver<SchedulerEvent>::run);
        commandTable().set(93, "CkptUpdate", CommandDriver<CkptUpdate>::run);
        commandTable().set(136, "RemoteReturnCmd", CommandDriver<RemoteReturn>::run);
        return 0;
    }
    // The job is submitted once the listener takes its notices and the log is open.
    int startThreads() override {
        int rc = KzNetProcess::startThreads();
        if (size_t colon = register_as.find(':'); colon != std::string::npos) {
            std::string id = register_as.substr(0, colon);
            int answer = kz_register_scheduler("localhost", std::atoi(register_as.c_str() + colon + 1),
                                               id.c_str(), machine_name.c_str(), listen_port, 0);
            dprintfx(D_ALWAYS, "TEST_API: registered %s=%d\n", id.c_str(), answer);
        }
        if (!submit_file.empty()) {
            std::string id;
            std::string why;
            if (submit(id, why)) {
                dprintfx(D_ALWAYS, "TEST_API: submitted %s\n", id.c_str());
            } else {
                dprintfx(D_ALWAYS, "TEST_API: submit failed: %s\n", why.c_str());
            }
        }
        for (const std::string& order : sends) {
            size_t one = order.find(':');
            size_t two = one == std::string::npos ? one : order.find(':', one + 1);
            if (two != std::string::npos) {
                send_order(std::atoi(order.c_str()), order.substr(one + 1, two - one - 1),
                           order.substr(two + 1));
            }
        }
        return rc;
    }
    int transactionOrigin() override { return KIND_API; }
};

bool become(const char* name) {
    struct passwd* pw = ::getpwnam(name);
    return pw != nullptr && ::setgroups(0, nullptr) == 0 && ::setgid(pw->pw_gid) == 0 &&
           ::setuid(pw->pw_uid) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strncmp(a, "--mode=", 7) == 0) {
            mode = a + 7;
        } else if (std::strncmp(a, "--submit=", 9) == 0) {
            submit_file = a + 9;
        } else if (std::strncmp(a, "--schedd-port=", 14) == 0) {
            schedd_port = std::atoi(a + 14);
        } else if (std::strncmp(a, "--complete-when=", 16) == 0) {
            complete_when = a + 16;
        } else if (std::strncmp(a, "--submit-time=", 14) == 0) {
            submit_time = std::atoll(a + 14);
        } else if (std::strncmp(a, "--register=", 11) == 0) {
            register_as = a + 11;
        } else if (std::strncmp(a, "--send=", 7) == 0) {
            sends.emplace_back(a + 7);
        } else if (std::strncmp(a, "--machines=", 11) == 0) {
            std::string list = a + 11;
            for (size_t at = 0; at < list.size();) {
                size_t comma = list.find(',', at);
                machines.push_back(
                    list.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
                at = comma == std::string::npos ? list.size() : comma + 1;
            }
        } else if (std::strncmp(a, "--user=", 7) == 0) {
            if (!become(a + 7)) {
                std::fprintf(stderr, "test_api: cannot become %s\n", a + 7);
                return 1;
            }
        } else {
            if (std::strncmp(a, "--stream-port=", 14) == 0) {
                listen_port = std::atoi(a + 14);
            } else if (std::strncmp(a, "--machine=", 10) == 0) {
                machine_name = a + 10;
            }
            rest.push_back(argv[i]);
        }
    }
    rest.push_back(nullptr);
    auto* daemon = new TestApi;
    daemon->main(static_cast<int>(rest.size()) - 1, rest.data());
    delete daemon;
    return 0;
}
