// Step: one job step, the unit the system schedules and runs. It belongs to its Job (the job's step list
// owns it; Step::job() is the way back). Besides its state (a Step::state_code with the previous state,
// the time of the last change and a second copy of the state written with every change) it carries the
// flags word with its three values, the dispatch data, its machines with the step's Status on each (the
// machine status list, in assignment order), its nodes with their tasks, the usage of each machine it ran
// on, and the message text collected for its owner.
//
// Locks. The step lock (the Context's own lock) is taken before a step is read or changed; the containers
// take it shared around the encoding of each step they hold (contextReadLock/contextUnLock). A stream whose
// command word is exactly 0x27000000 is routed without it: its writer holds the step already. The message
// text has a lock of its own, the "messages lock".
//
// Step::_allocFcn makes the steps that the factory builds for decoders, so that a daemon can install its
// own subclass.
#pragma once

#include <memory>

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/JobStep.h"
#include "kzrapi/model/RemoteCmdParms.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Node.h"
#include "kzrapi/model/Status.h"
#include "kzrapi/model/Usage.h"
#include "kzrapi/thread/Semaphore.h"
#include "kzrapi/model/AttributedList.h"
#include "kzrapi/model/ContextList.h"
#include "kzrapi/lib/Vector.h"

class FairShareHashtable;
class Job;
class KzNetworkUsage;
class JobQueue;

class Step : public JobStep {
public:
    enum state_code : int {
        STATE_IDLE = 0,
        STATE_PENDING = 1,
        STATE_STARTING = 2,
        STATE_RUNNING = 3,
        STATE_COMPLETE_PENDING = 4,
        STATE_REJECT_PENDING = 5,
        STATE_REMOVE_PENDING = 6,
        STATE_VACATE_PENDING = 7,
        STATE_COMPLETED = 8,
        STATE_REJECTED = 9,
        STATE_REMOVED = 10,
        STATE_VACATED = 11,
        STATE_CANCELED = 12,
        STATE_NOT_RUN = 13,
        STATE_TERMINATED = 14,
        STATE_UNEXPANDED = 15,
        STATE_SUBMISSION_ERROR = 16,
        STATE_HOLD = 17,
        STATE_DEFERRED = 18,
        STATE_NOT_QUEUED = 19,
        STATE_PREEMPTED = 20,
        STATE_PREEMPT_PENDING = 21,
        STATE_RESUME_PENDING = 22,
    };

    // Bits of the flags word.
    static constexpr int SYSTEM_HOLD = 0x8;
    static constexpr int USER_HOLD = 0x10;
    // The hold bits other than the user hold (0x2, 0x8, 0x8000).
    static constexpr int HOLD_MASK = 0x800a;
    // The step is being moved to another cluster (a hold bit: it does not run meanwhile).
    static constexpr int MOVING = 0x2;
    static constexpr int NO_ALLOCATE = 0x20000;
    static constexpr int SCALE_ACROSS_DISPATCH = 0x40000;
    static constexpr int CHECKPOINTING = 0x800000;
    // A modification set the step's block value (the one it replaced is kept beside it).
    static constexpr int BLOCK_VALUE_MODIFIED = 0x200000;

    // Job types.
    static constexpr int SERIAL_JOB = 0;
    static constexpr int PARALLEL_JOB = 1;
    static constexpr int PVM_JOB = 2;
    static constexpr int NQS_JOB = 3;
    // Steps an external scheduler's start order places as serial steps, taking their class from the order
    // (4), and as parallel steps (5).
    static constexpr int SCHEDULER_CLASS_JOB = 4;
    static constexpr int SCHEDULER_PARALLEL_JOB = 5;

    // The command word of the streams that carry steps their writer holds locked already.
    static constexpr unsigned int UNLOCKED_ROUTE = 0x27000000;

    Step();
    ~Step() override;

    // The states in which the step still runs or is being started or ended on its machines: Pending,
    // Starting, Running, the Complete, Reject, Remove and Vacate Pending states, Preempted, Preempt Pending
    // and Resume Pending.
    bool isRunningLike() const;

    int sub_type() const override { return KZ_STEP; }
    const char* type_name() const override { return "Step"; }

