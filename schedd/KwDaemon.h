// KwDaemon: Kelda_schedd, the job manager. One object per process (KwDaemon::theKwDaemon), the job
// manager's subclass of the daemon frame. It is a set of owned components, each with one responsibility:
//
//   StepCounters  the steps in each state (StepCounters.h)
//   JobKeys       the job keys of external schedulers' steps (JobKeys.h)
//   History       the history files and the accounting switches (History.h)
//   DrainControl  whether the job manager takes new work (DrainControl.h)
//   JobStore      the job and step trees, the state changes, the job queue file (JobStore.h)
//   Spool         the spool directory, its queue files and their failures (Spool.h)
//   ManagerLinks  the links to the central manager and the resource manager (ManagerLinks.h)
//   ScheddRegistrations  the registered schedulers and the job events for them (ScheddRegistrations.h)
//   LocalQueries  the answers to the local job query (LocalQueries.h)
//   JobArrival    jobs coming in from the submit command (JobArrival.h)
//   StepReports   the step state reports and hold requests to the negotiator (lifecycle/StepReports.h)
//   OwnerNotices  the mail, tracker and Globus log of a step's owner (lifecycle/OwnerNotices.h)
//   StepLifecycle the step state machine and its outcomes (lifecycle/StepLifecycle.h)
//   Dispatch      the start of steps and the orders to their execution daemons (dispatch/Dispatch.h)
//
// The daemon object itself keeps the frame's hooks (start-up, configuration, signals, the shutdown), the
// timers and the command table (ScheddCommands.cpp), which hands each transaction class the component it
// serves. The members below that the job manager's transactions are named by stay as one-line forwarders
// to the component that holds the logic.
//
// Lock order: ScheddLockOrder.h (kScheddLockOrder and kScheddStepLockOrder, checked in debug and
// sanitizer builds).
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "kzrapi/base/BTree.h"
#include "kzrapi/file/FairShareHashtable.h"
#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/net/ListenInfo.h"
#include "kzrapi/thread/Semaphore.h"
#include "lib/Vector.h"
#include "schedd/DrainControl.h"
#include "schedd/History.h"
#include "schedd/JobArrival.h"
#include "schedd/JobKeys.h"
#include "schedd/JobStore.h"
#include "schedd/LocalQueries.h"
#include "schedd/ManagerLinks.h"
#include "schedd/ScheddHost.h"
#include "schedd/ScheddLockOrder.h"
#include "schedd/ScheddRegistrations.h"
#include "schedd/ScheddTimers.h"
#include "schedd/Spool.h"
#include "schedd/StepCounters.h"
#include "schedd/dispatch/Dispatch.h"
#include "schedd/lifecycle/OwnerNotices.h"
#include "schedd/lifecycle/StepLifecycle.h"
#include "schedd/lifecycle/StepReports.h"

class CMStreamQueue;
class HierarchicalCommunique;
class KzMCluster;
class ScheddMachine;
class Status;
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

class KwDaemon : public KzNetProcess {
public:
    // The drain states (DrainControl) and the step counters (StepCounters) under their old names.
    enum DrainState {
        DRAIN_NONE = DrainControl::DRAIN_NONE,
        DRAINED = DrainControl::DRAINED,
        DRAINING = DrainControl::DRAINING,
        FLUSHED = DrainControl::FLUSHED,
        FLUSHING = DrainControl::FLUSHING
    };
    using Counter = StepCounters::Counter;
    static constexpr Counter C_RUNNING = StepCounters::C_RUNNING;
    static constexpr Counter C_STARTING = StepCounters::C_STARTING;
    static constexpr Counter C_PENDING = StepCounters::C_PENDING;
    static constexpr Counter C_IDLE = StepCounters::C_IDLE;
    static constexpr Counter C_HELD = StepCounters::C_HELD;
    static constexpr Counter C_REMOVED = StepCounters::C_REMOVED;
    static constexpr Counter C_COMPLETED = StepCounters::C_COMPLETED;
    static constexpr Counter C_NOT_RUN = StepCounters::C_NOT_RUN;
    static constexpr Counter C_COUNTERS = StepCounters::C_COUNTERS;

