/*
 * Carries out checkpoint orders sent by an execution daemon. do_command reads and checks the
 * order; an abort becomes a SIGINT to the running helper, found through the UserProcessList behind
 * data(), while other kinds queue a STARTED update and hand the work to a thread. That thread runs
 * the helper program as the job owner, gathers its stderr and exit status, and queues an ENDED
 * update to the same machine. Reference counts keep the transaction alive for the thread, and the
 * helper object alive while the thread or the list uses it.
 */
#include "master/ckpt/CkptOrderCommand.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cstdarg>
#include <mutex>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/process/UserIdentity.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/thread/Thread.h"

extern char** environ;

namespace {

std::string text(const string& s) {
    return std::string(s.data(), s.length());
}

// The directory part of a path ("." for a bare name).
std::string dirname_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // A slash in first place is kept as the root: "/a" gives "/", while "/opt/bin/a" gives
    // "/opt/bin".
    return slash == 0 ? "/" : path.substr(0, slash);
}

string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The result is cut at 4095 characters, as vsnprintf keeps one byte of the buffer for the
// terminator. Arguments go through C varargs, so string objects must be passed as data().
string format(const char* fmt, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return string(buf);
}

}  // namespace

// ---- MasterUserProcess

MasterUserProcess::MasterUserProcess(Credential* owner, const string& name, const string& step_id)
    : credential_(owner, "MasterUserProcess"), program_name_(name), step_id_(step_id) {}

MasterUserProcess::~MasterUserProcess() = default;

// Puts the calling process into a process group of its own, numbered by its pid, so that a signal
// sent to the group it came from no longer reaches it.
int MasterUserProcess::initialize() {
    ::setpgid(0, ::getpid());
    return 0;
}

// Builds the environment and settles the identity before the helper is spawned. Returns 0 on
// success; otherwise a Credential::SWITCH_ code, with the text for the user in why. It appends to
// env_ and envp_, so it is meant to run once per object.
int MasterUserProcess::prepare(string& why) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        env_.emplace_back(*e);
    }
    if (type() == 1 && dprintf_flag_is_set(D_CKPT) && std::getenv("KZ_PFDQ_LOG") == nullptr) {
        const KzStanza* v = KzConfig::local_values();
        std::string dir = v != nullptr ? text(v->get_string(KW_LOG)) : std::string();
        // The child's pid is not known before the fork: the master's stands in for it.
        env_.push_back("KZ_PFDQ_LOG=" + dir + "/ckptlog." + std::to_string(::getpid()));
    }
    // The pointers are taken only after the last string is in env_: a later push_back could move
    // the strings and leave envp_ pointing at freed memory. execve also needs the closing null
    // pointer.
    for (std::string& e : env_) {
        envp_.push_back(e.data());
    }
    envp_.push_back(nullptr);

    // Without a credential there is no object to build the message, so it is written here; the
    // comma expressions fill why and then yield the code.
    if (credential_ == nullptr || credential_->userName().length() == 0) {
        return credential_ == nullptr
                   ? (why = format("%s: the order names no job owner.\n", program_name_.data()),
                      Credential::SWITCH_NO_USER)
                   : (credential_->errorMsg(Credential::SWITCH_NO_USER, program_name_.data(), why),
                      Credential::SWITCH_NO_USER);
    }
    UserIdentity account;
    int code = 0;
    // The account found by name must agree with the credential: a name that resolves to uid 500
    // with a credential for uid 501 is a mismatch. Root is refused if either side says uid 0, so a
    // helper is never prepared with root as the job owner.
    if (account.lookup(credential_->userName().data()) != 0) {
        code = Credential::SWITCH_UNKNOWN_USER;
    } else if (account.uid() == 0 || credential_->uid() == 0) {
        code = Credential::SWITCH_ROOT;
    } else if (static_cast<int>(account.uid()) != credential_->uid()) {
        code = Credential::SWITCH_UID_MISMATCH;
    }
    gid_t gid = account.gid();
    // A negative gid in the credential means the account's primary group. Otherwise the group must
    // be one the account has: with primary group 100 and groups 100 and 200, a credential gid of
    // 200 is taken as the helper's group and 300 is refused.
    if (code == 0 && credential_->gid() >= 0) {
        bool member = static_cast<gid_t>(credential_->gid()) == account.gid();
        for (gid_t g : account.groups()) {
            member = member || g == static_cast<gid_t>(credential_->gid());
        }
        if (!member) {
            code = Credential::SWITCH_BAD_GROUP;
        } else {
            gid = static_cast<gid_t>(credential_->gid());
        }
    }
    // Reached with code 0 only if every check above passed, so no identity is set for a refused
    // owner.
    if (code == 0 && set_identity(account.uid(), gid, account.groups().data(),
                                  static_cast<int>(account.groups().size())) != 0) {
        code = Credential::SWITCH_SYSTEM;
    }
    if (code != 0) {
        credential_->errorMsg(code, program_name_.data(), why);
    }
    return code;
}

