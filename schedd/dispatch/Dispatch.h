// Dispatch: the start of steps in the job manager. It takes a start order from the negotiator (JobStart 3,
// ScaleAcrossDispatch 110), decides whether the step may start, builds the step's machine table, marks the
// step and its machines pending, and sends the start order down the tree of execution daemons of the
// step's machines (tree message 103). It also owns the other orders the job manager gives a step's
// execution daemons: job orders down the tree (remove, verify, vacate, complete, signal ...), chosen per
// machine from the machine's state; the master-port notice of a parallel step; the direct per-machine
// transactions (start on one machine, initiate execution, vacate, complete, preempt, resume, wall-clock
// extension) and the failures of verification.
//
// Every operation that changes a step runs with the caller holding the step's write lock (ScheddStep::Lock);
// the component keeps no lock of its own: its state is counters. The step's bookkeeping (state changes,
// counters, the job queue file) is the job store's (JobStore); the reports to the negotiator are
// StepReports'; the outcomes that end or return a step (rejection, vacate, removal) are the step
// lifecycle's (StepLifecycle).
#pragma once

#include <atomic>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/lib/Vector.h"
#include "schedd/lifecycle/StepOrderSender.h"

class HierarchicalCommunique;
class DrainControl;
class JobKeys;
class JobStore;
class ManagerLinks;
class Spool;
class KwStep;
class KzMCluster;
class KzMachine;
class KzStream;
class OutboundTransAction;
class ScheddMachine;
class ScheddStep;
class Status;
class StepLifecycle;
class StepReports;

class Dispatch : public StepOrderSender {
public:
    ManagerLinks& links() { return links_; }
    // Results of a start.
    static constexpr int START_DONE = 1;
    static constexpr int START_REFUSED = -1;
    static constexpr int START_NO_JOB_KEYS = -4;

    // Bits of a machine's order flags in the step's machine table.
    static constexpr int DIRECT_VERIFY_QUEUED = 0x04;
    static constexpr int DIRECT_START_QUEUED = 0x10;

    Dispatch(JobStore& store, Spool& spool, const DrainControl& drain, JobKeys& keys, ManagerLinks& links,
             StepReports& reports, StepLifecycle& lifecycle);
    // Empties the framework's payload hooks when this component installed them.
    ~Dispatch() override;
    Dispatch(const Dispatch&) = delete;
    Dispatch& operator=(const Dispatch&) = delete;

    // Installs the framework's tree payload hooks (start order, job order, master-port notice) to make the
    // job manager's payloads bound to this component, so that every payload decoded in this program (the
    // failure reports of the tree, 102) reports its failure here. Called once, before any tree thread runs.
    void installTreePayloads();

    // Makes a machine of the process's machine table for every machine of the configuration in force, so
    // that the machines a start order or a stored step names resolve to the job manager's own records (a
    // machine the configuration does not know does not). Called at start-up and at every reconfiguration.
    static void knowConfiguredMachines();

    // ---- The start order from the negotiator.
    // Reads the order (step id, the cluster list of a scale-across dispatch, the step with the machines the
    // negotiator chose), starts the step and answers the result (1 started, -1 refused, -4 no job keys).
    // False when the order could not be read or answered (the connection is of no further use).
    bool jobStartCommand(KzStream& stream);

    // ---- Step start initiation (the caller holds the step's write lock).
    // 1, -1 or -4 (see above).
    int initiateStepStart(ScheddStep* step, KwStep* kw);
    // Marks a dispatched step and its machines pending and rewrites it in the job queue file: 1, or -1.
    int markStepPending(ScheddStep* step);

    // ---- Orders down the tree of execution daemons.
    // The start order to the machines of the step's machine table, in table order (none for a step that
    // allocates no machines).
    void sendStartOrders(ScheddStep* step, KwStep* kw);
    // One start order to the listed machines, from the root of the tree on a thread of its own.
    void hierarchicalJobStart(ScheddStep* step, KwStep* kw, Vector<string>& names, int flag,
                              KzMCluster* cluster);
    // The master-port notice of a parallel step once every machine is starting (2).
    void tryToSendMasterPort(ScheddStep* step) override;
    // A job order to the listed machines (list form), or through a communique whose destinations the caller
    // added (communique form). machines, when it holds names, travels inside the order; value, when given,
    // is the order's value.
    void sendHierJobCmd(const string& step_id, int command, Vector<string>& destinations,
                        Vector<string>* machines, long long dispatch_time, int* value) override;
    void sendHierJobCmd(HierarchicalCommunique* hc, const string& step_id, int command,
                        Vector<string>* machines, long long dispatch_time, int preempt, int* value) override;
    // A job order to every machine of the step that still needs it; machines already at rest move to their
    // final state at once. 1 when no machine needed the order, 0 when at least one order went out.
    int sendCommands(ScheddStep* step, KwStep* kw, int command, int* value) override;
    // Classifies one machine for an order (the table of the order's code against the machine's state).
    int getDestinationNodes(int command, ScheddStep* step, ScheddMachine* machine, Status* status,
                            Vector<string>& destinations, Vector<string>& machines);

