// StepRun: the road of one step through its starter, on the starter's step thread (Starter.h gives the
// order). It holds the job, the step and this node's Status of the step, the tasks while they run, and
// what a signal or an order from the execution daemon asked of them.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <csignal>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/Status.h"
#include "kzrapi/thread/Event.h"
#include "peers/starter/OwnerTask.h"
#include "peers/starter/RemoteTasks.h"

class Job;
class Step;
class Starter;

class StepRun {
public:
    // Seconds between SIGTERM and SIGKILL when the tasks are ended.
    static constexpr int kGraceSeconds = 5;
    // How often, and how far apart, the step's job is asked for again when the execution daemon cannot be
    // reached (it may be starting up): about a minute in all.
    static constexpr int kFetchTries = 120;
    static constexpr int kFetchWaitMs = 500;

    explicit StepRun(Starter& starter);
    ~StepRun();

    // The whole road; answers the program's exit code.
    int main();

    // The job pushed by JobStep (128) to a prestarted starter: false when one is there already.
    bool takeJob(Job* job);
    // InitiateExec (64).
    void initiate();
    // The step's job once the starter has it (null before): SendJob (88) hands it back to a restarted
    // execution daemon.
    Ref<Job> job();
    // What a signal asks: Status::STATE_REMOVED (kill), STATE_VACATED (end with a grace period), or 0 with
    // signal SIGSTOP / SIGCONT to pass on. The tasks' process groups get the signal at once.
    void endTasks(int final_state);
    void signalTasks(int signal);
    // The execution daemon says a limit of the step was reached (JobLimit, 78; types of
    // startd/limits/StepLimits.h): a hard CPU or wall-clock limit kills the tasks (the step is removed, with
    // the reason), a soft one sends them SIGXCPU once, a checkpoint time limit is only logged.
    void limitReached(int type, int resource, long long hard, long long soft);
    // The execution daemon's orders on the running step. SignalJob (219): order 219 sends the signal to the
    // tasks; order 53 (kill) and 56 (vacate) send it and end the tasks (SIGKILL after the grace period),
    // the step removed or vacated. CompleteJob (89): the tasks are ended and the step completes. Preempt
    // (95) stops the tasks and reports the step preempted; Unpreempt (96) continues them and reports it
    // running again (the reports go out from the step's thread).
    void signalOrder(int signal, int order);
    // A checkpoint order (CkptOrder, 94, kinds of CkptParms). The step's program takes its own checkpoints:
    // each task of a checkpointable step is told its checkpoint file (kCkptFileVariable) and whether it
    // restarts from it (kCkptRestartVariable: 1 once a checkpoint of the step exists, or with
    // restart_from_ckpt). The order reaches the tasks (each task's own process) as kCheckpointSignal. The
    // starter tells the execution daemon the checkpoint started (93, event 1) and, once every task has
    // rewritten its file since the signal, that it ended (event 3, result 0); a task that ends first or a
    // checkpoint that outlasts its hard time limit (kCkptUnlimitedBound seconds without one) ends it with
    // result 1. A checkpoint and flush (kind 5) ends with event 2 and vacates the tasks. A task that does not
    // catch the signal would die of it: then nothing is signalled and the start fails (event 4) with the
    // reason, as it does when the tasks do not run. An abort (kind 6) has nothing to stop once the signal is
    // delivered and is only logged. One checkpoint at a time: an order during one is logged and ignored.
    static constexpr int kCheckpointSignal = SIGUSR2;
    static constexpr const char* kCkptFileVariable = "KELDA_CKPT_FILE";
    static constexpr const char* kCkptRestartVariable = "KELDA_CKPT_RESTART";
    static constexpr long long kCkptUnlimitedBound = 3600;
    void checkpoint(int kind);
    // SendMasterPort (163): the MPICH master task's host and port go to the tasks' master file.
    void masterPort(int port, const std::string& host);
    // Runs checkpoint(kind) on a thread of its own (an order's connection, or the signal thread, is not
    // held while the tasks write their files); waitCheckpoints() waits, at most timeout_ms, until every
    // such thread has ended (before the starter exits).
    void startCheckpoint(int kind);
    void waitCheckpoints(int timeout_ms);
    // The step's tasks have checkpoint files (the step checkpoints).
    bool checkpointable();
    void complete();
    void preempt(bool stop);

