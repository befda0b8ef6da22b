/*
 * Carries one job step through the execution daemon, from claiming its status file to cleaning up
 * after it. initialize() must succeed before accept_start_job_request() and start_job(), which use
 * the status and files it sets up. Starter reports enter through receive_status() and a starter's
 * end through reaper(); a final state passes through step_dies(). processStatus() then sends the
 * status up the step's tree or straight to the job manager. State changes are made under the step
 * lock, and the status and usage files move to the terminated directory when the step is finished.
 */
#include "startd/StartdStep.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/net/MachineQueue.h"
#include "kzrapi/thread/WorkerPool.h"
#include "kzrapi/net/NetProcess.h"
#include "kzrapi/net/StarterWire.h"
#include "kzrapi/process/UserIdentity.h"
#include "peers/proctrk/TaskKeeper.h"
#include "startd/AcctUpdateCommand.h"
#include "startd/ProcessTable.h"
#include "startd/SendStatusOutboundTransaction.h"
#include "startd/JobCounters.h"
#include "startd/StarterTable.h"
#include "startd/machine/StartdMachine.h"
#include "startd/Startd.h"
#include "startd/StepHost.h"
#include "startd/TerminatedSteps.h"
#include "startd/machine/StartdLinuxCpuAffinity.h"
#include "startd/StarterOrders.h"
#include "startd/StarterProcess.h"

namespace {

constexpr const char* kStepLock = "Step";

// Dereferenced without a test, so the host has to be set before a step method that needs it runs.
StepHost& daemon() {
    return *StepHost::host();
}

// Removes the tree under dir as its owner without following links: every entry is opened relative to its
// directory with O_NOFOLLOW, so a link planted in the tree is removed as a link and never leads out of it.
int remove_tree_at(int parent, const char* name) {
    // The open fails for a plain file (O_DIRECTORY) and for a link (O_NOFOLLOW); in both cases the
    // entry is then unlinked by name as a non-directory.
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // An entry that is already gone counts as removed, so a process deleting its own files at
        // the same time does not make the clean-up fail.
        return ::unlinkat(parent, name, 0) == 0 || errno == ENOENT ? 0 : -1;
    }
    DIR* d = ::fdopendir(fd);
    // Until fdopendir() succeeds the descriptor has to be closed here; afterwards it belongs to
    // the stream and goes with closedir().
    if (d == nullptr) {
        ::close(fd);
        return -1;
    }
    int rc = 0;
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
            continue;
        }
        // A failure is remembered but the loop goes on, so as much of the tree as possible is
        // removed before -1 is returned.
        if (remove_tree_at(::dirfd(d), e->d_name) != 0) {
            rc = -1;
        }
    }
    ::closedir(d);
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
        rc = -1;
    }
    return rc;
}

}  // namespace

// A time of 0 stands for not known. Other values are shown in the daemon's local time zone and
// serve the log; comparisons of dispatch times use the numbers.
string dispatch_time_text(long long t) {
    if (t == 0) {
        return string("UNKNOWN");
    }
    time_t when = static_cast<time_t>(t);
    struct tm tm {};
    char buf[64];
    ::localtime_r(&when, &tm);
    ::strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &tm);
    return string(buf);
}

StartdStep::StartdStep(int flags) : flags_word_(flags) {
    dprintfx(D_FULLDEBUG, "inside StartdStep constructor for %p \n", static_cast<void*>(this));
}

// The status record refers to the file object through a plain pointer, and that object goes away
// with this step. The pointer is cleared only if it is this step's own, so a recorder set by
// another holder stays.
StartdStep::~StartdStep() {
    dprintfx(D_FULLDEBUG, "inside destructor for StartdStep %p \n", static_cast<void*>(this));
    if (status_ != nullptr && status_->recorder() == status_file_.get()) {
        status_->recorder(nullptr);
    }
}

Step* StartdStep::createStartdStep() {
    return new StartdStep(0);
}

string StartdStep::scheddHost() const {
    return job() != nullptr ? job()->scheddHost() : string();
}

// The lane depends on the step id alone, so everything queued for one step shares a lane, which is
// what puts its final usage ahead of its final status. Different steps spread over lanes 0 to
// kScheddLanes - 1.
int StartdStep::scheddLane() const {
    std::hash<std::string> h;
    return static_cast<int>(h(std::string(id().data())) % kScheddLanes);
}

// Returns 0 when the step can be used and 1 when it must not be taken: the job has no status for
// this machine, or the step id cannot serve as a file name.
int StartdStep::initialize() {
    StepHost& d = daemon();
    if (stepVars() != nullptr) {
        class_name_ = stepVars()->className();
    }
    if (job() != nullptr && job()->credential() != nullptr) {
        owner_uid_ = job()->credential()->uid();
        owner_name_ = job()->credential()->userName();
    }
    // Has to come before the limits below, as limitsFactor() multiplies by this count.
    initiator_count_ = taskInstanceCount();
    if (stepVars() != nullptr) {
        job_cpu_soft_ = limitsFactor(stepVars()->jobCpuSoft());
        job_cpu_hard_ = limitsFactor(stepVars()->jobCpuHard());
    }
    usage_.reset(new DispatchUsage(), "StartdStep::initialize");
    string execute = d.executeDirectory();
    usage_file_ = std::make_unique<UsageFile>(execute, id());
    status_file_ = std::make_unique<StatusFile>(execute, id());
    StartdMachine* local = StartdMachine::local();
    Status* st = local != nullptr ? machineStatus(*local) : nullptr;
    // The local machine is not among the job's machines. The first machine the job does name goes
    // into the log, to tell a misdirected step from a job without machines.
    if (st == nullptr) {
        MachineStatusList::cursor_t c = nullptr;
        KzMachine* first = getFirstMachine(c);
        if (first != nullptr) {
            dprintfx(D_ALWAYS,
                     "%s:Initialize failed to retrieve machine status for step %s, machine %s. Wrong machine "
                     "\"%s\" "
                     "was found in the job.\n",
                     dprintf_command(), id().data(), local != nullptr ? local->name().data() : "",
                     first->name().data());
        } else {
            dprintfx(D_ALWAYS,
                     "%s:Initialize failed to retrieve machine status for step %s, machine %s. No machine "
                     "found in "
                     "the job.\n",
                     dprintf_command(), id().data(), local != nullptr ? local->name().data() : "");
        }
        return 1;
    }
    if (!status_file_->valid()) {
        dprintfx(D_ALWAYS, "%s: Step id \"%s\" cannot name a file; the step is not taken.\n",
                 dprintf_command(), id().data());
        return 1;
    }
    // The recorder is attached last, after the checks, so a step refused above leaves no pointer
    // to its file in the status record.
    status_ = st;
    status_->recorder(status_file_.get());
    status_->dispatchUsage(usage_.get());
    return 0;
}