    // The preempt (95) or resume (96) order to every machine of the step's machine table: one tree message
    // when every machine's daemon reads them (the step's node level above 139), else one direct order per
    // machine. preempt is the adapter-preemptable value a tree preempt order carries.
    void sendPreemptOrResume(ScheddStep* step, int command, int preempt) override;

    // ---- Direct transactions to one execution daemon.
    // When every machine is starting (2): the step becomes starting and a parallel or PVM step's first
    // machine gets the initiate-execution order (64).
    void tryToEnqueue(ScheddStep* step) override;
    // The direct complete (CompleteJobOutboundTransaction) and preempt (StartdPreemptOutboundTransaction)
    // orders to the step's machine at index.
    void sendCompleteJob(ScheddMachine* machine, ScheddStep* step, int index) override;
    void sendStartdPreempt(ScheddMachine* machine, ScheddStep* step, int index) override;
    void sendExtendWallClockLimits(ScheddMachine* primary, ScheddStep* step, long long seconds, int hard,
                                   int soft) override;
    // The start on one machine (JobStart 3), for a step restarted on a node, from a thread of its own.
    void nodeReStartCommand(ScheddStep* step, int index);
    static void nodeReStartThread(void* step, void* index);
    // A vacate order (56) to every machine of the step's machine table.
    void queueVacateOrder(ScheddStep* step);
    // The purge of one machine (the control command's Purge): every transaction queued to it is cancelled
    // and every step active on it gets its vacate orders (queueVacateOrder). A machine the job manager does
    // not know only logs.
    void purgeCommand(const string& host);
    // The machine at index cannot verify the step.
    void noVerification(ScheddStep* step, int index);
    // Hands t to the execution daemon of machine (its port on that machine): 1 queued, 0 refused (t is
    // released then).
    static int queueToStartd(KzMachine* machine, OutboundTransAction* t);

    // ---- Sender checks of the starter's requests.
    // True when the connection's credential is root's and names a machine of the step's machine table.
    static bool senderRunsStep(const KzStream& stream, ScheddStep* step);

    JobStore& store() { return store_; }
    Spool& spool() { return spool_; }
    StepReports& reports() { return reports_; }
    StepLifecycle& lifecycle() { return lifecycle_; }

    // For the tests: when set, every tree message the job manager would send is handed to this function
    // instead (the function owns the communique), so that a test sees each order without execution
    // daemons. Null in the daemon.
    static void (*treeSendHook)(HierarchicalCommunique* hc);

    // Counters for the benchmarks and tests.
    long long starts() const { return starts_.load(); }
    long long startOrdersSent() const { return start_orders_.load(); }
    long long jobOrdersSent() const { return job_orders_.load(); }

private:
    // The received dispatch data (the negotiator's step) applied to the job manager's step after its checks;
    // -1 (logged) when the order is refused.
    int takeDispatch(KwStep* kw, KwStep& received);
    // Refuses a start: the dispatch data removed and the step rejected by the job manager itself.
    int refuseStart(ScheddStep* step, KwStep* kw);
    // Starts rootSend for a built communique (the communique is the framework's from then on).
    static void startRootSend(HierarchicalCommunique* hc, const char* what, const string& step_id);

    JobStore& store_;
    Spool& spool_;
    const DrainControl& drain_;
    JobKeys& keys_;
    ManagerLinks& links_;
    StepReports& reports_;
    StepLifecycle& lifecycle_;
    bool payloads_installed_ = false;
    std::atomic<long long> starts_{0};
    std::atomic<long long> start_orders_{0};
    std::atomic<long long> job_orders_{0};
};