    // The step's task manager on a connection handed over by the execution daemon (the transaction code
    // it came with): once the tasks of this node run it writes "tasks <count> <pid>...", then
    // "exit <pid> <wait status>" as each ends and "end" when all have (only "end" when they never started),
    // one line each; then it closes the connection. Runs on a thread of its own. On a connection of
    // SpawnParallelTaskManager (130) the starter of the step's first machine orders this machine's tasks
    // first (RemoteTasks.h): they start on its order, and are killed when it ends the step (its stop
    // record) or when it is gone and no recovery starter of the first machine orders them again within
    // the starter's parallel recovery window (Starter::parallelRecoveryWindow; a second order of 130 then
    // takes the tasks over, the lines told again from the start).
    void serveConnection(int fd, int code);
    // How long a machine's starter waits for the first machine's order once it has taken the connection.
    static constexpr int kOrderWaitMs = 30000;
    // A task spawned into the running step (SpawnMpichParallelTaskCmd, 167, from the spawners of
    // kzrapi/api/MpichSpawn.h): the starter answers 1 (-9 when the step has ended), reads the command and the
    // stdio flag, answers 0 (-7 when this machine has started as many spawned tasks as the step has tasks
    // here), waits for the spawner's 1 and runs the command as the step's owner, in its initial directory and
    // environment, with its output and error (with the flag, its input too) on the connection, until it
    // ends; a spawned task is killed with the step's tasks. Runs on the connection's thread.
    void serveSpawn(int fd);

    // The directory the step's files go to, <execute>/<step id>; empty when the id is not a plain name.
    static std::string stepDirectory(const std::string& execute, const std::string& step_id);

private:
    // Finds the step and this node's Status in the job. A prestarted starter's step is the one whose status
    // file names this starter (the execution daemon records the starter before it pushes the job, and the
    // job may hold the other steps of the job too).
    bool locateStep(std::string& why);
    bool startedBy(const std::string& step_id, int pid) const;
    // Reports the state (with the message at level 2 when it is not empty); a final state is retried
    // until the execution daemon takes it or the starter is told to stop.
    bool report(int state, const std::string& message = std::string());
    // Fetches the executable and plans the tasks. False with the reason.
    bool prepare(std::vector<TaskPlan>& plans, std::string& why);
    // Starts every task; false (the started ones are ended) with the reason.
    bool startTasks(std::vector<TaskPlan>& plans, std::string& why);
    // Waits for every task, here and on the step's other machines when this is the step's first machine;
    // the wait status that stands for the step. The wall-clock limits are the execution daemon's: it times
    // them (and lengthens them on the job manager's order) and says when one is reached (JobLimit).
    int waitTasks();
    // One pass of the wait: pending reports, the grace period of ending tasks, the other machines' tasks.
    void waitPass();
    // The step's first machine's order to start this machine's tasks (130): false when it is refused or
    // never comes.
    bool takeOrderToStart(int fd);
    // On the driver's connection fd (of order number drive) once its peer is gone: true when a new order
    // took the tasks over meanwhile, false when the first machine ended the step (its stop record) or no
    // new order came within the parallel recovery window.
    bool awaitNewDriver(int fd, int drive);
    // Waits for the tasks of the step's other machines and joins their outcome to result (the wait status
    // that stands for this machine's tasks): the status that stands for the step. A machine whose tasks
    // did not run to their end has the step removed with the reason.
    int joinRemoteTasks(int result);
    // Ends the step here with the reason as its message (the tasks are killed).
    void abandon(const std::string& why);
    // Kills the tasks' process groups with the signal.
    void killGroups(int signal);
    // Once the tasks have ended: kills every process they left (every descendant of the starter, which is
    // their subreaper) until none is left, at most kLeftoverRounds times.
    void endLeftovers();
    static constexpr int kLeftoverRounds = 500;
    // The wait's passes (500 ms each) between two collections of the orphans while the tasks run.
    static constexpr int kCollectEveryPasses = 10;
    int passes_ = 0;
    // Collects the orphans that ended as the starter's children (never a task: its own wait collects it).
    void collectOrphans();
    // A prestarted starter's wait for its step: it sleeps on the wake pipe (a byte comes when the job is
    // handed over or the starter is told to end) and on the execution daemon's pidfd (readable when the
    // daemon is gone). False when the daemon is gone before the step came.
    bool waitForStep();
    // The master task of an MPICH step announced its port: MpichReady (164) to the job manager, once.
    void mpichPoll();
    void wake();
    // A recovery starter's road (-r): the tasks of the step's starter that is gone are found through their
    // keepers' records (peers/proctrk/TaskKeeper.h) and watched (pidfds) until each has ended; the daemon's
    // orders reach them as they reach a starter's own tasks; the end is reported once, with the exit status
    // the keepers wrote. Tasks gone without a written status end the step in state 15 with kTasksLost.
    int takeOver();
    static constexpr const char* kTasksLost =
        "The starter of the step ended; its tasks could not be taken over.";
    // At the step's end, before the end of its tasks is reported: the windows of the step that its switch
    // adapters mark failed (their state files in the spool directory) go to the execution daemon, one
    // SwitchTableFailureCmd (92) per adapter.
    void reportFailedWindows();
    // Removes what the starter made in the execute directory.
    void cleanUp();
    void fillUsage();