// Names the live states; a code not listed counts as ended, and so does a missing status. A caller
// that has seen 0 may therefore use status_ without a null test.
int StartdStep::isTerminated() const {
    if (status_ == nullptr) {
        return 1;
    }
    switch (static_cast<int>(status_->state())) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 18:
        case 19:
        case 20:
            return 0;
        default:
            return 1;
    }
}

// Stamps the step and the local machine with the same time, so the two agree on when the last
// change took place.
void StartdStep::change_state(int value) {
    local_state_ = value;
    state_time_ = static_cast<int>(kz_time());
    if (StartdMachine* m = StartdMachine::local()) {
        m->timeStamp(state_time_);
    }
}

// Turns a reported status code into the daemon's own state and its side effects. The work left
// over from earlier states comes before the switch, as it depends on the local state before this
// code is applied. receive_status() calls it with the step lock held.
void StartdStep::handle_state_change(int code) {
    // A step that leaves the preempted state (also by its end) takes its starter slots back.
    if (preempt_counted_ && code != Status::STATE_PREEMPTED) {
        preempt_counted_ = 0;
        daemon().starterTableRef().unpreemptEntry(this);
    }
    // A preempt that came before the step ran, and a stop put off while the step was being ended, are
    // carried out now.
    if (code == Status::STATE_STARTING && pending_preempt_) {
        // Cleared before the call, so a state change arriving out of preempt() finds nothing
        // pending.
        pending_preempt_ = 0;
        preempt();
    }
    if (stop_deferred_ && local_state_ != STARTD_JOB_KILLED && local_state_ != STARTD_JOB_VACATED) {
        stopStepProcesses();
    }
    switch (code) {
        case 3:
            change_state(STARTD_JOB_RUNNING);
            // An interval of 0 means none was started yet, so repeated running reports do not
            // begin it anew.
            if (ckpt_.interval == 0) {
                startCkptInterval();
            }
            break;
        case 4:
            ++running_reports_;
            change_state(STARTD_JOB_RUNNING);
            if (ckpt_.interval == 0) {
                startCkptInterval();
            }
            break;
        case 11:
            change_state(STARTD_JOB_COMPLETED);
            break;
        case 12:
        case 13:
            change_state(STARTD_JOB_KILLED);
            break;
        case 15:
            change_state(STARTD_JOB_VACATED);
            break;
        case 18:
            // A preempted step's starter slots are free for other steps while it waits.
            if (!preempt_counted_) {
                // The flag pairs one preemptEntry() with one unpreemptEntry(), however often the
                // state is reported. It is cleared above on leaving the state, or in reaper() if
                // the starter dies first.
                preempt_counted_ = 1;
                daemon().starterTableRef().preemptEntry(this);
            }
            daemon().starterTableRef().postPrestarterEvent(StarterTable::POST_RESUME);
            break;
        default:
            break;
    }
    if (!daemon().isShuttingDown()) {
        daemon().wakeContextTimer();
    }
}

// The answer is worked out once and kept; a value other than 0 or 1 means not decided yet. A step
// that is not parallel has one primary node, this one; a parallel step is primary where its master
// task is.
int StartdStep::isPrimaryNode() {
    if (primary_node_ == 0 || primary_node_ == 1) {
        return primary_node_;
    }
    primary_node_ = masterTask() != nullptr || jobType() != PARALLEL_JOB ? 1 : 0;
    return primary_node_;
}

// Scales a limit per task to all the tasks here: with 4 tasks, 3600 becomes 14400. Negative values
// and LLONG_MAX pass through unchanged, since they are not amounts to multiply.
long long StartdStep::limitsFactor(long long value) const {
    int n = initiator_count_;
    if (n <= 1 || value < 0 || value == LLONG_MAX) {
        return value;
    }
    // Dividing first finds an overflow without causing one; a product that would not fit becomes
    // LLONG_MAX.
    if (value > LLONG_MAX / n) {
        return LLONG_MAX;
    }
    return value * n;
}

// Writes what is needed to rebuild the step without its start order. The file has to exist
// already: accept_start_job_request() creates it first.
int StartdStep::saveToFile() {
    string children;
    for (const string& c : all_children_) {
        // Each name is followed by a blank, the last one too: children a and b are stored as "a b
        // ".
        children += c + " ";
    }
    dprintfx(D_STEP, "The child list stored is %s.\n", children.data());
    // One write of the file for the whole step.
    StatusFile::Batch batch;
    batch.add(StatusFile::CLASS_NAME, class_name_)
        .add(StatusFile::SCHEDD_HOST, scheddHost())
        .add(StatusFile::PARENT_NODE, parent_node_)
        .add(StatusFile::CHILD_COUNT, child_count_)
        .add(StatusFile::TREE_LEVEL, tree_level_)
        .add(StatusFile::OWNER_UID, owner_uid_)
        .add(StatusFile::JOB_CPU_SOFT, job_cpu_soft_)
        .add(StatusFile::JOB_CPU_HARD, job_cpu_hard_)
        .add(StatusFile::INITIATOR_COUNT, initiator_count_)
        .add(StatusFile::JOB_KEY, jobKey())
        .add(StatusFile::DISPATCH_TIME, dispatchTime())
        .add(StatusFile::PRIMARY_NODE, isPrimaryNode())
        .add(StatusFile::HIERARCHICAL_STATE, 17)
        .add(StatusFile::WALL_CLOCK_ENFORCED, 0)
        .add(StatusFile::WINDOW_RELEASE, 0)
        .add(StatusFile::CHILD_LIST, children);
    return status_file_->save(batch);
}