// Returns only when execve fails, since success replaces the process image. The environment is the
// one that prepare() built, not the master's own.
int MasterUserProcess::execIt() {
    return ::execve(request()->path, request()->argv, envp_.data());
}

void MasterUserProcess::exec_failure() {
    // In the child: system calls only.
    int err = errno;
    char buf[512];
    // strerrorname_np gives null for a number it does not know, which then prints as empty
    // brackets.
    int n = std::snprintf(buf, sizeof buf, "%s: Unable to exec. errno=%d [%s].\n", program_name_.data(), err,
                          strerrorname_np(err) != nullptr ? strerrorname_np(err) : "");
    // snprintf returns the length the full text would have had, so the count is capped at what the
    // buffer holds: for 600 it writes 511 bytes.
    if (n > 0 && ::write(2, buf, static_cast<size_t>(std::min<int>(n, sizeof buf - 1))) < 0) {
        // The exit code tells the master.
    }
}

int MasterUserProcess::get_ref(const char* label) {
    // The count is logged while the lock is held, so the log lines follow the order of the
    // changes.
    std::lock_guard<std::mutex> g(ref_lock_);
    ++ref_count_;
    dprintfx(D_REFCOUNT, "%s: MasterUserProcess %s reference count incremented to %d\n", label,
             step_id_.data(), ref_count_);
    return ref_count_;
}

int MasterUserProcess::rel_ref(const char* label) {
    int left = 0;
    {
        // The lock ends with this block because the mutex is a member: deleting the object with
        // the guard still alive would unlock a destroyed mutex. The count is copied to left, as
        // the member may be gone once another holder releases.
        std::lock_guard<std::mutex> g(ref_lock_);
        left = --ref_count_;
        dprintfx(D_REFCOUNT, "%s: MasterUserProcess %s reference count decremented to %d\n", label,
                 step_id_.data(), left);
    }
    if (left < 0) {
        dprintfx(D_ALWAYS, "%s: MasterUserProcess reference count below 0.\n", label);
        std::abort();
    }
    if (left == 0) {
        delete this;
    }
    return left;
}

int MasterUserProcess::display_ref() const {
    std::lock_guard<std::mutex> g(ref_lock_);
    return ref_count_;
}

// ---- UserProcessList

void UserProcessList::insert(MasterUserProcess* p) {
    // The list's own reference is taken before the entry becomes visible, so a reader of the list
    // never meets an object that the list does not hold.
    p->get_ref("UserProcessList::insert");
    std::unique_lock<std::shared_mutex> g(lock_);
    list_.push_back(p);
}

// Gives up the list's reference only if p was really listed, so a second call does nothing. The
// release comes after the lock is dropped, because it may delete the object.
void UserProcessList::remove(MasterUserProcess* p) {
    bool found = false;
    {
        std::unique_lock<std::shared_mutex> g(lock_);
        for (auto it = list_.begin(); it != list_.end(); ++it) {
            if (*it == p) {
                list_.erase(it);
                found = true;
                break;
            }
        }
    }
    if (found) {
        p->rel_ref("UserProcessList::remove");
    }
}

// Returns true once the first checkpoint helper of the step has been signalled, false if none is
// listed. The shared lock keeps remove() out, so the list's reference holds p valid while it is
// used. It does not wait for the helper to end.
bool UserProcessList::abortCheckpoint(const string& step_id, bool limit) {
    std::shared_lock<std::shared_mutex> g(lock_);
    for (MasterUserProcess* p : list_) {
        if (p->type() == 1 && p->stepId() == step_id) {
            dprintfx(D_CKPT, "CKPT: ABORT checkpoint for step %s. Sending SIGINT to pid %d.\n",
                     step_id.data(), static_cast<int>(p->pid()));
            // The mark is set before the signal, so that the thread waiting for the helper finds
            // it when the process ends. The cast depends on type 1 belonging to
            // MasterUserPfdqCheckpointProcess alone.
            if (limit) {
                static_cast<MasterUserPfdqCheckpointProcess*>(p)->limitAbort(true);
            }
            setEuid(0);
            p->kill(SIGINT);
            unsetEuid();
            return true;
        }
    }
    return false;
}

