/*
 * Sets up the starter process of one step and leads its inputs, which are the command line, the
 * configuration, signals and two Unix sockets, to the StepRun in run_ that does the work.
 * startThreads() opens the sockets and starts two threads: one runs run_->main() and ends the
 * process with its code, the other accepts descriptors and gives each a thread of its own in run_.
 * The signal handlers only translate a signal into a call on run_. A starter may begin without a
 * step id (prestarted) and get it later through adoptStepId().
 */
#include "peers/starter/Starter.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/CkptParms.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/model/Status.h"
#include "kzrapi/net/DaemonNames.h"
#include "kzrapi/net/StarterWire.h"
#include "kzrapi/security/Authenticate.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/thread/Thread.h"
#include "peers/starter/StepRun.h"

void register_starter_commands(Starter& starter);

namespace {

std::string text(const string& s) {
    return std::string(s.data(), s.length());
}

// Without a local stanza the result is an empty string, which callers such as form_logfilename()
// take as "not configured".
string local_string(KzKw kw) {
    const KzStanza* v = KzConfig::local_values();
    return v != nullptr ? v->get_string(kw) : string();
}

}  // namespace

Starter::Starter() : KzNetProcess(1) {
    run_ = std::make_unique<StepRun>(*this);
}

// Defined here, where StepRun is a complete type, as the unique_ptr needs to delete it.
Starter::~Starter() = default;

int Starter::initialize(int argc, char** argv) {
    // The starter's own options are taken out before the frame reads the rest.
    std::vector<char*> frame_args;
    bool bad = false;
    for (int i = 0; i < argc; ++i) {
        const char* a = argv[i];
        // Index 0 is the program's name and is passed on whatever it says. From "starter -r -s a
        // -c /d" the frame gets "starter -c /d", with recovery_ set and step_id_ "a".
        if (i > 0 && a != nullptr && std::strcmp(a, "-r") == 0) {
            recovery_ = true;
            continue;
        }
        if (i > 0 && a != nullptr && (std::strcmp(a, "-p") == 0 || std::strcmp(a, "-s") == 0)) {
            if (i + 1 >= argc) {
                // Only noted here: usage() is called after the frame has been initialized with the
                // remaining arguments.
                bad = true;
                continue;
            }
            const char* value = argv[++i];
            if (a[1] == 'p') {
                char* end = nullptr;
                long v = std::strtol(value, &end, 10);
                // The whole value must be a number: "12x" and an empty string both give -1, which
                // then fails the protocol check below.
                protocol_ = end != value && *end == '\0' ? static_cast<int>(v) : -1;
            } else {
                step_id_ = value;
            }
            continue;
        }
        frame_args.push_back(argv[i]);
    }
    // The terminating null that an argv array carries; the count passed on leaves it out.
    frame_args.push_back(nullptr);
    KzNetProcess::initialize(static_cast<int>(frame_args.size()) - 1, frame_args.data());
    if (bad || protocol_ != StarterWire::kProtocolArgument) {
        dprintfx(D_ALWAYS, "%s: The execution daemon speaks protocol %d; this starter speaks %d.\n",
                 dprintf_command(), protocol_, StarterWire::kProtocolArgument);
        usage();
    }
    // The step id names the step's directory under the execute directory: a plain name only.
    if (!step_id_.empty() && StepRun::stepDirectory("/", step_id_).empty()) {
        dprintfx(D_ALWAYS, "%s: Refusing the step id \"%s\".\n", dprintf_command(), step_id_.c_str());
        usage();
    }
    // Recovery takes up a step that already exists, so it cannot begin prestarted and wait for an
    // id.
    if (recovery_ && step_id_.empty()) {
        usage();
    }
    register_machine_allocators();
    register_status_allocators();
    register_job_allocators();
    register_starter_commands(*this);
    // The execution daemon's socket here is root's alone (0600): the kernel's word for a root peer stands
    // for its credential, so that a restarted daemon's pings to every starter at once need no munged.
    accept_unix_peer_proof(true);
    return 0;
}