// Returns 1 to start the step, 2 to ignore the order because this very dispatch is active or has
// ended here, -1 to reject it because another dispatch is active, and 0 if the files could not be
// written.
int StartdStep::accept_start_job_request() {
    StepHost& d = daemon();
    StarterTable& table = d.starterTableRef();
    int answer = 1;
    string dispatched = dispatch_time_text(dispatchTime());
    // Creating the file is the claim on the step: EXISTS means that an earlier order holds it, and
    // what follows only finds out whether it was the same order.
    int rc = status_file_->create();
    if (rc == StatusFile::EXISTS) {
        dprintfx(D_ALWAYS, "Step %s (dispatched at %s) is already active on this node.\n", id().data(),
                 dispatched.data());
        long long active_time = 0;
        bool known = false;
        // The table is asked first; the file helps when the step is on disk but not in the table.
        // The reference keeps the entry alive while its time is read.
        if (StepRef active = table.getEntryRef(id(), "accept_start_job_request")) {
            active_time = active->dispatchTime();
            known = true;
            dprintfx(D_ALWAYS, "Already active step %s was dispatched at %s.\n", id().data(),
                     dispatch_time_text(active_time).data());
        } else {
            dprintfx(D_ALWAYS,
                     "Unable to find already active step %s in starter table, attempting to reconstruct from "
                     "status "
                     "file.\n",
                     id().data());
            known = status_file_->restore(StatusFile::DISPATCH_TIME, active_time) == StatusFile::OK;
        }
        // Without a dispatch time the two orders cannot be told to be the same, so the new one is
        // rejected and not ignored.
        if (!known) {
            answer = -1;
        } else if (active_time == dispatchTime()) {
            dprintfx(
                D_ALWAYS,
                "Dispatch times for new request and already active step match, start order is ignored.\n");
            answer = 2;
        } else {
            dprintfx(D_ALWAYS,
                     "Dispatch times for new request and already active step DO NOT match, start order is "
                     "rejected.\n");
            answer = -1;
        }
        // The file is the active step's: this record no longer writes into it.
        status_->recorder(nullptr);
        status_file_.reset();
        return answer;
    }
    // The tests stop at the first failure, and the pending state is recorded after the step's data
    // is in the file.
    if (rc == StatusFile::ERROR || saveToFile() == 2 || status_->state(Status::STATE_PENDING) == 2) {
        // Logged before delete_files(), which drops status_file_ and with it the name shown here.
        dprintfx(D_ALWAYS, "JOB_START: Step %s: cannot write the status file %s: %s.\n", id().data(),
                 status_file_->fileName().data(), std::strerror(errno));
        delete_files();
        d.handleIOerror();
        return 0;
    }
    if (alreadyTerminated()) {
        dprintfx(D_ALWAYS,
                 "Step %s (dispatched at %s) has already terminated on this node, start order is ignored.\n",
                 id().data(), dispatched.data());
        delete_files();
        return 2;
    }
    // Files found here belong to an earlier dispatch of the same step id. They are removed so that
    // move_files() and alreadyTerminated() later deal with this run alone.
    d.terminatedSteps().delete_status_files(id());
    return answer;
}

// An unknown code gives an empty string, and doRejectJob() then uses its extra text alone. The
// text for 28 ends in a colon because the caller's text, the host, is put behind it.
string StartdStep::rejectReason(int code, const string& step_id) {
    switch (code) {
        case 1:
            return "Startd can't read Status File or reach the Starter.";
        case 2:
            return "Startd machine suspended, drained or flushed.";
        case 3:
            return "Startd unable to start Starter process.";
        case 4:
            return "Startd Class specified is not available.";
        case 5:
            return "Startd can't eval START expression or is false.";
        case 6:
            return "Startd has reached maximum Starters for this machine.";
        case 7:
            return "Job step killed prior to starting.";
        case 10:
            return "Startd could not load the adapter windows.";
        case 11:
            return "Startd could not unload the adapter windows.";
        case 12:
            return "Startd could not enable the adapter windows.";
        case 13:
            return "Startd could not disable the adapter windows.";
        case 14:
            return "Duplicate job key encountered.";
        case 15:
            return "Adapter usage specifed in job step specifies incorrect adapter characteristics.";
        case 16:
            return kz_format("The job step is a PVM job. Version %s of Keldane does not support PVM.",
                             NetProcess::releaseNumber());
        case 17:
            return kz_format(
                "The job step is an NQS job. Version %s of Keldane for Linux does not support NQS.",
                NetProcess::releaseNumber());
        case 25:
            return "All available CPUs on this machine are currently busy. Startd is unable to allocate "
                   "exclusive CPU "
                   "for this job step.";
        case 27:
            return "Startd could not allocate the adapter windows.";
        case 28:
            return "Startd could not send Network Table to the host:";
        case 29:
            return string("Startd could not build all Network Tables in time for the Step ") + step_id;
        default:
            return string();
    }
}

// Returns the starter's process id on success and a value below 1 on failure. A failure before the
// starter exists just returns; one after it also kills the starter, so a refused step leaves no
// process behind.
int StartdStep::start_job() {
    // A step checkpointed through its master has its master virtual address registered first.
    if (!startVirtualMaster()) {
        return -1;
    }
    // A ready prestarted starter takes the step when there is one; else a starter is launched for it.
    int pid = 0;
    // A prestarted starter already runs and is told of its step by the transaction queued further
    // down. A launched one gets the step id at its start and asks for the rest itself.
    StarterProcess* prestarted = daemon().starterTableRef().getAvailableStarterProcess();
    if (prestarted != nullptr) {
        dprintfx(D_ALWAYS, "Step %s: Got the Kelda_starter\n", id().data());
        pid = prestarted->assignJobStep(id());
    } else {
        auto* starter = new StarterProcess();
        starter->checkpointEnvironment(
            stepVars() != nullptr && stepVars()->checkpoint() != kCheckpointDisabled ? 1 : 0);
        dprintfx(D_ALWAYS, "Step %s: Got the Kelda_starter\n", id().data());
        // Known to the table before it can report: the starter's first request may come at once.
        pid = starter->exec_starter(id());
        // When the launch fails the object is still owned here and is deleted; after a success it
        // is left in place.
        if (pid < 1) {
            delete starter;
            return -1;
        }
    }
    starter_pid_ = pid;
    dprintfx(D_ALWAYS, "JOB_START: Step %s: Starting. Starter process id = %d\n", id().data(), pid);
    // The whole word is replaced and not one bit added, so no earlier flag, such as
    // RECOVERY_STARTER, carries over to this run.
    flags_word_ = STARTER_RUNS;
    if (StartdLinuxCpuAffinity* cpus = StepHost::bindingCpuAffinity()) {
        // The reservation becomes the starter's unit (or, when the binding fails, goes back).
        takeCpuReservation();
        cpus->setAffinity(id().data(), pid);
    }
    // Steps with checkpointing are not registered for process tracking. A failure to register does
    // not stop this step: it drains the node, so that no further steps start untracked.
    if (stepVars() == nullptr || stepVars()->checkpoint() == kCheckpointDisabled) {
        if (daemon().process_tracking_register_job(pid) != 0) {
            dprintfx(
                D_ALWAYS,
                "Process tracking failure occured for Step %s, rc=%d, errno=%d. \t\t\t\t\t\t\tStartd no "
                "longer "
                "able to track orphan processes as configured. \t\t\t\t\t\t\tAttempting to place Startd into "
                "drained state!\n",
                id().data(), -1, Startd::cfgErrno());
            daemon().drainStartd();
        }
    }
    dprintfx(D_STEP, "JOB_START: changing the job state to STARTD_JOB_PENDING.\n");
    change_state(STARTD_JOB_PENDING);
    dprintfx(D_STEP, "JOB_START: updating accounting event.\n");
    start_time_ = kz_time();
    usage_->update_event(1, "started", start_time_);
    dprintfx(D_STEP, "JOB_START: updating status file.\n");
    // From here on result carries the outcome: the process id while all is well, -1 if the process
    // id could not be saved, 0 if the start time could not. Both failures end in the same branch
    // below.
    int result = pid;
    if (status_file_->save(StatusFile::STARTER_PID, pid) != StatusFile::OK) {
        dprintfx(D_ALWAYS, "JOB_START: %s can't to write status file, errno = %d\n", id().data(), errno);
        result = -1;
    } else {
        dprintfx(D_STEP, "JOB_START: status file has been update successfully.\n");
        // The start time is written on the node that holds the master task; on other nodes this
        // test is skipped.
        if (masterTask() != nullptr && status_->startTime(start_time_) == 2) {
            dprintfx(D_ALWAYS, "JOB_START: %s can't to write status file, errno = %d\n", id().data(), errno);
            result = 0;
        }
    }
    // Sent only after the process id is in the status file, so the prestarted starter does not
    // begin a step whose starter a restarted daemon could not find.
    if (result > 0 && prestarted != nullptr) {
        dprintfx(D_STEP, "JOB_START: send JobStepOutboundTransaction to starter.\n");
        unixStreamQueue()->enQueue(new JobStepOutboundTransaction(this), StartdMachine::local());
    }
    if (result < 1) {
        dprintfx(D_ALWAYS, "JOB_START: job starting failed, so %s will be rejected.\n", id().data());
        kill_starter(SIGKILL);
        daemon().handleIOerror();
    }
    dprintfx(D_STEP, "JOB_START: done with rc=%d.\n", result);
    return result;
}