    static KwDaemon* theKwDaemon;

    explicit KwDaemon(int flag = 1);
    ~KwDaemon() override;

    // ---- The components.
    StepCounters& counters() { return counters_; }
    JobKeys& jobKeys() { return job_keys_; }
    History& history() { return history_; }
    DrainControl& drain() { return drain_; }
    JobStore& store() { return store_; }
    Spool& spool() { return spool_; }
    ManagerLinks& links() { return links_; }
    JobArrival& arrival() { return arrival_; }
    // The scheduler registrations and the job events for them; the answers to the local job query.
    ScheddRegistrations& registrations() { return registrations_; }
    LocalQueries& localQueries() { return local_queries_; }
    StepReports& reports() { return *reports_; }
    OwnerNotices& notices() { return *notices_; }
    StepLifecycle& lifecycle() { return *lifecycle_; }
    Dispatch& dispatch() { return *dispatch_; }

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
    void cmRecovery(string cm, int seconds) override { links_.cmRecovery(cm, seconds); }
    virtual void reset_cm_queues(KzMachine* cm);
    // End-of-job processing once every step of a job has ended (the job store's steps-terminated thread).
    virtual void stepsHaveTerminated(ScheddJob* job);

    // ---- The job store.
    ScheddStep* doFindStep(const string& id, const char* label) { return store_.doFindStep(id, label); }
    ScheddStep* doFindStep(KwStep* step, const char* label) { return store_.doFindStep(step, label); }
    ScheddStep* doGetStep(KwStep* step, const char* label) { return store_.doGetStep(step, label); }
    ScheddJob* doFindJob(const string& id) { return store_.doFindJob(id); }
    void doDeleteJob(Job* job) { store_.doDeleteJob(job); }
    ScheddJob* doGetJob(KwJob* job) { return store_.doGetJob(job); }
    ScheddStep* findStep(const string& id, const char* label) { return store_.findStep(id, label); }
    ScheddStep* findStep(KwStep* step, const char* label) { return store_.findStep(step, label); }
    ScheddStep* getStep(KwStep* step, const char* label) { return store_.getStep(step, label); }
    ScheddJob* findJob(const string& id) { return store_.findJob(id); }
    ScheddJob* getJob(KwJob* job) { return store_.getJob(job); }
    Job* fetchJob(const string& id) { return store_.fetchJob(id); }
    int insertJob(KwJob* job, int finished) { return store_.insertJob(job, finished); }
    ScheddStep* insertStep(KwStep* step, int finished) { return store_.insertStep(step, finished); }
    void deleteJob(Job* job) { store_.deleteJob(job); }
    void displayScheddStepTree(const char* label) { store_.displayScheddStepTree(label); }
    void displayScheddJobTree(const char* label) { store_.displayScheddJobTree(label); }
    void print_Step(const char* path) { store_.print_Step(path); }
    int jobCount() { return store_.jobCount(); }
    int stepCount() { return store_.stepCount(); }
    void forEachJob(void (*fn)(ScheddJob*, void*), void* data) { store_.forEachJob(fn, data); }
    void requeueStep(ScheddStep* step, int new_state) { store_.requeueStep(step, new_state); }
    void requeueStepFlags(ScheddStep* step, int flags, long long a, long long b, long long c) {
        store_.requeueStepFlags(step, flags, a, b, c);
    }
    void dequeueStep(ScheddStep* step) { store_.dequeueStep(step); }
    void setStepCounts(Step* step) { store_.setStepCounts(step); }
    void enqueueStep(ScheddStep* step) { store_.enqueueStep(step); }
    void storeCompleteStepStatus(Step* step, int state) { store_.storeCompleteStepStatus(step, state); }
    int writeStepToJobQueue(Step* step, const char* fn) { return store_.writeStepToJobQueue(step, fn); }
    int startStepsTerminatedThread(ScheddJob* job) { return store_.startStepsTerminatedThread(job); }
    int stepsHaveTerminatedRuns() const { return store_.stepsHaveTerminatedRuns(); }
    int terminateJob(Job* job, int record_history, int external_only) {
        return store_.terminateJob(job, record_history, external_only);
    }
    int createCluster() { return store_.createCluster(); }
    void clearJobQueueKey(int key) { store_.clearJobQueueKey(key); }
    void readJobQueue() { store_.readJobQueue(spool_); }
    int counter(Counter c) { return counters_.counter(c); }

