// starter_host: an execution daemon for Kelda_starter's own tests. A daemon on the frame (kind KIND_STARTD)
// that listens on COMMDIR/startd_unix_stream, makes one step from a job command file and starts
// Kelda_starter for it, and plays the execution daemon's side of the conversation:
//   88 SendJobStep: answers 1 and the job (0 for another step id, or always with --refuse-job), reads the
//   ack; 63 JobStatus: decodes the status buffer; after STARTING it sends InitiateExec (64) to the starter
//      (not with --no-initiate);
//   117 UserTasksTerminated: answers 1.
// It logs what it saw ("HOST: 63 from pid P (starter P): state S exit E message M", "HOST: 117",
// "HOST: 88 ack A", "HOST: starter ended with wait status W") and ends when the starter has.
//
//     starter_host -c COMMDIR --jcf=FILE --owner=USER --starter=PROGRAM [--refuse-job] [--no-initiate]
//                  [frame options]
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/jcf/JobCommandFile.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/net/CommandTable.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/net/DaemonNames.h"
#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/net/StarterWire.h"
#include "kzrapi/process/Process.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/thread/Event.h"
#include "kzrapi/thread/Thread.h"

namespace {

// The name includes its "=", and what follows it is returned. The first match wins; a missing
// option and one with no value both give "".
std::string option(int argc, char** argv, const char* name) {
    size_t n = std::strlen(name);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], name, n) == 0) {
            return argv[i] + n;
        }
    }
    return "";
}

// A file that cannot be opened gives "", so makeJob then hands the parser an empty text.
std::string slurp(const std::string& path) {
    std::string text;
    if (std::FILE* f = std::fopen(path.c_str(), "r")) {
        char buf[4096];
        size_t got;
        while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) {
            text.append(buf, got);
        }
        std::fclose(f);
    }
    return text;
}

class Host;
// The transactions are built with just a stream and a machine, so they reach the job, the step id
// and the flags through this pointer.
Host* the_host = nullptr;

class Host : public KzNetProcess {
public:
    // The host takes its own options out first and gives the frame only the remaining words.
    int initialize(int argc, char** argv) override {
        jcf_ = option(argc, argv, "--jcf=");
        owner_ = option(argc, argv, "--owner=");
        starter_ = option(argc, argv, "--starter=");
        for (int i = 1; i < argc; ++i) {
            refuse_ = refuse_ || std::strcmp(argv[i], "--refuse-job") == 0;
            no_initiate_ = no_initiate_ || std::strcmp(argv[i], "--no-initiate") == 0;
        }
        std::vector<char*> rest;
        for (int i = 0; i < argc; ++i) {
            // The program name is kept whatever it is. The lengths 6, 8 and 10 are those of
            // "--jcf=", "--owner=" and "--starter=" and must change with them.
            if (i == 0 ||
                (std::strncmp(argv[i], "--jcf=", 6) != 0 && std::strncmp(argv[i], "--owner=", 8) != 0 &&
                 std::strncmp(argv[i], "--starter=", 10) != 0 && std::strcmp(argv[i], "--refuse-job") != 0 &&
                 std::strcmp(argv[i], "--no-initiate") != 0)) {
                rest.push_back(argv[i]);
            }
        }
        // The closing null is in the vector but not in the count: three remaining words make a
        // size of 4 and an argc of 3.
        rest.push_back(nullptr);
        KzNetProcess::initialize(static_cast<int>(rest.size()) - 1, rest.data());
        register_model_allocators();
        registerCommands();
        return 0;
    }
    int transactionOrigin() override { return KIND_STARTD; }
    // The path is kept in a member because the returned pointer must stay valid after the call.
    const char* netprocessUnixPath() override {
        path_ = commDirectory() + "/" + StartdUnixStreamFileName;
        return path_.data();
    }
    // The job and its step id must exist before the starter can ask for them, and the listening
    // thread is started ahead of the starter. The starter gets a thread of its own because run()
    // blocks until it ends.
    int startThreads() override {
        if (!makeJob()) {
            exit(1);
        }
        startUnixConnectionThread();
        int rc = Thread::synchronize();
        Thread::start(Thread::default_attrs, &Host::runStarter, this, 1, "starter_host::runStarter");
        return rc;
    }

    static void runStarter(void* self) {
        Thread::loseControl();
        static_cast<Host*>(self)->run();
    }