// The starter goes first, so it cannot bring the step further while it is being refused. A step
// refused before it had a starter has no process id and skips this.
void StartdStep::rejectJob(int code, const string& text) {
    if (starter_pid_ > 0) {
        kill_starter(SIGKILL);
    }
    doRejectJob(code, text);
    if (code >= 10 && code <= 13) {
        // A failure of the adapter windows: the network tables of every step go into the log.
        daemon().starterTableRef().displayNetworkTables();
    }
}

// Takes the status lock before the step lock, the same order as reaper(); the reverse order in
// either place could deadlock. The step lock covers the change of status and is released before
// processStatus(), which may take it again.
void StartdStep::doRejectJob(int code, const string& text) {
    static const char* fn = "void StartdStep::doRejectJob(int, const string&)";
    removeVirtualMaster();
    MutexLock status_guard(status_lock_);
    {
        NamedWriteLock lock(stepLock(), fn, kStepLock);
        // A step that has already ended keeps its final status and message; the reservation is
        // still given back and the status still processed.
        if (!isTerminated()) {
            status_->state(Status::STATE_REJECTED);
            string reason = rejectReason(code, id());
            // Reason and extra text are joined by a blank when both are there; otherwise the one
            // that exists stands alone. With both empty the log line ends in a full stop and no
            // message is set.
            if (text.length() > 0) {
                reason = reason.length() > 0 ? reason + " " + text : text;
            }
            dprintfx(D_ALWAYS, "Job step %s is being rejected", id().data());
            if (reason.length() > 0) {
                StartdMachine* m = StartdMachine::local();
                string message = (m != nullptr ? m->name() : KzConfig::local_host_name()) + ": " + reason;
                dprintfx(D_ALWAYS, " for the following reason:\n");
                dprintfx(D_ALWAYS, "%s\n", message.data());
                status_->setMessage(message, 2);
            } else {
                dprintfx(D_ALWAYS, ".\n");
            }
        }
    }
    // A step refused for want of CPUs reserved none; any other gives back what it reserved.
    if (code != 25 && takeCpuReservation()) {
        if (StartdLinuxCpuAffinity* cpus = StepHost::bindingCpuAffinity()) {
            cpus->releaseCpu(id().data());
        }
    }
    processStatus();
    if (!daemon().isShuttingDown()) {
        daemon().wakeContextTimer();
    }
}

// SIGKILL takes down the whole tree of processes; other signals go to the starter alone, which can
// then end its tasks itself. The starter_killed_ mark keeps takenOverAtStarterEnd() from replacing
// a starter the daemon meant to end.
void StartdStep::kill_starter(int signal) {
    if (starter_pid_ <= 0) {
        return;
    }
    dprintfx(D_ALWAYS, "kill_starter: Sending signal %d to starter %d.\n", signal, starter_pid_.load());
    if (signal == SIGKILL) {
        // A starter killed outright cannot end its step's processes itself.
        starter_killed_ = true;
        daemon().kill_starter_tree(starter_pid_);
        // A recovery starter's tasks are not its descendants.
        if ((flags_word_ & RECOVERY_STARTER) != 0) {
            kill_keepers();
        }
        return;
    }
    // The kill and vacate signals end the step: a starter that dies of one leaves no tasks to take over.
    if (signal == SIGINT || signal == SIGQUIT || signal == SIGTERM || signal == SIGTSTP ||
        signal == SIGUSR2) {
        starter_killed_ = true;
    }
    // Signalled as root so that it reaches the starter whatever user that runs as; the identity is
    // put back right after.
    setEuid(0);
    ::kill(starter_pid_, signal);
    unsetEuid();
}

// The name is built from the starter's process id at first use and then kept, so it must not be
// asked for before starter_pid_ is set.
string StartdStep::starterUnixPath() {
    if (starter_socket_path_.length() == 0) {
        starter_socket_path_ =
            StarterWire::socketPath(daemon().commDirectory(), starter_pid_, StarterWire::kStartdSocketSuffix);
    }
    return starter_socket_path_;
}

WorkerPool* StartdStep::starterWorkers() {
    // The starters' queues share a few threads: a restart pings every starter at once, and a thread made
    // for each ping was most of the time its step took beside the rebuild. The pool lives as long as the
    // daemon.
    static WorkerPool* pool = new WorkerPool("Starter queues", kStarterQueueWorkers);
    return pool;
}

// Made at first use, under a lock so that two callers cannot create two queues to one starter. The
// step keeps the reference; the caller gets a plain pointer that it must not release.
MachineQueue* StartdStep::unixStreamQueue() {
    std::lock_guard<std::mutex> lk(starter_queue_lock_);
    if (!starter_queue_) {
        string path = starterUnixPath();
        // A new queue comes with its creator's reference, which the holder takes over.
        starter_queue_ =
            Ref<MachineQueue>::adopt(new MachineStreamQueue(path.data()), "StartdStep::unixStreamQueue");
        starter_queue_->setDestinationDaemon(KIND_STARTER);
        // The starter's socket is root's alone, and the starter takes the kernel's word for its root peer:
        // the orders to it (a restart's ping to every starter at once above all) do not wait on munged.
        starter_queue_->setUnixPeerProof(true);
        starter_queue_->setWorkerPool(starterWorkers());
    }
    return starter_queue_.get();
}

