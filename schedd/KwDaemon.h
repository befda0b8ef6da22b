// KwDaemon: Kelda_schedd, the job manager. One object per process (KwDaemon::theKwDaemon), the job
// manager's subclass of the daemon frame. It owns the job and step trees with their lock, the step
// counters, the queue files, the timers, the job keys and the central-manager stream queue.
//
// Lock order: globalScheddTreeLock is released before a step's or a job's own lock is taken; under a
// step's write lock count_lock, a job's completed-step lock, the step's active-transactions lock and a
// machine's step-queue lock may be taken, never the other way round. The configuration lock is held
// shared by running transactions; SIGHUP, the notices from the master, drain/resume/flush and the
// shutdown take it for writing.
#pragma once

#include <atomic>
#include <memory>

#include "kzrapi/base/BTree.h"
#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/net/ListenInfo.h"
#include "kzrapi/thread/Semaphore.h"
#include "lib/UiList.h"
#include "schedd/JobKeys.h"
#include "schedd/ScheddTimers.h"

class CMStreamQueue;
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
    [[noreturn]] void shutdown();

    Semaphore globalScheddTreeLock;
    Semaphore globalScheddReservationTreeLock;
    Semaphore count_lock;

    // The machine factory (Machine::_allocFcn): every machine of the job manager is a ScheddMachine.
    static Machine* allocateMachine(const string& name);
    static int sj_compare(const void* element, const void* key);
    static int ss_compare(const void* element, const void* key);
    static int reservation_id_compare(const void* element, const void* key);

private:
    // Fills the command table (ScheddCommands.cpp).
    void registerCommands();
    void lockTree(const char* label, bool exclusive);
    void unlockTree(const char* label);
    // One counter step under count_lock (delta 1 or -1).
    void countStep(Step* step, int delta, const char* label);
    // The new state into the step with the trace line of a state change (counters untouched).
    void traceStateChange(Step* step, int new_state);
    // The step in the job queue file (the rewrite of a step, with its size traces): 0, or -1.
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
    bool spool_error_mailed_ = false;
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
    std::atomic<int> steps_terminated_runs_{0};
};

// Opens a debug dump file at a fixed path for writing (truncated), without following a symbolic link and
// refusing a file that is not a regular file of the daemon's own user. The descriptor, or -1 (logged).
int open_dump_file(const char* path);