    Starter& starter_;
    Ref<Job> job_;
    Step* step_ = nullptr;
    Status* status_ = nullptr;
    Event job_ready_;
    Event initiated_;
    // The wake pipe of waitForStep (read end, write end; -1 when it could not be made).
    int wake_[2] = {-1, -1};
    std::mutex lock_;
    std::vector<std::unique_ptr<OwnerTask>> tasks_;
    std::vector<pid_t> groups_;
    // The tasks' progress, for the task manager's connections (under lock_).
    std::condition_variable tasks_changed_;
    bool tasks_running_ = false;
    bool tasks_over_ = false;
    std::vector<std::pair<pid_t, int>> ended_;
    std::atomic<int> final_state_{0};
    long long ending_since_ = 0;
    bool term_sent_ = false;
    std::string step_dir_;
    bool made_step_dir_ = false;
    std::string fetched_;
    // The usage of the tasks a recovery starter took over (from their keepers' records), in microseconds.
    long long adopted_utime_us_ = 0;
    long long adopted_stime_us_ = 0;
    long long adopted_maxrss_ = 0;
    uid_t owner_uid_ = 0;
    gid_t owner_gid_ = 0;
    bool soft_signalled_ = false;
    // A state the step's thread is to report (preempted or running again), 0 when none.
    std::atomic<int> pending_report_{0};
    // The step's other machines when this is the first machine of a parallel step of several (their tasks
    // start from here), and their tasks once ordered.
    std::vector<std::string> other_hosts_;
    RemoteTasks remote_;
    // The first machine's order to start arrived (130; under lock_); its starter is gone without ending
    // the step and a new order is awaited; the orders taken so far (a new one ends the old connection).
    bool driven_ = false;
    bool driver_lost_ = false;
    int drives_ = 0;
    // The task pids a recovery starter took over from their keepers' records (under lock_).
    std::vector<pid_t> adopted_;
    // What a spawned task runs with (the step's task, set once the tasks run), the step's task count on this
    // machine and the tasks spawned so far (under lock_).
    TaskPlan spawn_plan_;
    // The tasks' checkpoint files (empty for a step that does not checkpoint) and the step's hard
    // checkpoint time limit (under lock_); whether a checkpoint is under way.
    std::vector<std::string> ckpt_files_;
    long long ckpt_limit_ = -1;
    std::atomic<bool> ckpt_running_{false};
    std::atomic<int> ckpt_threads_{0};
    int node_tasks_ = 1;
    int spawned_ = 0;
    // An MPICH step: the master task's port file (on the first machine only; the starter sends its port once,
    // MpichReady 164) and the file that receives the master's host and port (SendMasterPort 163).
    bool mpich_ = false;
    bool mpich_master_ = false;
    bool mpich_port_sent_ = false;
    std::string mpich_port_file_;
    std::string mpich_master_file_;
};
