// KwDaemon: Kelda_schedd, the job manager. One object per process (KwDaemon::theKwDaemon), the job
// manager's subclass of the daemon frame. It owns the job and step trees with their lock, the step
// counters, the queue files, the timers, the job keys and the central-manager stream queue.
//
// Lock order (declared below as kScheddLockOrder, checked in debug and sanitizer builds):
// globalScheddTreeLock is released before a step's or a job's own lock is taken; under a step's write lock
// count_lock, a job's completed-step lock, the step's active-transactions lock and a machine's step-queue
// lock may be taken, never the other way round. The configuration lock is held shared by running
// transactions; SIGHUP, the notices from the master, drain/resume/flush and the shutdown take it for writing.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "kzrapi/base/BTree.h"
#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/net/ListenInfo.h"
#include "kzrapi/thread/Semaphore.h"
#include "lib/UiList.h"
#include "schedd/JobKeys.h"
#include "schedd/LocalQueries.h"
#include "schedd/ScheddRegistrations.h"
#include "schedd/ScheddTimers.h"

class CMStreamQueue;
class FileDesc;
class NetRecordStream;
class CommandTable;
class Job;
class JobQueue;
class KwJob;
class KwStep;
class KzError;
class KzMachine;
class Machine;
class ScheddJob;
class ScheddStep;
class Step;

// The job manager's lock order, outermost first, around the framework's classes ("Configuration", "Step",
// "Job"). The locks of the second order are leaves under a step's lock; the tree lock and they are not
// ordered among themselves.
inline const LockOrder kScheddLockOrder("the job manager",
                                        {{"Configuration"}, {"Step", "Job"}, {"globalScheddTreeLock"}});
inline const LockOrder kScheddStepLockOrder(
    "the job manager", {{"Step"}, {"count_lock", "completedSteps", "activeTransactions", "stepQueue"}});

class KwDaemon : public KzNetProcess {
public:
    // Drain states.
    enum DrainState { DRAIN_NONE = 0, DRAINED = 1, DRAINING = 2, FLUSHED = 3, FLUSHING = 4 };
    // The step counters, in their order.
    enum Counter {
        C_RUNNING,
        C_STARTING,
        C_PENDING,
        C_IDLE,
        C_UNEXPANDED,
        C_HELD,
        C_REMOVED,
        C_REMOVE_PENDING,
        C_COMPLETED,
        C_NOT_RUN,
        C_PREEMPT_PENDING,
        C_PREEMPTED,
        C_RESUME_PENDING,
        C_COUNTERS
    };

    static KwDaemon* theKwDaemon;

    explicit KwDaemon(int flag = 1);
    ~KwDaemon() override;

    // ---- Frame hooks.
    int startThreads() override;
    void exit(int code) override;
    int initialize(int argc, char** argv) override;
    int config() override;
    void set_sigs() override;
    const char* netprocessService() override { return "ScheddService"; }
    int netprocessStreamPort() override;
    int netprocessDgramPort() override { return 0; }
    const char* myName() override { return "Kelda_schedd"; }
    const char* myDebugName() override { return "schedd_debug"; }
    int transactionOrigin() override { return KIND_SCHEDD; }
    void form_logfilename(string& name) override;
    string get_debugflags() override;
    long long get_max_log_size() override;
    long long get_max_logbuffer_size() override;
    int get_trunc_on_open() override;
    void init_params() override;
    // At a reconfiguration with the configuration in a database: sets up the database connection pool
    // again for the master configuration file's data source (an empty name keeps the pool).
    void reinitDBConnectionPool();
    void do_sec_setup() override;
    void init_queues() override;
    const char* myDCEName() override { return "Kelda_schedd_DCE"; }
    KzConfig* allocateConfig() override;
    int switchTableIndex() override;
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    void cmChange(string host) override;
    virtual void reset_cm_queues(KzMachine* cm);
    virtual void drainNegotiator();

    // ---- The trees.
    virtual ScheddStep* doFindStep(const string& id, const char* label);
    virtual ScheddStep* doFindStep(KwStep* step, const char* label);
    virtual ScheddStep* doGetStep(KwStep* step, const char* label);
    virtual ScheddJob* doFindJob(const string& id);
    virtual void doDeleteJob(Job* job);
    virtual ScheddJob* doGetJob(KwJob* job);