void UserProcessList::terminateAll(const char* fn) {
    std::shared_lock<std::shared_mutex> g(lock_);
    // Entries are signalled but not taken out; the thread that waits for each helper removes it.
    for (MasterUserProcess* p : list_) {
        dprintfx(D_ALWAYS, "%s: Sending SIGTERM to pid %lld.\n", fn, static_cast<long long>(p->pid()));
        p->kill(SIGTERM);
    }
}

int UserProcessList::size() const {
    std::shared_lock<std::shared_mutex> g(lock_);
    return static_cast<int>(list_.size());
}

// ---- MasterCkptOrderInboundTransaction

MasterCkptOrderInboundTransaction::MasterCkptOrderInboundTransaction(NetRecordStream* stream, Machine* peer)
    : CkptOrderInboundTransaction(stream, peer) {}

MasterCkptOrderInboundTransaction::~MasterCkptOrderInboundTransaction() = default;

void MasterCkptOrderInboundTransaction::sendUpdate(CkptUpdateData* event, int retries) {
    (void)retries;
    // The cast gives null for an empty reference as well as for a machine that is not a KzMachine;
    // in both cases the update is dropped without a log line.
    auto* km = dynamic_cast<KzMachine*>(requesting_machine_.get());
    if (km == nullptr) {
        return;
    }
    dprintfx(D_CKPT, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Startd on %s.\n",
             event->eventName(), km->name().data());
    km->queues().queueStartd(new CkptUpdateOutboundTransaction(event, KIND_MASTER, KIND_STARTD));
}

// Logs why an order failed and, if tell is set, queues a START_FAILED update. Callers pass tell as
// false until the requesting machine is known and matched with the sender, because the update goes
// to requesting_machine_. The line is the caller's __LINE__, so the message points to the check
// that failed.
void MasterCkptOrderInboundTransaction::refuse(const string& reason, int line, bool tell) {
    string step = parms_ && parms_->stepId().length() > 0 ? parms_->stepId() : string("<unknown>");
    string msg = format(
        "%s: 8393-753 Checkpoint of job step %s failed due to an internal error (\"%s\", File: %s, Line: "
        "%d).\n",
        "Kelda_master", step.data(), reason.data(), __FILE__, line);
    dprintfx(D_ALWAYS, "%s", msg.data());
    // An abort starts no checkpoint, so there is no start to report as failed.
    if (parms_ && parms_->kind() == CkptParms::CKPT_ABORT) {
        return;
    }
    if (!tell) {
        dprintfx(D_ALWAYS, "CKPT: CkptOrder: Unable to send CkptUpdate to Startd.  Error is:\n%s",
                 msg.data());
        return;
    }
    Ref<CkptUpdateData> event(new CkptUpdateData(), "MasterCkptOrderInboundTransaction::refuse");
    event->event(CkptUpdateData::START_FAILED);
    event->stepId(step);
    event->appendMessage(msg);
    dprintfx(D_ALWAYS, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Startd on %s. Error is:\n%s",
             event->eventName(), requesting_machine_->name().data(), msg.data());
    sendUpdate(event.get(), -1);
}