// Ends the tasks that live on under their keepers after their starter, found through the records
// in the step's working place. Without a usable place there is nothing to look up.
void StartdStep::kill_keepers() {
    string dir = keepersPlace();
    if (dir.length() == 0) {
        return;
    }
    setEuid(0);
    int killed = keeper::killAll(std::string(dir.data(), dir.length()));
    unsetEuid();
    if (killed > 0) {
        dprintfx(D_ALWAYS, "Step %s: %d task(s) left by its starters killed with their keepers.\n",
                 id().data(), killed);
    }
}

// Holds if the starter died by a signal or its status is unknown (negative) while the step was
// live. A starter that exits by itself is not replaced, nor is a recovery starter, so a step gets
// one takeover and not an endless chain.
bool StartdStep::takenOverAtStarterEnd(int status) {
    return (status < 0 || WIFSIGNALED(status)) && !isTerminated() && (flags_word_ & RECOVERY_STARTER) == 0 &&
           !starter_killed_ && !daemon().isShuttingDown();
}

// Called with the wait status of the ended starter. Either a recovery starter takes the tasks
// over, or the step is given a final state if it lacks one and ended through step_dies().
void StartdStep::reaper(int status) {
    static const char* fn = "void StartdStep::reaper(int)";
    if (takenOverAtStarterEnd(status)) {
        // The starter ended before its step: the tasks run on under their keepers, and one recovery starter
        // takes them over.
        StepHost& d = daemon();
        d.starterTableRef().decrShutdownActiveCount();
        // The shared lock keeps a shutdown from beginning between the test and the new starter.
        // The test is repeated because a shutdown may have begun after takenOverAtStarterEnd()
        // looked.
        d.shutdownControl().lockShared(fn);
        if (!d.isShuttingDown()) {
            NamedWriteLock lock(stepLock(), fn, kStepLock);
            recover_starter();
        }
        d.shutdownControl().unlock(fn);
        return;
    }
    MutexLock status_guard(status_lock_);
    {
        NamedWriteLock lock(stepLock(), fn, kStepLock);
        // The final status arrived before the starter's end was noticed, so receive_status() has
        // already seen to it; going on would end the step twice.
        if (isTerminated()) {
            return;
        }
        // The starter ended without a final status: the step ends from what its status file holds.
        rusage64 ru{};
        if (status_file_ != nullptr && status_file_->restore(StatusFile::JOB_RUSAGE, ru) == StatusFile::OK) {
            job_rusage_.usage = ru;
        }
        // The saved numbers of the starter come first; without them the last usage collected by
        // the daemon stands in. set_best_usage() later weighs the result against the other
        // sources.
        if (status_file_ != nullptr &&
            status_file_->restore(StatusFile::STARTER_RUSAGE, ru) == StatusFile::OK) {
            starter_rusage_.usage = ru;
        } else {
            starter_rusage_.assign(usage_->starterUsage());
        }
        validateStatus();
        // handle_state_change() is not called on this path, so the starter slots are settled here.
        if (preempt_counted_) {
            preempt_counted_ = 0;
            daemon().starterTableRef().unpreemptEntry(this);
        }
    }
    // Outside the block above because step_dies() takes the step lock itself.
    step_dies();
}

// States 1 and 2 become rejected; 3, 4 and 18, in which the step had got further, become requeue
// so that it can run again. Other codes keep their state and message.
void StartdStep::validateStatus() {
    int code = status_->state();
    int next = code;
    if (code == 1 || code == 2) {
        next = Status::STATE_REJECTED;
    } else if (code == 3 || code == 4 || code == 18) {
        next = Status::STATE_REQUEUE;
    }
    if (next != code) {
        status_->state(next);
        status_->setMessage("Starter terminated abnormally without reporting status.", 2);
    }
}

// Handles a report once the starter's status is in status_. For a final one the usage is fixed and
// the local state changed before it is sent; a live one is sent first and applied to the local
// state afterwards.
void StartdStep::receive_status() {
    static const char* fn = "void StartdStep::receive_status()";
    if (isTerminated()) {
        {
            NamedWriteLock lock(stepLock(), fn, kStepLock);
            DispatchUsage* reported = status_->dispatchUsage();
            if (reported != nullptr) {
                float factor = daemon().machineSpeedFactor();
                // Scaled in place and before the copies are taken, so job_rusage_ and
                // starter_rusage_ hold numbers comparable with those of calc_job_usage(), which
                // are scaled by the same factor. A second pass over the same record would scale it
                // twice.
                cpuscaleRusage(&reported->starterUsage().usage, factor);
                cpuscaleRusage(&reported->jobUsage().usage, factor);
                job_rusage_.assign(reported->jobUsage());
                starter_rusage_.assign(reported->starterUsage());
            }
            dprintfx(
                D_STEP,
                "STARTD: cpu usage after scaling received from starter for %s\n starter stime = %lld.%06lld, "
                "utime = %lld.%06lld\n job stime = %lld.%06lld, utime = %lld.%06lld\n",
                id().data(), starter_rusage_.usage.ru_stime_sec, starter_rusage_.usage.ru_stime_usec,
                starter_rusage_.usage.ru_utime_sec, starter_rusage_.usage.ru_utime_usec,
                job_rusage_.usage.ru_stime_sec, job_rusage_.usage.ru_stime_usec,
                job_rusage_.usage.ru_utime_sec, job_rusage_.usage.ru_utime_usec);
            handle_state_change(status_->state());
        }
        step_dies();
        return;
    }
    // The step lock is taken after this call and not before, since processStatus() may need it for
    // reading the usage.
    dprintfx(D_STEP, "receive_status: process status\n");
    processStatus();
    NamedWriteLock lock(stepLock(), fn, kStepLock);
    handle_state_change(status_->state());
}