    ScheddStep* findStep(const string& id, const char* label);
    ScheddStep* findStep(KwStep* step, const char* label);
    ScheddStep* getStep(KwStep* step, const char* label);
    ScheddJob* findJob(const string& id);
    ScheddJob* getJob(KwJob* job);
    Job* fetchJob(const string& id);
    // 0 inserted; 1 for a null or duplicate job.
    int insertJob(KwJob* job, int finished);
    ScheddStep* insertStep(KwStep* step, int finished);
    void deleteJob(Job* job);
    void displayScheddStepTree(const char* label);
    void displayScheddJobTree(const char* label);
    void print_Step(const char* path);
    int jobCount();
    int stepCount();
    // Calls fn for every job of the tree in key order under the shared tree lock.
    void forEachJob(void (*fn)(ScheddJob*, void*), void* data);

    // ---- Step states and their bookkeeping.
    void requeueStep(ScheddStep* step, int new_state);
    void requeueStepFlags(ScheddStep* step, int flags, long long a, long long b, long long c);
    void dequeueStep(ScheddStep* step);
    void setStepCounts(Step* step);
    void enqueueStep(ScheddStep* step);
    void storeCompleteStepStatus(Step* step, int state);
    int startStepsTerminatedThread(ScheddJob* job);
    // End-of-job processing once every step of a job has ended (run by the steps-terminated thread).
    virtual void stepsHaveTerminated(ScheddJob* job);
    int counter(Counter c);
    int stepsHaveTerminatedRuns() const { return steps_terminated_runs_.load(); }

    // ---- Links to the central manager.
    // Hands t to the central-manager stream queue: 1; 0 when no central manager is known (t stays the
    // caller's).
    int queueJobUpdateToNegotiator(OutboundTransAction* t);
    // The jobs of the built-in scheduler onto the stream (the SendAllJobs answer); their number.
    int sendAllJobs(KzStream& stream);
    // The jobs with steps in the named cluster (the RemoteSendAllJobs answer); their number.
    int remoteSendAllJobs(KzStream& stream, const string& cluster);
    CMStreamQueue* cmStreamQueue() const { return cm_stream_queue_; }

    // ---- The job manager's reports to the collector, the negotiator and the resource manager, and the
    // notices from the master (KwDaemonManagers.cpp).
    void updateKzMachine();
    void updateCentralManager();
    void updateResourceManager();
    void resetCM();
    void resetResMgr();
    void cmRecovery(string cm, int seconds) override;
    void registerManagerCommands(CommandTable& t);

    // ---- History files and accounting (KwDaemonHistory.cpp).
    // Closes the open history files and opens them again as the accounting settings say (init_params).
    void initHistoryFiles();
    // Closes and deletes both history files (shutdown).
    void closeHistoryFiles();
    // Appends a finished step to the job history file (the file sets the step's history-recorded flag).
    void appendJobHistory(Step* step);
    void registerHistoryCommands(CommandTable& t);
    // The accounting switches: bit 0x1 the job history file, 0x8 the reservation history file. Set from the
    // configuration by init_params, switched by ControlAccounting and a failed history write.
    int accountingFlags() const { return accounting_.load(); }
    void accountingFlag(int bit, bool on);

    // ---- History: the two history file objects, null while that accounting is off. A caller holds its own
    // reference, so a reconfiguration that replaces an object never deletes one that is still in use.
    std::shared_ptr<class JobHistoryFile> jobHistoryFile();
    std::shared_ptr<class ReservationHistoryFile> reservationHistoryFile();

private:
    Semaphore history_files_lock_{1, 0, 0};
    std::shared_ptr<class JobHistoryFile> job_history_file_;
    std::shared_ptr<class ReservationHistoryFile> reservation_history_file_;

public:
    // ---- Mail to the administrators (KELDA_ADMIN): "name name ... " and the message. extra_recipient is
    // added after them (the owner of a job). 0 sent, -1 not.
    static string adminRecipients();
    int mailAdministrators(const string& subject, const std::vector<string>& lines,
                           const string& extra_recipient = string());
    // The process's own machine record (in the machine table; no reference for the caller).
    KzMachine* ownMachine();