    void run() {
        // The argv below points into these strings, so they must stay unchanged until the spawn is
        // done. The step id is the one SendJobStep compares with.
        std::vector<string> words = {"Kelda_starter", "-p", "211", "-s", step_id_, "-c", commDirectory()};
        std::vector<char*> argv;
        for (string& w : words) {
            argv.push_back(const_cast<char*>(w.data()));
        }
        argv.push_back(nullptr);
        Event ended;
        starter_process_ = std::make_unique<Process>();
        int pid = starter_process_->spawnv(&ended, -1, nullptr, starter_.c_str(), argv.data());
        starter_pid_ = pid;
        dprintfx(D_ALWAYS, "HOST: started the starter, pid %d\n", pid);
        // The raw wait status is logged, so a starter that exits with 1 shows as 256. The host
        // itself then exits with 0 in any case, and a test has to read the result from the log.
        int status = starter_process_->wait();
        dprintfx(D_ALWAYS, "HOST: starter ended with wait status %d\n", status);
        exit(0);
    }

    // Builds the job from the file as the named user would submit it, then gives it its ids and
    // its machine. On false startThreads ends the host with 1.
    bool makeJob() {
        struct passwd* pw = ::getpwnam(owner_.c_str());
        if (pw == nullptr) {
            dprintfx(D_ALWAYS, "HOST: no user %s\n", owner_.c_str());
            return false;
        }
        JcfUser user;
        user.name = owner_.c_str();
        user.uid = static_cast<int>(pw->pw_uid);
        user.gid = static_cast<int>(pw->pw_gid);
        user.home = pw->pw_dir;
        // The job file's directory becomes the working directory: /tmp/u/job.cmd gives /tmp/u. The
        // option must therefore name the file with its directory.
        std::string dir = jcf_.substr(0, jcf_.rfind('/'));
        user.cwd = dir.c_str();
        std::string text = slurp(jcf_);
        Job* job = nullptr;
        JcfError fault;
        if (parse_job_command_file(string(jcf_.c_str()), string(text.data(), static_cast<int>(text.size())),
                                   user, &job, &fault) != 0) {
            dprintfx(D_ALWAYS, "HOST: %s\n", fault.text().data());
            return false;
        }
        job_ = Ref<Job>(job, "starter_host");
        string host = MungeCredential::localHost();
        // On a host called node1 the job is node1.1 and its step node1.1.0. Only the first step of
        // the file is given an id and run.
        job_->id(host + ".1");
        job_->scheddHost(host);
        JobStep::cursor_t cursor = nullptr;
        Step* step = job_->getFirstStep(cursor);
        step_id_ = host + ".1.0";
        step->id(step_id_);
        Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(host.data(), 1), "starter_host");
        // The status list takes a KzMachine, while find_machine returns the base type.
        auto* km = dynamic_cast<KzMachine*>(m.get());
        if (km == nullptr) {
            return false;
        }
        Step::MachineStatusList::cursor_t mc = nullptr;
        step->machineStatusList().insert_last(new Step::MachineStatusList::AttributedAssociation(*km), mc);
        return true;
    }

    void registerCommands();

    std::string jcf_;
    std::string owner_;
    std::string starter_;
    bool refuse_ = false;
    bool no_initiate_ = false;
    string path_;
    string step_id_;
    Ref<Job> job_;
    std::unique_ptr<Process> starter_process_;
    // Stays -1 until the starter has been spawned; afterwards it is logged beside the sender's pid
    // and used to find the starter's socket.
    int starter_pid_ = -1;
};

// Leaves the stream encoding, so a caller that wants to read afterwards must call decode() first.
bool send_int(NetRecordStream* s, int v) {
    s->encode();
    return s->route(v) && s->endofrecord(1);
}

struct SendJobStep : InboundTransAction {
    SendJobStep(NetRecordStream* s, Machine* m) : InboundTransAction(88, s, m) {}
    void do_command() override {
        string id;
        if (!stream_->route(id)) {
            status = 0;
            return;
        }
        bool found = !the_host->refuse_ && id == the_host->step_id_;
        // The answer is sent in both cases; with 0 the conversation stops here and no job follows.
        if (!send_int(stream_, found ? 1 : 0) || !found) {
            dprintfx(D_ALWAYS, "HOST: 88 for %s answered %d\n", id.data(), found ? 1 : 0);
            return;
        }
        // The job goes out on the same stream, still encoding after send_int, as a record of its
        // own behind the answer.
        stream_->set_command(StarterWire::kSendJobStepWord);
        Element* e = the_host->job_.get();
        if (!stream_->route(e) || !stream_->endofrecord(1)) {
            dprintfx(D_ALWAYS, "HOST: cannot send the job\n");
            status = 0;
            return;
        }
        // The direction is turned round for the acknowledgement, and skiprecord moves on to the
        // incoming record before the number is read.
        stream_->decode();
        int ack = 0;
        if (!stream_->skiprecord() || !stream_->route(ack)) {
            status = 0;
            return;
        }
        dprintfx(D_ALWAYS, "HOST: 88 ack %d\n", ack);
    }
};