// Picks the way for the current status: dropped, held back for the network tables, up the tree, or
// straight to the job manager. Must be called without the step lock, which processStatusAlways()
// takes when a step has ended.
void StartdStep::processStatus() {
    if (status_ == nullptr) {
        return;
    }
    // The status carries the node's SMT state as it is now (2 where SMT cannot be switched).
    StartdMachine* m = StartdMachine::local();
    status_->smtState(m != nullptr ? m->get_smt_state() : 2);
    // A change from running back to starting is no progress for the job manager, so it is not
    // sent.
    if (status_->prevState() == Status::STATE_RUNNING && status_->state() == Status::STATE_STARTING) {
        dprintfx(D_ALWAYS,
                 "JOB_STATUS: Job %s had status->old_state = RUNNING so not sending to schedd at %s.\n",
                 id().data(), scheddHost().data());
        return;
    }
    // Under a tree a node's start status waits for the step's network tables there: the job manager starts
    // a parallel step's tasks once every machine has reported its start.
    if (status_->state() == Status::STATE_STARTING && underTree() && areNetworkTablesLoaded() == 0) {
        processReadyStatus(1);
        return;
    }
    // A step of a tree: the statuses the cycle waits for, and those the job manager asked for, go up the tree
    // with the node's usage when final; every other status goes straight to the job manager.
    if (isTreeStep()) {
        bool up = false;
        {
            TreeLock lock(*this);
            int code = status_->state();
            bool rebuilt = (flags_word_ & REBUILT_TERMINATED) != 0;
            bool in_hic = (flags_word_ & IN_HIC_TABLE) != 0;
            bool terminated = isTerminated() != 0;
            // Up the tree go a status that was asked for, the first one after pending, running,
            // the awaited state, the statuses of a step in the hierarchical table, and a final one
            // while a state is awaited. A step rebuilt as terminated does not count as just
            // leaving pending.
            up = status_requested_ == 1 || (status_->prevState() == Status::STATE_PENDING && !rebuilt) ||
                 code == Status::STATE_RUNNING || in_hic || code == awaited_state_ ||
                 (terminated && (awaited_state_ != kNoState || hierarchical_state_ != kNoState));
            if (up) {
                dprintfx(D_HIERARCHICAL, "The Status::STATE_%s is sent using Hierarchical Communication.\n",
                         status_->stateName());
                // The usage is merged before the status, so it is there when the status goes up.
                if ((terminated && !rebuilt) || in_hic) {
                    updateHierarchicalAcct(*status_);
                }
                updateHierarchicalStatus(*status_);
            }
        }
        // Done after the tree lock is released at the end of the block above.
        if (up) {
            processStatusFinal();
            return;
        }
    }
    processStatusAlways();
}

// With 1 it asks whether the ready status may go and holds it back if not; with another value it
// reports that the tables are loaded and sends the status if one was held.
void StartdStep::processReadyStatus(int value) {
    if (value == 1) {
        // Asked again because the tables may have been loaded since processStatus() looked; the
        // repeated call then passes its gate and does not come back here.
        if (areNetworkTablesLoaded() == 1) {
            processStatus();
            return;
        }
        dprintfx(D_STEP, "NTBL: The ready status of step %s waits for its network tables.\n", id().data());
        ready_status_pending_ = 1;
        return;
    }
    if (ready_status_pending_ == 1) {
        dprintfx(D_STEP, "NTBL: The network tables of step %s are loaded: its ready status goes on.\n",
                 id().data());
        processStatus();
    }
}

// Queues the status for the job manager, after the final usage if the step has ended, and takes an
// ended step out of the starter table. If the job manager's machine cannot be found it returns
// early and the step stays in the table.
void StartdStep::processStatusAlways() {
    dprintfx(D_ALWAYS, "JOB_STATUS: Job %s Status = %s\n", id().data(), status_->stateName());
    string host = scheddHost();
    Ref<Machine> schedd = Ref<Machine>::adopt(Machine::get_machine(host.data()), "processStatusAlways");
    // The cast gives null for a missing machine as well as for one of another kind, so one test
    // covers both.
    auto* km = dynamic_cast<KzMachine*>(schedd.get());
    if (km == nullptr) {
        dprintfx(D_ALWAYS, "QUEUED_STATUS: Job %s unable locate schedd on %s.\n", id().data(), host.data());
        return;
    }
    dprintfx(D_ALWAYS, "QUEUED_STATUS: Step %s queueing status to schedd at %s\n", id().data(), host.data());
    // A copy is queued because status_ can change while the transaction waits.
    auto* copy = new Status();
    copy->update(*status_);
    // The daemon already counts the step as running, so a late starting report goes out as running
    // and the step does not appear to move backwards.
    if (copy->state() == Status::STATE_STARTING && local_state_ == STARTD_JOB_RUNNING) {
        copy->state(Status::STATE_RUNNING);
    }
    // A step rebuilt from the terminated directory is left in the starter table, and its
    // transaction is told so through stepRemoved().
    bool remove = isTerminated() != 0 && (flags_word_ & REBUILT_TERMINATED) == 0;
    // The final usage goes first, on the same queue: the job manager has it when the final status ends the
    // step there (a step rebuilt from the terminated directory sent it before, unless its job manager
    // changed).
    if (isTerminated() != 0 && usage_ &&
        ((flags_word_ & REBUILT_TERMINATED) == 0 || (flags_word_ & SCHEDD_REPLACED) != 0)) {
        Status* report = nullptr;
        {
            // The usage pass of the limit timer changes the usage under the step lock.
            NamedReadLock lock(stepLock(), "void StartdStep::processStatusAlways()", kStepLock);
            report = AcctUpdateCommand::report(*status_, *usage_);
        }
        auto* acct = new AcctUpdateCommand(id(), report);
        // Takes the same lane as the status below; on different lanes the status could overtake
        // the usage.
        km->queues().queueSchedd(acct, scheddLane());
    }
    auto* t = new SendStatusOutboundTransaction(id(), dispatchTime(), copy);
    t->stepRemoved(remove ? 1 : 0);
    t->source_kind = KIND_STARTD;
    t->destination_kind = KIND_SCHEDD;
    // Queued before the step is finished (its directory cleaned, its files moved): the job manager hears of
    // the end without waiting for the clean-up. The transaction retries while the step's files are kept.
    // A live status still waiting in the queue is not sent once a newer live status of the same serial step
    // follows it: the job manager syncs every status it takes, so under a backlog each one sent costs the
    // node's whole step rate (RUNNING alone takes a step from Pending on, as STARTING then RUNNING would).
    // A parallel step's STARTING is always sent: the job manager starts its tasks on it. The last live status
    // before the final one is always sent.
    Ref<OutboundTransAction> superseded;
    // Example for a serial step: STARTING waits in the queue when RUNNING comes. STARTING moves
    // into superseded, RUNNING is queued, then STARTING is purged, so a live status is waiting all
    // the while.
    if (isTerminated() == 0) {
        if (jobType() != PARALLEL_JOB && jobType() != PVM_JOB) {
            superseded = std::move(queued_live_status_);
        }
        queued_live_status_.reset(t, "StartdStep::processStatusAlways");
    } else {
        // Lets go of the reference without purging, so the last live status still goes out ahead
        // of the final one.
        queued_live_status_.reset();
    }
    km->queues().queueSchedd(t, scheddLane());
    if (superseded) {
        superseded->purge();
        superseded.reset();
    }
    if ((flags_word_ & IN_HIC_TABLE) != 0) {
        daemon().starterTableRef().removeHicEntry(this);
    }
    if (remove) {
        daemon().starterTableRef().removeEntry(this);
    }
    processStatusFinal();
}