    // ---- Dispatch.
    void jobStartCommand(KzStream& stream) { dispatch_->jobStartCommand(stream); }
    int initiateStepStart(ScheddStep* step, KwStep* kw) { return dispatch_->initiateStepStart(step, kw); }
    int markStepPending(ScheddStep* step) { return dispatch_->markStepPending(step); }
    void sendStartOrders(ScheddStep* step, KwStep* kw) { dispatch_->sendStartOrders(step, kw); }
    void hierarchicalJobStart(ScheddStep* step, KwStep* kw, Vector<string>& names, int flag,
                              KzMCluster* cluster) {
        dispatch_->hierarchicalJobStart(step, kw, names, flag, cluster);
    }
    void tryToSendMasterPort(ScheddStep* step) { dispatch_->tryToSendMasterPort(step); }
    void sendHierJobCmd(const string& step_id, int command, Vector<string>& destinations,
                        Vector<string>* machines, long long dispatch_time, int* value) {
        dispatch_->sendHierJobCmd(step_id, command, destinations, machines, dispatch_time, value);
    }
    void sendHierJobCmd(HierarchicalCommunique* hc, const string& step_id, int command,
                        Vector<string>* machines, long long dispatch_time, int preempt, int* value) {
        dispatch_->sendHierJobCmd(hc, step_id, command, machines, dispatch_time, preempt, value);
    }
    int sendCommands(ScheddStep* step, KwStep* kw, int command, int* value) {
        return dispatch_->sendCommands(step, kw, command, value);
    }
    int getDestinationNodes(int command, ScheddStep* step, ScheddMachine* machine, Status* status,
                            Vector<string>& destinations, Vector<string>& machines) {
        return dispatch_->getDestinationNodes(command, step, machine, status, destinations, machines);
    }
    void tryToEnqueue(ScheddStep* step) { dispatch_->tryToEnqueue(step); }
    void nodeReStartCommand(ScheddStep* step, int index) { dispatch_->nodeReStartCommand(step, index); }
    void queueVacateOrder(ScheddStep* step) { dispatch_->queueVacateOrder(step); }
    void purgeCommand(const char* host) { dispatch_->purgeCommand(string(host)); }
    void noVerification(ScheddStep* step, int index) { dispatch_->noVerification(step, index); }

    // ---- The step lifecycle.
    void verifyJobStatus(ScheddStep* step) { reports_->verifyJobStatus(step); }
    int updateJobStatus(ScheddStep* step, int code, int index) {
        return lifecycle_->updateJobStatus(step, code, index);
    }
    void jobStatusCommand(KzMachine* machine, ScheddStep* step) {
        lifecycle_->jobStatusCommand(machine, step);
    }
    void completeStep(ScheddStep* step, int end_state) { lifecycle_->completeStep(step, end_state); }
    void completeNonRestartableJob(ScheddStep* step, int mail) {
        lifecycle_->completeNonRestartableJob(step, mail);
    }
    void removeStep(ScheddStep* step, int* result) { lifecycle_->removeStep(step, result); }
    void doJobRemoveCommand(ScheddStep* step, int* result) { lifecycle_->doJobRemoveCommand(step, result); }
    void rejectStep(ScheddStep* step, int index) { lifecycle_->rejectStep(step, index); }
    void scheddRejectStep(ScheddStep* step) { lifecycle_->scheddRejectStep(step); }
    void vacateStep(ScheddStep* step, int* result) { lifecycle_->vacateStep(step, result); }
    void forceIdle(ScheddStep* step, int index) { lifecycle_->forceIdle(step, index); }
    void forceRemove(ScheddStep* step, int index) { lifecycle_->forceRemove(step, index); }
    void forceRemoveByMachine(ScheddStep* step, KzMachine* machine) {
        lifecycle_->forceRemoveByMachine(step, machine);
    }
    void forceReject(ScheddStep* step, KzMachine* machine, const string& reason) {
        lifecycle_->forceReject(step, machine, reason);
    }
    void terminateCoscheduleSteps(ScheddStep* step, int code) {
        lifecycle_->terminateCoscheduleSteps(step, code);
    }
    void holdStep(ScheddStep* step, int kind) { reports_->holdStep(step, kind); }
    void notifyUser(ScheddStep* step, int mail, int state) { notices_->notifyUser(step, mail, state); }
    void writeGlobusLogFile(ScheddStep* step, int state) { notices_->writeGlobusLogFile(step, state); }