    // ---- The job queue file and the spool (KwDaemonSpool.cpp).
    // The next job number, -1 when none.
    int createCluster();
    // Start-up: every stored job back into the trees, the spool repaired against them.
    void readJobQueue();
    static int jobFromSpool(Job* job);
    // The scan callback for a stored job whose arrival never finished: logged, taken out of the job queue
    // file; its spool files go with the spool repair.
    static int unfinishedArrivalFromSpool(Job* job);
    int removeJobFilesFromSpool();
    void doScanQueueJob(Job* job);
    void requeueAllSteps();
    // Removes the job's spool files: all 1 everything, 0 only the checkpoint files of a job bound to a
    // reservation.
    void clearSpoolDirectory(Job* job, int all);
    void clearJobQueueKey(int key);
    // A queue file failed (the queues' spool-error callbacks) / the spool check of the context timer.
    static void setJobQueueSpoolError(KwDaemon* d, const char* function);
    static void setReservatiohQueueSpoolError(KwDaemon* d, const char* function);
    static void setFairshareQueueSpoolError(KwDaemon* d, const char* function);
    static void setSpoolError(KwDaemon* d, const char* function, const char* file);
    static void checkSpool(KwDaemon* d);
    void sendSpoolFailureMail(const char* file, const char* function);
    void sendSpoolRecoveryMail(const char* file);
    bool spoolError();
    // The spool file names of a job.
    string spoolFile(int number, const char* kind, int index) const;

    // ---- Job arrival (KwDaemonArrival.cpp).
    void jobArrivedFromSubmit(NetRecordStream& stream);
    int receiveSubmitExecutables(NetRecordStream& stream, Job* job);
    int receiveSubmitUsersJCF(NetRecordStream& stream, Job* job);
    FileDesc* initReceiveSubmitExecutable(int number, int index, string& temporary, string& final_name);
    FileDesc* initReceiveSubmitUsersJCF(int number, string& name);
    void dontRun(Job* job, const string& message);
    void putJobOnUserHold(Job* job);
    // Takes a finished (or failed) job out of the job queue file and the trees; record_history appends its
    // unrecorded steps to the history first. The job queue's result.
    int terminateJob(Job* job, int record_history, int external_only);
    // The integer element 9 and the end of the record: the end of every job list and query answer.
    static int sendEndingInteger(KzStream& stream);

    // ---- Daemon control (KwDaemonControl.cpp).
    void drainCommand(bool from_spool_error);
    void resumeCommand();
    void flushCommand();
    // Steps running, pending, starting or being removed: a drain or flush is still under way.
    bool hasActiveSteps();
    // Queues a drain (45) or resume (46) to this job manager itself.
    int queueToSelf(OutboundTransAction* t);

    // ---- Timers.
    void init_wakeup_timers();
    ContextTimer& contextTimer() { return context_timer_; }
    JobQueueTimer& jobQueueTimer() { return job_queue_timer_; }
    CkptCleanupTimer& ckptCleanupTimer() { return ckpt_cleanup_timer_; }

    // ---- Queue files.
    KzError* createReservationQueue();
    KzError* createJobQueue();
    KzError* createFairShareQueue();
    JobQueue* jobQueue = nullptr;
    JobQueue* reservationQueue = nullptr;
    JobQueue* fairShareQueue = nullptr;

    // ---- State.
    int drainState() const { return drain_state_.load(); }
    void drainState(int s) { drain_state_.store(s); }
    int shuttingDown() const { return shutting_down_.load(); }
    JobKeys& jobKeys() { return job_keys_; }
    int accountingOn() const;
    int numberOfNetworks() const { return number_of_networks; }
    const string& spoolDirectory() const { return spool_; }
    // The one way the process ends: tells the managers, stops the frame, releases the jobs, closes the
    // queue files and ends with the stored exit code. A second call ends the process at once.
    [[noreturn]] void shutdown() KZ_NO_THREAD_SAFETY_ANALYSIS;