    using JobStep::fetch;
    Element* fetch(const char* name) override { return JobStep::fetch(name); }
    int encode(KzStream& stream) override;
    int decode(KZ_Specification specification, KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;
    int routeFastPath(KzStream& stream) override;

    JobStep* getFirstJobStep(cursor_t&) override { return this; }
    JobStep* getNextJobStep(cursor_t&) override { return nullptr; }
    int size() override { return 1; }

    // References, traced under D_REFCOUNT: "+REF(STEP): <step id>: count incremented to <n>, label <l>."
    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;

    // The step lock, exclusive, shared and released, with the step lock traces (D_LOCKING); nothing at all
    // for a stream whose command word is UNLOCKED_ROUTE.
    void contextLock(KzStream* stream) override;
    void contextReadLock(KzStream* stream) override;
    void contextUnLock(KzStream* stream) override;
    // The step lock itself, for the daemons' own lock operations.
    Semaphore& stepLock() { return context_lock_; }

    // The message text, under the "messages lock": messages() appends, getMessages() copies it out (and
    // answers out), clearMessages() empties it.
    void messages(const string& text);
    string& getMessages(string& out);
    void clearMessages();

    // The name of a state ("Idle", "Running" ...); "Unknown" for a code outside the table.
    static const char* stateName(state_code state);
    const char* stateName() const { return stateName(state_); }
    // The rank of a state in kzrq's standard listing, which lists the higher first: Running 15, Starting 14,
    // Pending 13, Idle 12, 15 11, 17 10, NotQueued 9, RemovePending 3, Removed 2, Completed 1, any other 6.
    // The resource manager sorts a sorted answer by it (QueryParms::Q_SORTED_ANSWER).
    static int listingOrder(int state);

    const string& id() const { return id_; }
    void id(const string& v) { id_ = v; }
    // The owning job (null while the step belongs to none).
    Job* job() const { return job_; }
    void job(Job* j) { job_ = j; }

    state_code state() const { return state_; }
    state_code previousState() const { return previous_state_; }
    state_code stateCopy() const { return state_copy_; }
    long long stateChangeTime() const { return state_change_time_; }
    // Moves the step into a state: the previous state becomes the current one, the current one and its
    // copy become s, the change time is now. Nothing is logged; the caller traces the change.
    void changeState(state_code s);
    // Sets the four state fields as they are stored (a restored or received step).
    void restoreState(state_code state, state_code previous, long long changeTime);
    // The step's record in a job queue file: read back into this step / written (its job's record must be
    // stored). JobQueue::fetch(step) and JobQueue::store(step); 0, or -1 with errno. Defined with the job
    // queue (kzrapi/file/StepQueue.cpp).
    virtual int getFromQueue(JobQueue& queue);
    virtual int addToQueue(JobQueue& queue);
    // Drops the data of the step's last dispatch: its machines with their Status, the machines' usage,
    // the machine count and the dispatch time. A daemon's step adds what it keeps per dispatch.
    virtual void removeDispatchData();

    int flags() const { return flags_; }
    void flags(int v) { flags_ = v; }
    // The flags word with its three values, as one flags command sets them.
    void setFlags(int flags, long long a, long long b, long long c);
    long long flagValue(int i) const { return (i >= 0 && i < 3) ? flag_values_[i] : 0; }
    // Any hold bit set (HOLD_MASK or USER_HOLD).
    bool isHeld() const { return (flags_ & (HOLD_MASK | USER_HOLD)) != 0; }

    int jobType() const { return job_type_; }
    void jobType(int v) { job_type_ = v; }
    // The job key of a step of an external scheduler; -1 when none.
    int jobKey() const { return job_key_; }
    void jobKey(int v) { job_key_ = v; }
    int dispatchCount() const { return dispatch_count_; }
    void dispatchCount(int v) { dispatch_count_ = v; }
    long long dispatchTime() const { return dispatch_time_; }
    void dispatchTime(long long v) { dispatch_time_ = v; }
    // The per-dispatch start value: the time the first status report of a dispatch filled in (for an API
    // job the arrival time); 0 when none.
    long long dispatchStart() const { return dispatch_start_; }
    void dispatchStart(long long v) { dispatch_start_ = v; }
    int numberOfNetworks() const { return networks_; }
    void numberOfNetworks(int v) { networks_ = v; }
    long long preemptTimeStamp() const { return preempt_stamp_; }
    void preemptTimeStamp(long long v) { preempt_stamp_ = v; }
    long long preemptedTime() const { return preempted_time_; }
    void preemptedTime(long long v) { preempted_time_ = v; }
    int machineCount() const { return machine_count_; }
    void machineCount(int v) { machine_count_ = v; }
    int historyRecorded() const { return history_recorded_; }
    void historyRecorded(int v) { history_recorded_ = v; }
    const string& reservationRequest() const { return reservation_request_; }
    void reservationRequest(const string& v) { reservation_request_ = v; }
    int reservationBound() const { return reservation_bound_; }
    void reservationBound(int v) { reservation_bound_ = v; }
    // The reservation the step is bound to (empty: none), the second reservation text kept beside it, and
    // the binding state (4 bound by the central manager, 8 bound by method 8; 0 unbound). Tagged form only.
    const string& reservationId() const { return reservation_id_; }
    void reservationId(const string& v) { reservation_id_ = v; }
    const string& reservationIdBeside() const { return reservation_id_beside_; }
    void reservationIdBeside(const string& v) { reservation_id_beside_ = v; }
    int reservationBinding() const { return reservation_binding_; }
    void reservationBinding(int v) { reservation_binding_ = v; }
    // True when the step is bound to a reservation: it names one.
    bool boundToReservation() const { return !reservation_id_.empty(); }
    int completionCode() const { return completion_code_; }
    void completionCode(int v) { completion_code_ = v; }
    // The time the step last ended (seconds since the epoch; 0 while it has not). Tagged form only.
    long long completionDate() const { return completion_date_; }
    void completionDate(long long v) { completion_date_ = v; }
    // When the step was put on hold (seconds; 0 while it is not held).
    long long holdTime() const { return hold_time_; }
    void holdTime(long long v) { hold_time_ = v; }
    // The block value a modification set, and the one it replaced (both 0 until one did). Tagged form only.
    int blockValue() const { return block_value_; }
    void blockValue(int v) { block_value_ = v; }
    int previousBlockValue() const { return previous_block_value_; }
    void previousBlockValue(int v) { previous_block_value_ = v; }
    // The priority of the step's class as its class stanza gave it when a modification changed the class
    // (0 until one did). Tagged form only.
    int classPriority() const { return class_priority_; }
    void classPriority(int v) { class_priority_ = v; }
    // The start flag of the external scheduler's start order that started the step (1 when the order set
    // it, else 0). Tagged form only.
    int startFlag() const { return start_flag_; }
    void startFlag(int v) { start_flag_ = v; }
    // 1: every node an external scheduler's start order makes for the step (a job not of the API) gets a
    // master task of its own, a copy of the step's master task with one instance there. Tagged form only.
    int masterTaskFlag() const { return master_task_flag_; }
    void masterTaskFlag(int v) { master_task_flag_ = v; }
    // The usage totals over every dispatch of the step: its tasks' (job) usage and its starters' usage,
    // recomputed from the machine usages by recalcUsageTotal. Tagged form only.
    const Rusage& stepUsageTotal() const { return step_usage_total_; }
    const Rusage& starterUsageTotal() const { return starter_usage_total_; }
    void recalcUsageTotal();
    // The step's fair-share usage not yet counted: a new table (the caller's) with the CPU seconds of its
    // tasks' usage totals since the last call, under its owner's user and group names, stamped now; null
    // when there is none (no owner, or nothing new). A vacate counts what ran so far, the completion the
    // rest. label names the caller in the trace.
    FairShareHashtable* getFairShareData(const char* label, int vacating);
    // Makes a step that left its machines ready for its next dispatch: the per-dispatch start, the
    // completion code and the completion date are cleared; full also clears what the step collected over
    // its dispatches (the dispatch count, the machine usages with the usage totals, and the message text).
    void restoreStepToIdle(bool full);
    int priority() const { return priority_; }
    void priority(int v) { priority_ = v; }
    int checkpointing() const { return checkpointing_; }
    void checkpointing(int v) { checkpointing_ = v; }
    // The API port of an outstanding checkpoint request; -1 when none.
    int ckptApiPort() const { return ckpt_api_port_; }
    void ckptApiPort(int v) { ckpt_api_port_ = v; }
    // The host the outstanding checkpoint order came from (its sender's proved host), the order's kind
    // (CkptParms kinds; 0 when no order is under way) and the negotiator-notice mark (1: the negotiator
    // heard of the checkpoint's start and hears of its outcome). Tagged form only.
    const string& ckptRequesterHost() const { return ckpt_requester_host_; }
    void ckptRequesterHost(const string& v) { ckpt_requester_host_ = v; }
    int ckptOrderKind() const { return ckpt_order_kind_; }
    void ckptOrderKind(int v) { ckpt_order_kind_ = v; }
    int ckptNotifyNegotiator() const { return ckpt_notify_negotiator_; }
    void ckptNotifyNegotiator(int v) { ckpt_notify_negotiator_ = v; }
    // The routing of the command of another cluster whose checkpoint order is under way and waits for
    // its outcome (null for a requester of this cluster): the outcome goes back as RemoteCkptUpdate (146)
    // to the inbound job manager that handed the order on. Tagged form only, and only while set, so that
    // a job manager restarted meanwhile still answers. ckptRemote() takes a reference on the new one.
    RemoteCmdParms* ckptRemote() const { return ckpt_remote_.get(); }
    void ckptRemote(RemoteCmdParms* r) { ckpt_remote_.reset(r, "void Step::ckptRemote(RemoteCmdParms*)"); }
    // Forgets any checkpoint order: no requester (nor its routing), no kind, not checkpointing.
    void clearCkptOrder();
    // The virtual addresses of a checkpointable parallel step: the network they come from, the master's
    // address, the netmask of the network's server, the PolyFold job id, the host name the master address
    // stands for (the parallel environment's host: the step's first machine), and whether the step holds
    // addresses at its server (1 from their reservation to their release).
    const string& vipNetwork() const { return vip_network_; }
    void vipNetwork(const string& v) { vip_network_ = v; }
    const string& masterVirtualAddress() const { return master_virtual_address_; }
    void masterVirtualAddress(const string& v) { master_virtual_address_ = v; }
    const string& vipNetmask() const { return vip_netmask_; }
    void vipNetmask(const string& v) { vip_netmask_ = v; }
    const string& polyfoldJobId() const { return polyfold_job_id_; }
    void polyfoldJobId(const string& v) { polyfold_job_id_ = v; }
    const string& peHostName() const { return pe_host_name_; }
    void peHostName(const string& v) { pe_host_name_ = v; }
    int virtualAddressesHeld() const { return virtual_addresses_held_; }
    void virtualAddressesHeld(int v) { virtual_addresses_held_ = v; }
    // The job manager's alias of the step's addresses while it is mounted: "ADDRESS/PREFIX INTERFACE"
    // (empty: none), kept so that a job manager that restarts still takes it down and gives it back.
    const string& vipAlias() const { return vip_alias_; }
    void vipAlias(const string& v) { vip_alias_ = v; }
    // Forgets the virtual addresses (a step that arrives holds none, whatever its body says).
    void clearVirtualAddresses();
    const string& preemptingStepId() const { return preempting_step_; }
    void preemptingStepId(const string& v) { preempting_step_ = v; }
    int adapterPreemptable() const { return adapter_preemptable_; }
    void adapterPreemptable(int v) { adapter_preemptable_ = v; }
    int preemptable() const { return preemptable_; }
    void preemptable(int v) { preemptable_ = v; }
    // The lowest daemon version among the machines of the step.
    int nodeLevel() const { return node_level_; }
    void nodeLevel(int v) { node_level_ = v; }
    // The fan-out of the tree of execution daemons the step's start order went down (0 before one went).
    int fanout() const { return fanout_; }
    void fanout(int v) { fanout_ = v; }

    using MachineStatusList = AttributedList<KzMachine, Status>;
    // The machines of the step with the step's Status on each, in assignment order.
    MachineStatusList& machineStatusList() { return machines_; }
    // The first machine of the list (null when it is empty) and the ones after it, with the list's cursor.
    KzMachine* getFirstMachine(MachineStatusList::cursor_t& cursor) const;
    KzMachine* getNextMachine(MachineStatusList::cursor_t& cursor) const;
    // The step's Status on the machine, null when the machine is not in the list.
    Status* machineStatus(KzMachine& machine) const { return machines_.getAttribute(machine); }

    ContextList<Node>& nodes() { return nodes_; }
    // Appends the node (the step's list owns it).
    void addNode(Node* node);
    // The master task of the step's nodes, or null.
    Task* masterTask() const;
    // A task other than the master task, or null.
    Task* getAnyNonMasterTask() const;
    // The task instances of all tasks of all nodes.
    int taskInstanceCount() const;

    // The placement of an external scheduler's start order is built on the step in these steps.
    // saveNodes keeps a copy of the nodes as they are (their tasks with task ids, instances and CPUs) and
    // clears their placement (the tasks' instances and task ids, the nodes' machines) for the order's;
    // false, nothing changed, when the copy cannot be made. savedNodes() is the copy (null when none is
    // kept): the nodes as they were, the templates of the nodes the placement makes.
    bool saveNodes();
    ContextList<Node>* savedNodes() const { return saved_nodes_.get(); }
    // Puts the kept copy back in place of the nodes, so that a refused order leaves them as they were;
    // false when no copy is kept. dropSavedNodes forgets the copy once the placement stands.
    bool restoreNodes();
    void dropSavedNodes() { saved_nodes_.reset(); }
    // Appends `nodes` nodes, each shaped after templateNode (its name and resource requirements; a new
    // node when null) and counting one machine (instance counters 1), with one plain task shaped after
    // templateTask (its name, index, variables and resource requirements; a new task when null) without
    // instances, running `tasks` instances per machine, `tasks` in all, with the task ids given (none:
    // addTaskInstances numbers them). The nodes take the indexes after the highest the step has. The last
    // node made; null when nodes < 1.
    Node* expandStep(int nodes, int tasks, Node* templateNode, Task* templateTask, Vector<int>* taskIds);
    // A new master task shaped after the step's master task (its name, index, variables and resource
    // requirements), one instance per machine and one in all; null when the step has no master task.
    Task* copyMasterTask() const;
    // Makes the machine list anew from the nodes' machines in the order's positions, a new Status on each
    // machine (listed once however many nodes it serves), and sets the machine count to its length.
    void refreshMachineList();
    // Turns the nodes' machines into task instances and drops them. On each machine, in the order's
    // positions, the node's placed task (Node::placedTask) runs its instances per machine, named by the
    // task ids that machine took (an instance past them, or with none, takes the number after the highest
    // so far) and bound to the machine's CPU usages in order. A master task beside a placed task runs one
    // instance: the first node's on the step's first machine (the master machine), numbered before every
    // other; any other node's on its node's first machine, numbered after the instances there.
    void addTaskInstances();

    // The usage of each machine the step ran on.
    const Vector<MachineUsage*>& machineUsages() const { return machine_usages_; }
    // The adapter windows of the step's dispatch (an external scheduler's placement); the step owns them and
    // drops them with its dispatch data.
    const Vector<KzNetworkUsage*>& networkUsages() const { return network_usages_; }
    void addNetworkUsage(KzNetworkUsage* usage) { network_usages_.insert(usage); }
    void clearNetworkUsages();
    // The usage record of the named machine, or null.
    MachineUsage* findMachineUsage(const char* machine) const;
    MachineUsage* findMachineUsage(const KzMachine* machine) const {
        return machine == nullptr ? nullptr : findMachineUsage(machine->name().data());
    }
    // The usage record of the named machine, made (and kept) when the step has none.
    MachineUsage* getMachineUsage(const char* machine);

    static Step* (*_allocFcn)();

private:
    void lockMessages(const char* fn, bool exclusive);
    void unlockMessages(const char* fn);
    void clearMachineUsages();

    string id_;
    Job* job_ = nullptr;
    state_code state_ = STATE_IDLE;
    state_code previous_state_ = STATE_IDLE;
    state_code state_copy_ = STATE_IDLE;
    long long state_change_time_ = 0;
    int flags_ = 0;
    long long flag_values_[3] = {0, 0, 0};
    int job_type_ = SERIAL_JOB;
    int job_key_ = -1;
    int dispatch_count_ = 0;
    long long dispatch_time_ = 0;
    long long dispatch_start_ = 0;
    int networks_ = 0;
    // The CPU seconds of the usage totals already counted for fair share (this process's run only).
    double fair_share_counted_ = 0;
    long long preempt_stamp_ = 0;
    long long preempted_time_ = 0;
    int machine_count_ = 0;
    int history_recorded_ = 0;
    string reservation_request_;
    int reservation_bound_ = 0;
    string reservation_id_;
    string reservation_id_beside_;
    int reservation_binding_ = 0;
    int completion_code_ = 0;
    long long completion_date_ = 0;
    long long hold_time_ = 0;
    int block_value_ = 0;
    int previous_block_value_ = 0;
    int class_priority_ = 0;
    int start_flag_ = 0;
    int master_task_flag_ = 0;
    Rusage step_usage_total_;
    Rusage starter_usage_total_;
    int priority_ = 0;
    int checkpointing_ = 0;
    int ckpt_api_port_ = -1;
    string ckpt_requester_host_;
    Ref<RemoteCmdParms> ckpt_remote_;
    int ckpt_order_kind_ = 0;
    int ckpt_notify_negotiator_ = 0;
    string vip_network_;
    string master_virtual_address_;
    string vip_netmask_;
    string polyfold_job_id_;
    string pe_host_name_;
    int virtual_addresses_held_ = 0;
    string vip_alias_;
    string preempting_step_;
    int adapter_preemptable_ = 0;
    int preemptable_ = 0;
    int node_level_ = 0;
    int fanout_ = 0;
    MachineStatusList machines_;
    ContextList<Node> nodes_;
    std::unique_ptr<ContextList<Node>> saved_nodes_;
    Vector<MachineUsage*> machine_usages_;
    Vector<KzNetworkUsage*> network_usages_;

    // The step lock (stepLock), taken while the step is routed.
    Semaphore context_lock_{1, 0, 0};
    Semaphore messages_lock_;
    string messages_;
};