    // ---- The links to the managers.
    int queueJobUpdateToNegotiator(OutboundTransAction* t) { return links_.queueJobUpdateToNegotiator(t); }
    int sendAllJobs(KzStream& stream) { return links_.sendAllJobs(stream); }
    int remoteSendAllJobs(KzStream& stream, const string& cluster) {
        return links_.remoteSendAllJobs(stream, cluster);
    }
    CMStreamQueue* cmStreamQueue() const { return links_.cmStreamQueue(); }
    void drainNegotiator() { links_.drainNegotiator(); }
    void updateKzMachine() { links_.updateKzMachine(); }
    void updateCentralManager() { links_.updateCentralManager(); }
    void updateResourceManager() { links_.updateResourceManager(); }
    void resetCM() { links_.resetCM(); }
    void resetResMgr() { links_.resetResMgr(); }
    static int sendEndingInteger(KzStream& stream) { return ManagerLinks::sendEndingInteger(stream); }

    // ---- History.
    void initHistoryFiles() { history_.initHistoryFiles(); }
    void closeHistoryFiles() { history_.closeHistoryFiles(); }
    void appendJobHistory(Step* step) { history_.appendJobHistory(step); }
    int accountingFlags() const { return history_.accountingFlags(); }
    void accountingFlag(int bit, bool on) { history_.accountingFlag(bit, on); }
    int accountingOn() const { return history_.accountingOn(); }
    std::shared_ptr<JobHistoryFile> jobHistoryFile() { return history_.jobHistoryFile(); }
    std::shared_ptr<ReservationHistoryFile> reservationHistoryFile() {
        return history_.reservationHistoryFile();
    }

    // ---- The spool.
    void clearSpoolDirectory(Job* job, int all) { spool_.clearSpoolDirectory(job, all); }
    static void checkSpool(KwDaemon* d) { d->spool_.checkSpool(); }
    bool spoolError() { return spool_.spoolError(); }
    string spoolFile(int number, const char* kind, int index) const {
        return spool_.spoolFile(number, kind, index);
    }
    const string& spoolDirectory() const { return spool_.directory(); }
    void spoolDirectory(const string& dir) { spool_.directory(dir); }
    FileDesc* initReceiveExecutable(Step* step, string& temporary, string& final_name) {
        return spool_.initReceiveExecutable(step, temporary, final_name);
    }

    // ---- Arrival.
    void jobArrivedFromSubmit(NetRecordStream& stream) { arrival_.jobArrivedFromSubmit(stream); }
    void dontRun(Job* job, const string& message) { arrival_.dontRun(job, message); }
    void putJobOnUserHold(Job* job) { arrival_.putJobOnUserHold(job); }

    // ---- Drain control.
    void drainCommand(bool from_spool_error) { drain_.drainCommand(from_spool_error); }
    void resumeCommand() { drain_.resumeCommand(); }
    void flushCommand() { drain_.flushCommand(); }
    bool hasActiveSteps() { return drain_.hasActiveSteps(); }
    int drainState() const { return drain_.drainState(); }
    void drainState(int s) { drain_.drainState(s); }