// InitiateExec to the starter's socket: the route word alone.
void initiate(int pid) {
    string path = StarterWire::socketPath(the_host->commDirectory(), pid, StarterWire::kStartdSocketSuffix);
    string reason;
    ClientStream* s = Connection::openUnixStream(path.data(), nullptr, &reason);
    if (s == nullptr) {
        dprintfx(D_ALWAYS, "HOST: cannot reach the starter: %s\n", reason.data());
        return;
    }
    unsigned int word = kz_route_word(KIND_STARTD, KIND_STARTER, 64);
    s->encode();
    s->set_command(word);
    s->route(word) && s->endofrecord(1);
    // A second record follows with the same sender and receiver but the number 0.
    unsigned int end = kz_route_word(KIND_STARTD, KIND_STARTER, 0);
    s->route(end) && s->endofrecord(1);
    dprintfx(D_ALWAYS, "HOST: 64 sent\n");
    delete s;
}

struct JobStatus : InboundTransAction {
    JobStatus(NetRecordStream* s, Machine* m) : InboundTransAction(63, s, m) {}
    void do_command() override {
        string id;
        datum d{nullptr, 0};
        if (!stream_->route(id) || !stream_->route(&d)) {
            status = 0;
            return;
        }
        Ref<Status> st(new Status(), "starter_host 63");
        int decoded = StarterWire::decodeStatusBuffer(d, *st);
        // The routed buffer is freed as soon as it is decoded, so nothing below may use d.
        std::free(d.dptr);
        // The messages are joined without a separator.
        std::string messages;
        for (int i = 0; i < st->messages().size(); ++i) {
            messages += st->messages()[i].data();
        }
        // Seconds and microseconds become one number: 1 s and 250000 µs are logged as 1250000.
        // Without a dispatch usage it stays 0.
        long long user_usec = 0;
        if (DispatchUsage* u = st->dispatchUsage()) {
            user_usec = u->jobUsage().usage.ru_utime_sec * 1000000 + u->jobUsage().usage.ru_utime_usec;
        }
        // The process tests search for this wording, for example "state COMPLETED exit 768" for a
        // script that ends with 3, so the format and their expressions must change together.
        dprintfx(D_ALWAYS,
                 "HOST: 63 for %s from pid %d (starter %d): decoded %d state %s exit %d job user usec %lld "
                 "message %s\n",
                 id.data(), StarterWire::unixPeerPid(*stream_), the_host->starter_pid_, decoded,
                 st->stateName(), st->exitStatus(), user_usec, messages.c_str());
        // The status is answered before the order to start goes out on a connection of its own.
        send_int(stream_, 1);
        if (st->state() == Status::STATE_STARTING && !the_host->no_initiate_) {
            initiate(the_host->starter_pid_);
        }
    }
};

struct TasksTerminated : InboundTransAction {
    TasksTerminated(NetRecordStream* s, Machine* m) : InboundTransAction(117, s, m) {}
    void do_command() override {
        string id;
        if (!stream_->route(id)) {
            status = 0;
            return;
        }
        // Logged ahead of the answer, so this line stands before that of a status sent in response
        // to it; a test compares the two positions.
        dprintfx(D_ALWAYS, "HOST: 117 for %s\n", id.data());
        send_int(stream_, 1);
    }
};

// Defined down here because the table needs the complete transaction types, and these in turn need
// the definition of Host. The numbers must match those the constructors pass on.
void Host::registerCommands() {
    CommandTable& t = commandTable();
    t.set(88, "SendJobStep", CommandDriver<SendJobStep>::run, this);
    t.set(63, "JobStatus", CommandDriver<JobStatus>::run, this);
    t.set(117, "UserTasksTerminated", CommandDriver<TasksTerminated>::run, this);
}

}  // namespace

int main(int argc, char** argv) {
    // Set before the frame runs, since the handlers use the pointer without checking it.
    the_host = new Host;
    the_host->main(argc, argv);
    return 0;
}