    Semaphore globalScheddTreeLock{LockClass::named("globalScheddTreeLock")};
    Semaphore globalScheddReservationTreeLock;
    Semaphore count_lock{LockClass::named("count_lock")};

    // The scheduler registrations and the job events for them; the answers to the local job query.
    ScheddRegistrations& registrations() { return registrations_; }
    LocalQueries& localQueries() { return local_queries_; }

    // The machine factory (Machine::_allocFcn): every machine of the job manager is a ScheddMachine.
    static Machine* allocateMachine(const string& name);
    static int sj_compare(const void* element, const void* key);
    static int ss_compare(const void* element, const void* key);
    static int reservation_id_compare(const void* element, const void* key);

private:
    // Fills the command table (ScheddCommands.cpp).
    void registerCommands();
    void registerArrivalCommands(CommandTable& t);
    void lockTree(const char* label, bool exclusive) KZ_NO_THREAD_SAFETY_ANALYSIS;
    // Takes steps that left the step tree off their machines' step queues and releases the tree's reference
    // on each; called without the tree lock.
    void releaseRemovedSteps(std::vector<ScheddStep*>& steps, const char* label);
    void unlockTree(const char* label) KZ_NO_THREAD_SAFETY_ANALYSIS;
    // One counter step under count_lock (delta 1 or -1).
    void countStep(Step* step, int delta, const char* label);
    // The new state into the step with the trace line of a state change (counters untouched).
    void traceStateChange(Step* step, int new_state);
    // One write of the job queue file with its size traces ("(id)Writing to job Q" before, the data and file
    // size changes after, under D_JOBQUEUE): op's result, or -1 without a job queue.
    int writeJobQueue(const char* fn, const string& id, const std::function<int(JobQueue&)>& op);
    // The step in the job queue file (the rewrite of a step): 0, or -1.
    int writeStepToJobQueue(Step* step, const char* fn);
    static void stepsTerminatedThread(void* job);
    KzError* openQueue(JobQueue*& queue, const char* file, const char* noun, int type, string& name_out,
                       const char* fn);

    BTree reservation_tree_;
    BT_Path reservation_path_;
    Semaphore reservation_path_lock_;
    int number_of_networks = -1;
    BTree step_tree_;
    BT_Path step_path_;
    Semaphore step_path_lock_;
    BTree job_tree_;
    BT_Path job_path_;
    Semaphore job_path_lock_;
    InetListenInfo status_listener_;
    InetListenInfo ssl_listener_;
    ContextTimer context_timer_;
    JobQueueTimer job_queue_timer_;
    CkptCleanupTimer ckpt_cleanup_timer_;
    int exit_code_ = 0;
    UiList<Job> spool_cleanup_list_;
    string job_queue_name_;
    string reservation_queue_name_;
    string fair_share_queue_name_;
    std::atomic<int> drain_state_{DRAIN_NONE};
    bool spool_move_ = false;
    JobKeys job_keys_;
    bool spool_error_ = false;
    bool drained_before_spool_error_ = false;
    // Set when a spool failure queued the self-drain, cleared at the recovery.
    bool spool_self_drain_ = false;
    int credential_failures_ = 0;
    string spool_error_text_;
    Semaphore spoolErrorLock;
    int counters_[C_COUNTERS] = {};
    int arrival_counters_[5] = {};
    std::atomic<int> shutting_down_{0};
    int switch_table_index_ = 0;
    Semaphore switch_table_lock_;
    Semaphore spool_move_lock_;
    Semaphore spool_move_list_lock_;
    CMStreamQueue* cm_stream_queue_ = nullptr;
    string spool_;
    std::atomic<int> accounting_{0};
    // Steps doDeleteJob took out of the step tree, still holding the tree's reference (guarded by the tree
    // lock; deleteJob releases them after the lock).
    std::vector<ScheddStep*> removed_steps_;
    std::atomic<int> steps_terminated_runs_{0};
    ScheddRegistrations registrations_{*this};
    LocalQueries local_queries_{*this};
};

// Opens a debug dump file at a fixed path for writing (truncated), without following a symbolic link and
// refusing a file that is not a regular file of the daemon's own user. The descriptor, or -1 (logged).
int open_dump_file(const char* path);