// The usage is settled first, since the last event is entered into that same record and
// processStatus() sends it. The lock ends with the block because processStatusAlways() takes it
// again.
void StartdStep::step_dies() {
    static const char* fn = "void StartdStep::step_dies()";
    {
        NamedWriteLock lock(stepLock(), fn, kStepLock);
        set_best_usage();
        last_acct_event();
    }
    processStatus();
}

// Enters the step's end into its usage under a word for the final state. Requeue is entered as
// "vacated"; a state without a word here is entered as its number.
void StartdStep::last_acct_event() {
    if (!usage_ || status_ == nullptr) {
        return;
    }
    dprintfx(D_STEP, "LAST_EVENT: Job %s Process %d Status = %s\n", id().data(), starter_pid_.load(),
             status_->stateName());
    string name;
    switch (static_cast<int>(status_->state())) {
        case Status::STATE_COMPLETED:
            name = "completed";
            break;
        case Status::STATE_REJECTED:
            name = "rejected";
            break;
        case Status::STATE_REMOVED:
            name = "removed";
            break;
        case Status::STATE_REQUEUE:
            name = "vacated";
            break;
        default:
            name = ::to_string(static_cast<long long>(status_->state()));
            break;
    }
    usage_->update_event(1, name, kz_time());
}

// Sends interim usage of a live step; for an ended one processStatusAlways() sends the final
// numbers, and an interim report must not follow them.
void StartdStep::send_acct_totals() {
    if (isTerminated() || !usage_ || status_ == nullptr) {
        return;
    }
    // Saved even if the job manager cannot be reached below, so the totals on disk do not depend
    // on the sending.
    if (usage_file_ != nullptr) {
        usage_file_->save(*usage_);
    }
    if (isTreeStep()) {
        TreeLock lock(*this);
        updateHierarchicalAcct(*status_);
        return;
    }
    string host = scheddHost();
    Ref<Machine> schedd = Ref<Machine>::adopt(Machine::get_machine(host.data()), "send_acct_totals");
    auto* km = dynamic_cast<KzMachine*>(schedd.get());
    if (km == nullptr) {
        dprintfx(D_ALWAYS, "ACCT_UPDATE: Job %s unable to queue status file to %s.\n", id().data(),
                 host.data());
        return;
    }
    km->queues().queueSchedd(new AcctUpdateCommand(id(), AcctUpdateCommand::report(*status_, *usage_)),
                             scheddLane());
}

// Empty for a step with checkpointing, which tells cleanup_dir() to leave the contents of its
// working place alone. keepersPlace() names the same path without that exception.
string StartdStep::stepDirectory() const {
    if (stepVars() != nullptr && stepVars()->checkpoint() != kCheckpointDisabled) {
        return string();
    }
    return daemon().executeDirectory() + "/" + id();
}

// An empty result means there is no usable place, and the callers then skip their work. The id is
// checked first because it becomes part of a path used as root.
string StartdStep::keepersPlace() const {
    string execute = daemon().executeDirectory();
    if (execute.length() == 0 || !StatusFile::validStepId(id())) {
        return string();
    }
    return execute + "/" + id();
}

// The files move last: until the directory is clean the status file stays in the execute
// directory, where a new order for the same step finds it and does not start in a half-cleaned
// place.
void StartdStep::finish() {
    endCkptTimers();
    removeVirtualMaster();
    cleanup_dir(-1);
    move_files();
}

// A negative uid, as finish() passes, means the owner of the directory. The node's SMT state is
// put back first, whether or not there is a directory to remove.
void StartdStep::cleanup_dir(int uid) {
    restoreSmt();
    string dir = stepDirectory();
    string place = keepersPlace();
    if (place.length() > 0) {
        // The keepers' records are root's (the tree's owner, whose the rest is, may not remove them).
        setEuid(0);
        keeper::removeDirectory(std::string(place.data(), place.length()));
        // A step that names no directory keeps what its starter left in its working place, but the place
        // itself goes when nothing is left in it.
        if (dir.length() == 0) {
            ::rmdir(place.data());
        }
        unsetEuid();
    }
    // The id is checked here too, because stepDirectory() joins it to the path without a check.
    if (dir.length() > 0 && StatusFile::validStepId(id())) {
        Startd::cleanup_dir(dir, uid);
    }
    if (starter_pid_ > 0) {
        daemon().clean_starter_log(starter_pid_);
    }
}

// Hands the records of an ended step to the terminated directory, where alreadyTerminated() looks
// for them. Each file object is dropped afterwards, so a second call finds nothing to move.
void StartdStep::move_files() {
    const string& terminated = daemon().terminatedSteps().directory();
    if (usage_file_ != nullptr && usage_ != nullptr) {
        // The last totals are written before the rename, so the moved file holds them.
        usage_file_->save(*usage_);
    }
    if (status_file_ != nullptr) {
        // The recorder is cleared before the file object goes, or the status record would be left
        // with a pointer to a deleted object.
        if (status_->recorder() == status_file_.get()) {
            status_->recorder(nullptr);
        }
        if (status_file_->fileExists()) {
            string to = StatusFile::fileName(terminated, id());
            // A rename works within one file system only, so both directories have to share one.
            // On failure the file stays where it was and the error is logged.
            if (::rename(status_file_->fileName().data(), to.data()) != 0) {
                dprintfx(D_ALWAYS, "Unable to rename %s to %s, errno = %d.\n",
                         status_file_->fileName().data(), to.data(), errno);
            }
        }
        status_file_.reset();
    }
    if (usage_file_ != nullptr) {
        if (usage_file_->fileExists()) {
            string to = UsageFile::fileName(terminated, id());
            if (::rename(usage_file_->fileName().data(), to.data()) != 0) {
                dprintfx(D_ALWAYS, "Unable to rename %s to %s, errno = %d.\n", usage_file_->fileName().data(),
                         to.data(), errno);
            }
        }
        usage_file_.reset();
    }
}

// For a step that is not taken: its files are removed and not kept as a record of a run. As in
// move_files(), the recorder is cleared before its file object goes.
void StartdStep::delete_files() {
    if (status_file_ != nullptr) {
        if (status_ != nullptr && status_->recorder() == status_file_.get()) {
            status_->recorder(nullptr);
        }
        status_file_->remove();
        status_file_.reset();
    }
    if (usage_file_ != nullptr) {
        usage_file_->remove();
        usage_file_.reset();
    }
}