    // ---- This host.
    KzMachine* ownMachine() { return own_machine(); }

    // ---- Timers.
    void init_wakeup_timers();
    ContextTimer& contextTimer() { return context_timer_; }
    JobQueueTimer& jobQueueTimer() { return job_queue_timer_; }
    CkptCleanupTimer& ckptCleanupTimer() { return ckpt_cleanup_timer_; }

    // ---- Queue files, opened in the spool.
    KzError* createReservationQueue();
    KzError* createJobQueue();
    KzError* createFairShareQueue();
    // The job queue file is the job store's.
    JobQueue* jobQueue() const { return store_.jobQueue(); }
    JobQueue* reservationQueue = nullptr;
    JobQueue* fairShareQueue = nullptr;
    // The fair-share usage of the work done here ("globalScheddFairShareHashtable"), written through to
    // fairShareQueue.
    FairShareHashtable& fairShareTable() { return *fair_share_table_; }

    // ---- State.
    int shuttingDown() const { return shutting_down_.load(); }
    int numberOfNetworks() const { return lifecycle_->numberOfNetworks(); }
    void numberOfNetworks(int n) { lifecycle_->numberOfNetworks(n); }
    // The one way the process ends: tells the managers, stops the frame, releases the jobs, closes the
    // queue files and ends with the stored exit code. A second call ends the process at once.
    [[noreturn]] void shutdown() KZ_NO_THREAD_SAFETY_ANALYSIS;

    // The job store's tree lock and the counters' lock.
    Semaphore& globalScheddTreeLock() { return store_.treeLock(); }
    Semaphore& countLock() { return counters_.lock(); }
    Semaphore globalScheddReservationTreeLock;

    // The machine factory (Machine::_allocFcn): every machine of the job manager is a ScheddMachine.
    static Machine* allocateMachine(const string& name);
    static int reservation_id_compare(const void* element, const void* key);

private:
    // Fills the command table (ScheddCommands.cpp).
    void registerCommands();
    // Makes the dispatch, lifecycle and report components, hooks the lifecycle into the job store and
    // installs the tree payload classes (KwDaemonDispatch.cpp).
    void makeDispatch();
    // A stored step read back at start-up (under its write lock): the reports recorded but not applied
    // are applied again, an active step is verified with its execution daemons, and what they keep of a
    // finished one is cleaned up.
    void restoreStep(ScheddStep* ss);

    // Declared in construction order: a component is made after those it is handed.
    std::atomic<int> shutting_down_{0};
    StepCounters counters_;
    JobKeys job_keys_;
    History history_{shutting_down_};
    ContextTimer context_timer_{*this};
    JobQueueTimer job_queue_timer_{75};
    CkptCleanupTimer ckpt_cleanup_timer_;
    DrainControl drain_;
    JobStore store_{counters_, history_, job_keys_, drain_};
    Spool spool_{store_, drain_};
    ManagerLinks links_;
    ScheddRegistrations registrations_{store_};
    LocalQueries local_queries_{store_};
    JobArrival arrival_;
    std::unique_ptr<FairShareHashtable> fair_share_table_;
    std::unique_ptr<StepReports> reports_;
    std::unique_ptr<OwnerNotices> notices_;
    std::unique_ptr<StepLifecycle> lifecycle_;
    std::unique_ptr<Dispatch> dispatch_;

    BTree reservation_tree_;
    BT_Path reservation_path_;
    Semaphore reservation_path_lock_;
    // Written by whichever status report first learns it (and reset at a reconfiguration).
    InetListenInfo status_listener_;
    int exit_code_ = 0;
    int switch_table_index_ = 0;
    Semaphore switch_table_lock_{LockClass::named("switchTable")};
};

// Opens a debug dump file at a fixed path for writing (truncated), without following a symbolic link and
// refusing a file that is not a regular file of the daemon's own user. The descriptor, or -1 (logged).
int open_dump_file(const char* path);