int Starter::config() {
    int rc = KzNetProcess::config();
    execute_dir_ = text(local_string(KW_EXECUTE));
    spool_dir_ = text(local_string(KW_SPOOL));
    const KzStanza* values = KzConfig::local_values();
    const int window = values != nullptr ? values->get_int(KW_PARALLEL_RECOVERY_WINDOW) : 0;
    // A window that is unset, zero or negative falls back to the default.
    recovery_window_ = window > 0 ? window : kDefaultRecoveryWindow;
    // The job names its machines by key, and a received machine list only names machines the process knows:
    // the cluster's machines and this one are made known before the job arrives.
    Vector<string> names(0, 8);
    KzConfig::machineList(names);
    string me = settings().machine_name;
    // This machine is added by its configured name, or else by the local host's name, so that it
    // is known even when the cluster's list leaves it out.
    names.insert(me.empty() ? MungeCredential::localHost() : me);
    for (int i = 0; i < names.size(); ++i) {
        Machine* m = Machine::find_machine(names[i].data(), 1);
        if (m != nullptr) {
            // machines_ holds on to the references, so the machines outlast this function.
            machines_.push_back(Ref<Machine>::adopt(m, "Starter::config"));
        }
    }
    return rc;
}

void Starter::form_logfilename(string& name) {
    string configured = local_string(KW_STARTER_LOG);
    if (configured.empty()) {
        name = settings().log_file;
        return;
    }
    // The pid keeps starters that run side by side from writing to one file: a configured
    // "/var/log/StarterLog" becomes "/var/log/StarterLog.812" for pid 812. The frame's own log
    // file, used when none is configured, gets no suffix.
    name = configured + "." + string(std::to_string(::getpid()).c_str());
}

string Starter::get_debugflags() {
    string configured = local_string(KW_STARTER_DEBUG);
    return configured.empty() ? settings().debug_flags : configured;
}

std::string Starter::executeDirectory() const {
    return execute_dir_;
}

std::string Starter::ownSocket(const char* suffix) {
    return text(StarterWire::socketPath(commDirectory(), static_cast<int>(::getpid()), suffix));
}

std::string Starter::startdSocket() {
    return text(commDirectory()) + "/" + StartdUnixStreamFileName;
}

const char* Starter::netprocessUnixPath() {
    // Built on first use and then kept, so the pointer returned stays good. Without a
    // communication directory nothing is stored and a later call can still succeed; startThreads()
    // ends the process in that case before it listens.
    if (unix_path_.empty()) {
        if (commDirectory().empty()) {
            return nullptr;
        }
        unix_path_ = ownSocket(StarterWire::kStartdSocketSuffix);
    }
    return unix_path_.c_str();
}

// Applies the check that initialize() makes on -s, since this id too becomes a directory name. A
// refused id leaves the earlier one in place.
bool Starter::adoptStepId(const std::string& id) {
    if (StepRun::stepDirectory("/", id).empty()) {
        dprintfx(D_ALWAYS, "%s: Refusing the step id \"%s\".\n", dprintf_command(), id.c_str());
        return false;
    }
    step_id_ = id;
    return true;
}

bool Starter::takePushedJob(Job* job) {
    return run_->takeJob(job);
}

void Starter::initiate() {
    run_->initiate();
}

void Starter::masterPort(int port, const std::string& host) {
    run().masterPort(port, host);
}