void MasterCkptOrderInboundTransaction::do_command() {
    static const char* fn = "virtual void MasterCkptOrderInboundTransaction::do_command()";
    dprintfx(D_CKPT, "CKPT: Received CkptOrder.\n");
    dprintfx(D_TRANSACTION, "@@@ CkptOrder\n");
    PeerIdentity who = PeerIdentity::of(*stream_);
    parms_.reset(new PolyfoldCkptParms(), fn);
    if (!receiveData(*parms_)) {
        refuse("Unable to receive CkptParms object.", __LINE__, false);
        status = 0;
        return;
    }
    // The order runs a program as a job owner: it is taken only from an execution daemon.
    if (!(who.isDaemon() && who.kind() == KIND_STARTD)) {
        dprintfx(D_ALWAYS,
                 "CKPT: CkptOrder for step %s from %s dropped: only an execution daemon sends it.\n",
                 parms_->stepId().data(), who.describe().data());
        return;
    }
    if (parms_->stepId().length() == 0) {
        refuse("Unable to receive job step id.", __LINE__, false);
        return;
    }
    requesting_machine_ = Ref<Machine>::adopt(
        parms_->host().length() > 0 ? Machine::get_machine(parms_->host().data()) : nullptr, fn);
    if (!requesting_machine_) {
        refuse("Unable to receive requesting machine.", __LINE__, false);
        return;
    }
    // The updates go to the host named in the order, so it must be the host the sender proved.
    // Otherwise one daemon could have another machine told about a checkpoint it did not ask for.
    if (Machine::nameCompare(requesting_machine_->name().data(), who.host().data()) != 0) {
        dprintfx(D_ALWAYS,
                 "CKPT: CkptOrder for step %s names the execution daemon on %s but came from %s; dropped.\n",
                 parms_->stepId().data(), requesting_machine_->name().data(), who.describe().data());
        requesting_machine_.reset();
        return;
    }
    if (parms_->polyfoldJobId().length() == 0) {
        refuse("Unable to receive PolyFold jobid.", __LINE__, true);
        return;
    }
    dprintfx(D_CKPT, "CKPT: CkptOrder: step=%s, startd=%s.\n", parms_->stepId().data(),
             requesting_machine_->name().data());
    auto* processes = static_cast<UserProcessList*>(data());
    // An abort ends here, with no thread and no update of its own; the helper's end is reported by
    // the thread that started it.
    if (parms_->kind() == CkptParms::CKPT_ABORT) {
        if (processes != nullptr) {
            processes->abortCheckpoint(parms_->stepId(), parms_->limitMark() != 0);
        }
        return;
    }
    start_time_ = kz_time();
    Ref<CkptUpdateData> event(new CkptUpdateData(), fn);
    event->event(CkptUpdateData::STARTED);
    event->stepId(parms_->stepId());
    event->startTime(start_time_);
    // Queued before the thread is started, so that STARTED is in the queue ahead of the thread's
    // ENDED.
    sendUpdate(event.get(), -1);
    // This reference belongs to the new thread, which uses the transaction after do_command has
    // returned. It has to be taken before the start, as the thread may finish and release it at
    // once.
    int count = get_ref(fn);
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", fn,
             static_cast<void*>(this), count);
    int rc = Thread::start(Thread::default_attrs, &MasterCkptOrderInboundTransaction::ckptProcessThread, this,
                           0, "MasterCkptOrderInboundTransaction::ckptProcessThread");
    if (rc < 0 && rc != -99) {
        rel_ref(fn);
    }
}

void MasterCkptOrderInboundTransaction::ckptProcessThread(void* transaction) {
    static const char* fn = "static void MasterCkptOrderInboundTransaction::ckptProcessThread(void*)";
    auto* t = static_cast<MasterCkptOrderInboundTransaction*>(transaction);
    t->runCkptProcess();
    // Logged before the release, since the transaction may be deleted by it; hence the count is
    // shown less one.
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", fn, transaction,
             t->display_ref() - 1);
    t->rel_ref(fn);
}

