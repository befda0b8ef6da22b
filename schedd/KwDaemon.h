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
//   StepFinish    the end of a step: its history record and its job's end (lifecycle/StepFinish.h)
//   StepLifecycle the step state machine and its outcomes (lifecycle/StepLifecycle.h)
//   Dispatch      the start of steps and the orders to their execution daemons (dispatch/Dispatch.h)
//
// The daemon object itself keeps the frame's hooks (start-up, configuration, signals, the shutdown), the
// timers and the command table (ScheddCommands.cpp), which hands each transaction class the component it
// serves. Callers reach a component through its accessor below and call it directly; schedd/NAMES.md maps
// each member name the job manager's operations go by to the component and function that implement it.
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
#include "kzrapi/lib/Vector.h"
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
#include "schedd/lifecycle/StepFinish.h"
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
class KzStream;
class Machine;
class Reservation;
class ReservationQueue;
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
    StepFinish& stepFinish() { return step_finish_; }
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

    // ---- This host.
    KzMachine* ownMachine() { return own_machine(); }

    // ---- Timers.
    void init_wakeup_timers();

    // ---- The links between clusters (KwDaemonMulticluster.cpp).

    // The TLS of the links, at every configuration: when multicluster processing is on, the LOCAL stanza's
    // security is SSL and this machine is an inbound or outbound job manager of its cluster, the process's
    // SslSecurity is made (or its keys read again). A failed set-up logs, mails the administrators
    // (sendSslFailureMail), and switches multicluster processing off; no SSL listener starts then.
    void init_multicluster_security();
    // Asks for the central managers of the other clusters: all of them from the scale-across main
    // cluster, else from an inbound job manager for the main cluster (KzMCluster::requestRemoteCMContacts).
    void requestRemoteCMContacts();
    // The SSL listener on the LOCAL stanza's SECURE_SCHEDD_PORT, when the process holds an SslSecurity.
    void startSslListener();
    void sendSslFailureMail();
    // The framework's word that another cluster went down (no job manager of it answers) or came up (one
    // answers again): its up flag is cleared or set, on the caller's thread.
    void startClusterDownThread(KzMCluster* cluster) override;
    void startClusterUpThread(KzMCluster* cluster) override;

    // ---- The installation exits for jobs between clusters (multicluster/InstallationExits.cpp). Each
    // runs a child under the administrator account (KeldaProcess.h) on the calling thread, within
    // CLUSTER_EXIT_TIME_LIMIT seconds.

    // The cluster_user_mapper exit, run through the shell with the user name, the cluster name and "1" as
    // three arguments: 0 with the first line of its output in mapped; -1 with the reason in message (the
    // exit cannot be run, printed nothing, ended with a status of 129..255, by a signal, or was killed at
    // the time limit). Called only where the mapper is configured (userMapperConfigured).
    static int userMapperProcess(const string& user, const string& cluster, string& mapped, string& message);
    // The answer to a multicluster query from a job manager of this cluster (141): the count record, then
    // this cluster's record and the clusters it lists, and the version line to a peer that reads one
    // (QueryMClusterCmdInboundTransaction.h has the wire). The second record is ended in every case.
    static void queryMClusterCommand(KzStream& stream);
    static bool userMapperConfigured();
    // Another cluster's query for a report on steps: BIN/kzrq -s with each step id of step_list (ids
    // separated by blanks) as an argument of its own, run as the administrator; output gets its standard
    // output, then its standard error. A word that is not a step id (host.job.step) refuses the query
    // before anything runs. 0 when the program ran (whatever its exit status), else non-zero with the
    // reason in output.
    static int kzqsProcess(const string& step_list, const string& cluster, string& output);
    // The credential of a job from another cluster: this host's account of the mapped name (of the
    // owner's own name where no mapper is configured), as the job's credential and submitting credential.
    // Null, or the text that refuses the job: the mapper's message for rc non-zero, 8394-829 for a name no
    // account here has, or root's.
    static std::unique_ptr<string> mapUserCredential(ScheddJob* job, int rc, const string& mapped,
                                                     const string& message);
    // The owner's name as the sending cluster gives it (the mapper's input).
    static string remoteOwner(const Job* job);

    // One mail to a job owner: delivered here when cluster is null or this cluster, else carried to that
    // cluster's job managers over the link (RemoteMailer).
    void sendRemoteMail(string& user, string& submit_host, string& subject, string& message,
                        string* cluster) override;
    // Mails the administrators that a cluster could not be contacted: the text, then the message that was
    // to go (its first 4095 characters) after "\nOriginal message:\n".
    void sendLocalMailAdmin(string& cluster, string&, string&, string& text, string& message) override;
    ContextTimer& contextTimer() { return context_timer_; }
    JobQueueTimer& jobQueueTimer() { return job_queue_timer_; }
    CkptCleanupTimer& ckptCleanupTimer() { return ckpt_cleanup_timer_; }

    // ---- Queue files, opened in the spool.
    KzError* createReservationQueue();
    KzError* createJobQueue();
    KzError* createFairShareQueue();
    // The job queue file is the job store's.
    JobQueue* jobQueue() const { return store_.jobQueue(); }
    ReservationQueue* reservationQueue = nullptr;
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

    // ---- The reservations (KwDaemonReservations.cpp): the copy of the reservations that concern this job
    // manager, in the reservation tree (ordered by id, one reference on each) and the reservation queue
    // file; the central manager keeps the copy current (ChangeReservation 124, RemoveReservation 125,
    // SendAllReservations 131, reservations/ReservationTransactions.h) and clients ask for new ones
    // (MakeReservation 123, reservations/ReservationRequests.h).

    // The start-up load of the reservation queue into the tree.
    void readReservationQueue();
    // One object read from the queue: a reservation not yet in the tree goes in (the tree locked for
    // write); anything else is discarded. Always 0.
    int reservationFromSpool(Context* reservation);
    // The next reservation number, or -1.
    int createRid();
    // The debug dump of every reservation (with the step-dump category on), through open_dump_file.
    void print_Reservation(const char* file);
    // The exchange of every reservation with the central manager on an open stream (131): the result of
    // the last stream operation.
    int syncReservations(KzStream& stream);
    // A client's request for a reservation (123) on its stream.
    void makeReservationCommand(NetRecordStream& stream);
    // The tree, under globalScheddReservationTreeLock (taken for write to change it, shared to read it).
    void lockReservationTree(const char* fn) KZ_NO_THREAD_SAFETY_ANALYSIS;
    void lockReservationTreeShared(const char* fn) KZ_NO_THREAD_SAFETY_ANALYSIS;
    void unlockReservationTree(const char* fn) KZ_NO_THREAD_SAFETY_ANALYSIS;
    // Under the tree's lock: the reservation of that id (no reference taken), its removal from the tree
    // (the tree's reference goes to the caller), the insertion of one (the caller's reference goes to the
    // tree), every reservation in order.
    Reservation* reservationInTree(const string& id);
    Reservation* takeReservationOut(const string& id);
    void putReservationIn(Reservation* reservation);
    std::vector<Reservation*> reservationsInTree();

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
    StepFinish step_finish_{store_, history_, job_keys_, spool_};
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
    // Written by whichever status report first learns it (and reset at a reconfiguration).
    InetListenInfo status_listener_;
    InetListenInfo ssl_listener_;
    int exit_code_ = 0;
    int switch_table_index_ = 0;
    Semaphore switch_table_lock_{LockClass::named("switchTable")};
};