int Starter::startThreads() {
    if (commDirectory().empty()) {
        dprintfx(D_ALWAYS, "%s: No communication directory (-c); ending.\n", dprintf_command());
        exit(1);
    }
    if (startUnixConnectionThread() < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot listen on %s; ending.\n", dprintf_command(), netprocessUnixPath());
        exit(1);
    }
    pos_path_ = ownSocket(StarterWire::kPassSocketSuffix);
    pos_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The path must be shorter than sun_path, not just as long, so that the strcpy below has room
    // for the terminating null.
    if (pos_fd_ < 0 || pos_path_.size() >= sizeof addr.sun_path) {
        dprintfx(D_ALWAYS, "%s: Cannot make the socket %s.\n", dprintf_command(), pos_path_.c_str());
        exit(1);
    }
    // The name is unlinked before the bind because a socket file left by an earlier process with
    // the same pid would make bind() fail with "address in use".
    std::strcpy(addr.sun_path, pos_path_.c_str());
    ::unlink(pos_path_.c_str());
    // The mask makes the socket 0600 from the moment it exists, which a chmod after the bind would
    // not. The umask belongs to the whole process, so it is put back right after the bind.
    mode_t old = ::umask(0177);
    int bound = ::bind(pos_fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (bound != 0 || ::listen(pos_fd_, 8) != 0) {
        dprintfx(D_ALWAYS, "%s: Cannot listen on %s: %s.\n", dprintf_command(), pos_path_.c_str(),
                 std::strerror(errno));
        exit(1);
    }
    // Started only now, because receiveDescriptors() accepts on pos_fd_ and needs it listening.
    if (Thread::start(Thread::default_attrs, &Starter::positionEntry, this, 1,
                      "Starter::receiveDescriptors") < 0 ||
        Thread::start(Thread::default_attrs, &Starter::runEntry, this, 1, "Starter::run") < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot start the starter's threads; ending.\n", dprintf_command());
        exit(1);
    }
    dprintfx(D_ALWAYS, "%s: Starter pid %d for step %s listening on %s.\n", dprintf_command(),
             static_cast<int>(::getpid()), step_id_.empty() ? "(prestarted)" : step_id_.c_str(),
             netprocessUnixPath());
    return Thread::synchronize();
}

void Starter::runEntry(void* starter) {
    auto* self = static_cast<Starter*>(starter);
    Thread::loseControl();
    // Runs for the whole life of the step; its return value becomes the exit code of the process.
    // The accepting thread is not waited for and ends with the process.
    int code = self->run_->main();
    // A checkpoint thread still sending its last update ends before the starter does.
    self->run_->waitCheckpoints(5000);
    dprintfx(D_ALWAYS, "%s: Starter for step %s ends with %d.\n", dprintf_command(), self->step_id_.c_str(),
             code);
    if (!self->pos_path_.empty()) {
        ::unlink(self->pos_path_.c_str());
    }
    self->exit(code);
}

void Starter::positionEntry(void* starter) {
    Thread::loseControl();
    static_cast<Starter*>(starter)->receiveDescriptors();
}

void Starter::receiveDescriptors() {
    for (;;) {
        int c = ::accept4(pos_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Only root hands descriptors over (the execution daemon).
        struct ucred cred {};
        socklen_t len = sizeof cred;
        int code = 0;
        // A hand-over comes in two parts: the transaction code as a plain int in host byte order,
        // then two data bytes that carry the descriptor. The read takes exactly the int, so that
        // recvmsg() finds the two bytes together with their control data. A connection that fails
        // any step is closed and the loop goes on.
        if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == 0 &&
            ::read(c, &code, sizeof code) == static_cast<ssize_t>(sizeof code)) {
            char data[2];
            struct iovec iov {
                data, sizeof data
            };
            // Sized for one descriptor, and aligned because the CMSG macros read the buffer as
            // struct cmsghdr.
            alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
            struct msghdr msg {};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            // The flag sets close-on-exec as the descriptor arrives; set afterwards, a program
            // started in between by another thread could inherit it.
            if (::recvmsg(c, &msg, MSG_CMSG_CLOEXEC) == 2) {
                for (struct cmsghdr* h = CMSG_FIRSTHDR(&msg); h != nullptr; h = CMSG_NXTHDR(&msg, h)) {
                    if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS) {
                        int fd = -1;
                        std::memcpy(&fd, CMSG_DATA(h), sizeof fd);
                        // The descriptor now belongs to serveHandedConnection(); the close below
                        // ends only the connection that brought it.
                        serveHandedConnection(fd, code);
                    }
                }
            }
        }
        ::close(c);
    }
}