void MasterCkptOrderInboundTransaction::runCkptProcess() {
    static const char* fn = "void MasterCkptOrderInboundTransaction::runCkptProcess()";
    auto* processes = static_cast<UserProcessList*>(data());
    std::string directory = text(parms_->ckptDirectory());
    // The file name switches on the directory's tag: a tag of 0 selects ckpt_1, and any other
    // value selects ckpt_0.
    std::string file = directory + "/ckpt_" + (getPolyfoldCkptTag(parms_->ckptDirectory()) == 0 ? "1" : "0");
    const KzStanza* v = KzConfig::local_values();
    std::string starter = v != nullptr ? text(v->get_string(KW_STARTER)) : std::string();
    // The helper is expected beside the starter: with a starter of /opt/bin/s it is looked for in
    // /opt/bin. An empty setting gives ".", the current directory.
    std::string helper = dirname_of(starter) + "/" + MasterUserProcess::kProgramName;
    std::string job_id = text(parms_->polyfoldJobId());
    int kind = parms_->kind();
    std::vector<std::string> words = {helper, job_id, file};
    if (kind != 0 && kind != 1) {
        words.push_back("-k");
    }
    std::string line;
    // The joined line serves the log only; the helper gets the separate words.
    for (const std::string& w : words) {
        line += (line.empty() ? "" : " ") + w;
    }
    dprintfx(D_CKPT, "CKPT: Invoking \"%s\".\n", line.c_str());

    Ref<CkptUpdateData> event(new CkptUpdateData(), fn);
    event->event(CkptUpdateData::ENDED);
    event->stepId(parms_->stepId());
    event->startTime(start_time_);

    auto* helper_process = new MasterUserPfdqCheckpointProcess(parms_->credential(), parms_->stepId());
    // The thread's own reference, kept until the end of this method, so that remove() below cannot
    // delete the object while it is still needed.
    helper_process->get_ref(fn);
    // argv as the words themselves: no shell and no splitting of the job id or the file.
    std::vector<char*> argv;
    // These pointers lead into words, which must not change until the helper has been spawned.
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    FileDesc* pipe[2] = {nullptr, nullptr};
    string identity_error;
    int identity = helper_process->prepare(identity_error);
    // The pipe is opened only for an accepted identity, so the refusal branch has nothing to
    // close. errno is copied before other calls can change it.
    int rc = identity == 0 ? FileDesc::pipe(pipe) : 0;
    int started = -1;
    int err = errno;
    if (identity != 0) {
        // The owner cannot be taken: the end of a helper that exits with code 1 and says why.
        dprintfx(D_ALWAYS, "CKPT: %s", identity_error.data());
        event->endTime(kz_time());
        event->returnCode(1);
        event->appendMessage(identity_error);
    } else if (rc == 0) {
        // Slot 2 is the child's stderr, which takes the pipe's write end.
        FileDesc* child[3] = {nullptr, nullptr, pipe[1]};
        started = helper_process->spawnv(nullptr, 3, child, helper.c_str(), argv.data());
        err = errno;
        // The master must drop its own write end, or the read below would never see the end of the
        // stream.
        delete pipe[1];
    }
    if (identity != 0) {
        // Reported above.
    } else if (started < 0) {
        delete pipe[0];
        // Both failures arrive here, as started is still -1 when the pipe could not be made: that
        // case reports the pipe's result, a failed spawn reports -1.
        event->returnCode(rc != 0 ? rc : -1);
        event->endTime(kz_time());
        char reason[128];
        std::snprintf(reason, sizeof reason, "%s", std::strerror(err));
        event->appendMessage(format("%s: 8393-905 Cannot fork process for %s. errno=%ld [%s]\n",
                                    "Kelda_master", MasterUserProcess::kProgramName, static_cast<long>(err),
                                    reason));
    } else {
        // Listed only after the spawn, when there is a pid to signal.
        if (processes != nullptr) {
            processes->insert(helper_process);
        }
        string err_text;
        // The stderr text is read before the wait; the other way round, a helper that fills the
        // pipe would block and never exit.
        Process::reportStdErr(pipe[0], MasterUserProcess::kProgramName, 0, err_text);
        delete pipe[0];
        int status = helper_process->wait();
        bool limit_abort = helper_process->limitAbort();
        if (processes != nullptr) {
            processes->remove(helper_process);
        }
        event->endTime(kz_time());
        // A helper killed by a signal has code 0 here, so the signal must be looked at before the
        // code: death by SIGINT gives code 0 and sig 2, and is reported as -1, while exit code 3
        // is reported as 3.
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
        int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        dprintfx(D_CKPT, "CKPT: kz_pfdq-checkpoint exits with rc=%d, termsig=%d, coredump=%d.\n", code, sig,
                 WIFSIGNALED(status) && WCOREDUMP(status) ? 128 : 0);
        if (WIFSIGNALED(status)) {
            event->appendMessage(
                format("%s: 8393-841 Checkpoint operation failed because the process initiating "
                       "the checkpoint terminated abnormally (exit code = %d signal = %d).\n",
                       "Kelda_master", code, sig));
            event->returnCode(-1);
        } else {
            // Exit code 1 after an abort marked as a limit is explained by the limit text in place
            // of the helper's stderr; other exits pass on what the helper wrote.
            if (code == 1 && limit_abort) {
                event->appendMessage(format("%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
                                            "Kelda_master", parms_->limit().name.data(), parms_->limit().soft,
                                            parms_->limit().hard));
            } else {
                event->appendMessage(err_text);
            }
            event->returnCode(code);
        }
    }
    // All branches meet here, so the reference is released once and one ENDED update is queued,
    // whether the helper ran or not.
    helper_process->rel_ref(fn);
    sendUpdate(event.get(), 3);
}