// The same step id may be dispatched again after a requeue, so the dispatch time has to match too.
// A record with another time, or one that cannot be read, does not block the start.
int StartdStep::alreadyTerminated() {
    StatusFile old(daemon().terminatedSteps().directory(), id());
    if (!old.fileExists()) {
        return 0;
    }
    long long when = 0;
    return old.restore(StatusFile::DISPATCH_TIME, when) == StatusFile::OK && when == dispatchTime() ? 1 : 0;
}

// Takes the usage from a process table the caller has already read, starting at the starter's
// process id. Without a starter, or once the usage is frozen, the numbers held so far stay
// untouched.
void StartdStep::calc_job_usage(int event, const char* event_name, const ProcessTable& table) {
    if ((flags_word_ & USAGE_FROZEN) != 0 || starter_pid_ <= 0) {
        return;
    }
    dprintfx(D_STEP, "STARTD: collecting job usage for %s\n", id().data());
    Rusage starter;
    Rusage job;
    table.collect_job_usage(starter_pid_, daemon().machineSpeedFactor(), starter.usage, job.usage);
    dprintfx(D_STEP,
             "STARTD: cpu usage after scaling for %s (PID=%d)\n starter stime = %lld.%06lld, utime = "
             "%lld.%06lld\n "
             "job stime = %lld.%06lld, utime = %lld.%06lld\n",
             id().data(), starter_pid_.load(), starter.usage.ru_stime_sec, starter.usage.ru_stime_usec,
             starter.usage.ru_utime_sec, starter.usage.ru_utime_usec, job.usage.ru_stime_sec,
             job.usage.ru_stime_usec, job.usage.ru_utime_sec, job.usage.ru_utime_usec);
    usage_->update_usage(event, event_name, &starter, &job);
}

namespace {

// Microseconds count only when the seconds are equal: 6.100000 is larger than 5.900000 although
// its fraction is smaller. Both fractions have to be below one second for this to hold.
bool user_time_larger(const rusage64& a, const rusage64& b) {
    return a.ru_utime_sec > b.ru_utime_sec ||
           (a.ru_utime_sec == b.ru_utime_sec && a.ru_utime_usec > b.ru_utime_usec);
}

}  // namespace

// Keeps a copy of the current usage, which set_best_usage() compares with the numbers at the
// step's end. A later call overwrites the earlier copy.
void StartdStep::save_usage() {
    if (!saved_usage_) {
        saved_usage_.reset(new DispatchUsage(), "StartdStep::save_usage");
    }
    saved_usage_->starterUsage().assign(usage_->starterUsage());
    saved_usage_->jobUsage().assign(usage_->jobUsage());
}

// Processes that have gone drop out of later counts, so the source with the largest job user time
// wins. With 40 seconds in usage_, 55 saved and 50 reported, the saved 55 replaces 40 and then
// stands against 50; a tie keeps what is there.
void StartdStep::set_best_usage() {
    if (!usage_) {
        return;
    }
    if (saved_usage_ && user_time_larger(saved_usage_->jobUsage().usage, usage_->jobUsage().usage)) {
        usage_->jobUsage().assign(saved_usage_->jobUsage());
        usage_->starterUsage().assign(saved_usage_->starterUsage());
    }
    if (user_time_larger(job_rusage_.usage, usage_->jobUsage().usage)) {
        usage_->jobUsage().assign(job_rusage_);
        // The starter's numbers come from the same source as the job's, so the pair stays
        // consistent even if the starter's own time was larger elsewhere.
        usage_->starterUsage().assign(starter_rusage_);
    }
}

// Returns 0 when the directory is gone, also if it was gone before, and -1 if something is left or
// could not be examined.
int Startd::cleanup_dir(const string& path, int uid) {
    dprintfx(D_ALWAYS, "Cleanup_dir: Job %s Removing directory.\n", path.data());
    // The descriptor stays open throughout, so the owner is read from and the contents removed in
    // the same directory, even if the name comes to mean another one meanwhile. O_NOFOLLOW refuses
    // a link in the last part of the path.
    int top = ::open(path.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (top < 0) {
        return errno == ENOENT ? 0 : -1;
    }
    struct stat st {};
    if (::fstat(top, &st) != 0) {
        dprintfx(D_ALWAYS, "CLEANUP_DIR: Cannot stat %s. errno = %d.  Directory may not be removable\n",
                 path.data(), errno);
        ::close(top);
        return -1;
    }
    uid_t owner = uid < 0 ? st.st_uid : static_cast<uid_t>(uid);
    // The contents go as their owner, without following a link out of the tree; the directory itself,
    // an entry of the daemon's execute directory, goes as root.
    int rc = 0;
    // If the identity cannot be changed the contents are not touched: they must not be removed
    // with the daemon's own rights.
    if (setEuid(owner) != 0) {
        rc = -1;
    } else {
        // The stream gets a duplicate because closedir() closes its descriptor, while top is
        // closed separately below.
        DIR* d = ::fdopendir(::dup(top));
        if (d == nullptr) {
            rc = -1;
        } else {
            while (struct dirent* e = ::readdir(d)) {
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 &&
                    remove_tree_at(::dirfd(d), e->d_name) != 0) {
                    rc = -1;
                }
            }
            ::closedir(d);
        }
        unsetEuid();
    }
    ::close(top);
    // Tried only if all the contents went; rmdir() would fail on a directory that still holds
    // something.
    if (rc == 0 && ::rmdir(path.data()) != 0 && errno != ENOENT) {
        rc = -1;
    }
    if (rc != 0) {
        dprintfx(D_ALWAYS, "Job %s Cannot remove directory\n", path.data());
    }
    return rc;
}

// Removes what an earlier run of the step left in the terminated directory. An empty file name
// means there is no path to remove; a missing file is the normal case of a first run and is not
// logged as an error.
void TerminatedSteps::delete_status_files(const string& step_id) {
    string status = StatusFile::fileName(directory_, step_id);
    string usage = UsageFile::fileName(directory_, step_id);
    if (status.length() == 0) {
        return;
    }
    dprintfx(D_STEP, "Removing status files:\n%s\n%s\n", status.data(), usage.data());
    if (::unlink(status.data()) != 0 && errno != ENOENT) {
        dprintfx(D_ALWAYS, "%1$s: 8394-605 Cannot remove status file, %2$s, errno = %3$d [%4$s].\n",
                 dprintf_command(), status.data(), errno, std::strerror(errno));
    }
    if (::unlink(usage.data()) != 0 && errno != ENOENT) {
        dprintfx(D_ALWAYS, "%1$s: 8394-608 Cannot remove usage file, %2$s, errno = %3$d [%4$s].\n",
                 dprintf_command(), usage.data(), errno, std::strerror(errno));
    }
}