namespace {

// Carries the arguments through the single void pointer of a thread entry. It lives on the heap
// because serveHandedConnection() may return before the new thread reads it.
struct HandedConnection {
    Starter* starter;
    int fd;
    int code;
};

}  // namespace

void Starter::serveHandedConnection(int fd, int code) {
    auto* h = new HandedConnection{this, fd, code};
    auto entry = [](void* arg) {
        std::unique_ptr<HandedConnection> handed(static_cast<HandedConnection*>(arg));
        Thread::loseControl();
        handed->starter->run().serveConnection(handed->fd, handed->code);
    };
    // The plus turns the lambda, which captures nothing, into a plain function pointer. Once the
    // thread runs, it frees h and serves fd; when it cannot be started, both are released here, so
    // each has one owner in either case.
    if (Thread::start(Thread::default_attrs, +entry, h, 1, "Starter::serveConnection") < 0) {
        dprintfx(D_ALWAYS, "Step %s: no thread for the connection of transaction %d; it is closed.\n",
                 step_id_.c_str(), code);
        ::close(fd);
        delete h;
    }
}

void Starter::set_sigs() {
    registerSignal(SIGHUP);
    registerSignal(SIGINT);
    registerSignal(SIGQUIT);
    registerSignal(SIGTERM);
    // By default this signal would stop the starter itself; registered, it becomes an order to
    // vacate the step.
    registerSignal(SIGTSTP);
    registerSignal(SIGUSR1);
    registerSignal(SIGUSR2);
    registerSignal(SIGCONT);
}

void Starter::handleSigusr2() {
    dprintfx(D_ALWAYS, "SIGUSR2: vacating step %s after its checkpoint.\n", step_id_.c_str());
    // Without a checkpoint to wait for, the tasks are vacated at once.
    if (!run_->checkpointable()) {
        run_->endTasks(Status::STATE_VACATED);
        return;
    }
    // The checkpoint and flush: the checkpoint first (its own thread, as an order's), then the vacate.
    run_->startCheckpoint(CkptParms::CKPT_AND_FLUSH);
}

void Starter::handleSigterm() {
    dprintfx(D_ALWAYS, "SIGTERM: ending the tasks of step %s.\n", step_id_.c_str());
    // SIGTERM and SIGTSTP end the step as vacated, SIGINT and SIGQUIT as removed: the state passed
    // on is what tells the two outcomes apart.
    run_->endTasks(Status::STATE_VACATED);
}

void Starter::handleSigtstp() {
    dprintfx(D_ALWAYS, "SIGTSTP: vacating step %s.\n", step_id_.c_str());
    run_->endTasks(Status::STATE_VACATED);
}

void Starter::handleSigint() {
    dprintfx(D_ALWAYS, "SIGINT: killing the tasks of step %s.\n", step_id_.c_str());
    run_->endTasks(Status::STATE_REMOVED);
}

void Starter::handleSigquit() {
    dprintfx(D_ALWAYS, "SIGQUIT: killing the tasks of step %s.\n", step_id_.c_str());
    run_->endTasks(Status::STATE_REMOVED);
}

void Starter::handleSigusr1() {
    dprintfx(D_ALWAYS, "SIGUSR1: suspending the tasks of step %s.\n", step_id_.c_str());
    // The tasks get SIGSTOP, which a process can neither catch nor ignore, while the starter keeps
    // running and can resume them on SIGCONT.
    run_->signalTasks(SIGSTOP);
}

void Starter::handleSigcont() {
    dprintfx(D_ALWAYS, "SIGCONT: resuming the tasks of step %s.\n", step_id_.c_str());
    run_->signalTasks(SIGCONT);
}

// Does not return, and initialize() relies on that: it has no return of its own after a refused
// protocol or step id.
void Starter::usage() {
    dprintfx(D_ALWAYS, "%s: Usage: %s [-r] -p %d [-s <step id>] -c <directory> [-C <value>] [-f] [-v]\n",
             dprintf_command(), programName().data(), StarterWire::kProtocolArgument);
    exit(1);
}
