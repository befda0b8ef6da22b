/*
 * Takes start orders from the negotiator, checks them against the configuration and the step's
 * state, marks the step pending and passes orders on to the execution daemons. Orders leave in two
 * ways: as the payload of a HierarchicalCommunique sent from a thread of its own, or as a
 * transaction on one machine's queue. jobStartCommand leads through takeDispatch and
 * initiateStepStart to markStepPending and sendStartOrders; later calls move the step to Starting,
 * send the master port, or stop, preempt and restart it. What they share is the step's machine
 * table and the Status of each machine in it.
 */
#include "schedd/dispatch/Dispatch.h"
#include "schedd/dispatch/StartdPreemptOutboundTransaction.h"

#include <arpa/inet.h>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/Printer.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/model/Usage.h"
#include "kzrapi/net/HierarchicalCommunique.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "kzrapi/thread/Thread.h"
#include "schedd/KwDaemon.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"
#include "schedd/dispatch/CompleteJobOutboundTransaction.h"
#include "schedd/dispatch/ExtendWallClockLimitsOutboundTransaction.h"
#include "schedd/dispatch/InitiateExecOutboundTransaction.h"
#include "schedd/dispatch/JobStartOutboundTransaction.h"
#include "schedd/dispatch/ScheddJobCmd.h"
#include "schedd/dispatch/ScheddJobStartOrder.h"
#include "schedd/dispatch/ScheddMasterPort.h"
#include "schedd/dispatch/StartdVacateOutboundTransaction.h"
#include "schedd/lifecycle/StepLifecycle.h"
#include "schedd/lifecycle/StepReports.h"

namespace {

// A missing job or an empty scheduler id counts as the built-in scheduler, so initiateStepStart
// asks for a job key only when a job names some other scheduler.
bool builtin_scheduler(const Job* job) {
    return job == nullptr || job->schedulerId().empty() || job->schedulerId() == Job::BUILTIN_SCHEDULER;
}

bool api_job(const KwStep* step) {
    const Job* job = step != nullptr ? step->job() : nullptr;
    return job != nullptr && job->apiFlag() == 1;
}

// Without a step or without step variables the flag reads as not set, so callers can ask before
// they know that either exists.
bool vars_flag(const KwStep* step, int mask) {
    const StepVars* v = step != nullptr ? step->stepVars() : nullptr;
    return v != nullptr && v->flagIsSet(mask);
}

// The machine at index i of the step's table, with its Status for the step (both null when absent).
ScheddMachine* table_machine(ScheddStep* step, int i, Status** status) {
    ScheddMachine* m = step->machine(i);
    // When asked for, the status is written on every call, null included, so a loop that reuses
    // one variable cannot see the Status of the machine before.
    if (status != nullptr) {
        *status = m != nullptr && step->step() != nullptr ? step->step()->machineStatus(*m) : nullptr;
    }
    return m;
}

// The number of entries of the step's machine table to walk: the step's machine count, bounded by the
// table's size (a count larger than the machines received leaves the last entries empty).
int table_count(ScheddStep* step) {
    int n = step->step() != nullptr ? step->step()->machineCount() : 0;
    // A count of 4 with a table of 3 walks entries 0 to 2; a count of 2 with a table of 8 walks 0
    // and 1. Entries inside the range can still be null, so a walk has to test them.
    return n < step->machineTableSize() ? n : step->machineTableSize();
}

// A new dispatch usage for the machine's Status, shared with the step's usage of that machine.
void init_dispatch_usage(KwStep* step, KzMachine* machine, Status* status) {
    // One usage object is attached in two places, so both see the same figures. Either place may
    // be absent: a null status or a machine without a usage record is skipped, and the other still
    // gets it.
    Ref<DispatchUsage> usage(new DispatchUsage(), "void ScheddStep::initDispatchUsage(KzMachine*, Status*)");
    if (status != nullptr) {
        status->dispatchUsage(usage.get());
    }
    if (MachineUsage* mu = step->getMachineUsage(machine->name().data())) {
        mu->addDispatchUsage(usage.get());
    }
}

// The master machine check of a start: a step that allocates machines needs at least one, and the master
// task's first placed instance (when the order placed one) must run on the step's first machine, the
// machine the start orders and the master-port notice treat as the master's.
bool verify_master_machine(KwStep* step) {
    if ((step->flags() & Step::NO_ALLOCATE) != 0) {
        return true;
    }
    Step::MachineStatusList::cursor_t cursor = nullptr;
    KzMachine* first = step->getFirstMachine(cursor);
    if (first == nullptr) {
        return false;
    }
    Task* master = step->masterTask();
    // With no master task, or no placed instance that names a machine, there is nothing to compare
    // and the check passes. Only a placed master on a machine other than the first makes it fail,
    // apart from an empty machine list.
    if (master == nullptr) {
        return true;
    }
    ContextList<TaskInstance>::cursor_t at = nullptr;
    TaskInstance* instance = master->instances().next(at);
    if (instance == nullptr || instance->machineName().empty()) {
        return true;
    }
    return Machine::nameCompare(instance->machineName().data(), first->name().data()) == 0;
}

// Logs what verify_master_machine looked at. It walks the same status list, so machine 0 in the
// log is the one the master task's first instance was compared with.
void display_machines(KwStep* step) {
    Step::MachineStatusList::cursor_t cursor = nullptr;
    int i = 0;
    for (KzMachine* m = step->getFirstMachine(cursor); m != nullptr; m = step->getNextMachine(cursor)) {
        Status* st = step->machineStatus(*m);
        dprintfx(D_ALWAYS, "Step %s machine %d: %s (status %s)\n", step->id().data(), i++, m->name().data(),
                 st != nullptr ? st->stateName() : "none");
    }
    Task* master = step->masterTask();
    ContextList<TaskInstance>::cursor_t at = nullptr;
    TaskInstance* instance = master != nullptr ? master->instances().next(at) : nullptr;
    dprintfx(D_ALWAYS, "Step %s: master task assigned to %s.\n", step->id().data(),
             instance != nullptr ? instance->machineName().data() : "(none)");
}

// Copies the placed instances of the received step's tasks into the step's tasks of the same node and task
// index (the instances the step had before are dropped).
void take_task_instances(KwStep& step, KwStep& received) {
    ContextList<Node>::cursor_t nc = nullptr;
    for (Node* rn = received.nodes().next(nc); rn != nullptr; rn = received.nodes().next(nc)) {
        ContextList<Node>::cursor_t mc = nullptr;
        Node* node = nullptr;
        // Nodes are paired by their index and not by their position in the list. A received node
        // without a partner is passed over, and nodes are never added to the step here.
        for (Node* n = step.nodes().next(mc); n != nullptr; n = step.nodes().next(mc)) {
            if (n->index() == rn->index()) {
                node = n;
                break;
            }
        }
        if (node == nullptr) {
            continue;
        }
        ContextList<Task>::cursor_t tc = nullptr;
        for (Task* rt = rn->tasks().next(tc); rt != nullptr; rt = rn->tasks().next(tc)) {
            ContextList<Task>::cursor_t lc = nullptr;
            for (Task* t = node->tasks().next(lc); t != nullptr; t = node->tasks().next(lc)) {
                if (t->index() != rt->index()) {
                    continue;
                }
                // The list is cleared only once a task has matched. A task the order does not
                // mention keeps its instances, while a matched task whose received list is empty
                // ends with none.
                t->instances().clearList();
                ContextList<TaskInstance>::cursor_t ic = nullptr;
                for (TaskInstance* ri = rt->instances().next(ic); ri != nullptr;
                     ri = rt->instances().next(ic)) {
                    // The received step keeps its own instances, so new ones are built here. Id,
                    // machine name and virtual address are what is carried over.
                    auto* copy = new TaskInstance(ri->id(), ri->machineName());
                    copy->virtualAddress(ri->virtualAddress());
                    t->addTaskInstance(copy);
                }
            }
        }
    }
}

// Prefix of the error text that initiateStepStart logs and stores in the step's messages when
// virtual addresses cannot be had.
const char* const kStartFn = "int KwDaemon::initiateStepStart(ScheddStep*, KwStep*)";

}  // namespace

Dispatch::Dispatch(JobStore& store, Spool& spool, const DrainControl& drain, JobKeys& keys,
                   ManagerLinks& links, StepReports& reports, StepLifecycle& lifecycle)
    : store_(store),
      spool_(spool),
      drain_(drain),
      keys_(keys),
      links_(links),
      reports_(reports),
      lifecycle_(lifecycle) {}

// The factories capture this object, so they must not outlive it. Only an instance that installed
// them clears them; a Dispatch that never did leaves those of another in place.
Dispatch::~Dispatch() {
    if (payloads_installed_) {
        JobStartOrder::_allocFcn = nullptr;
        HierJobCmd::_allocFcn = nullptr;
        HierMasterPort::_allocFcn = nullptr;
    }
}

// Makes the payload classes of tree messages build the job manager's own variants, each tied to
// this Dispatch. The slots belong to the classes and not to an object, so a second Dispatch that
// installs its factories replaces the first one's.
void Dispatch::installTreePayloads() {
    JobStartOrder::_allocFcn = [this](int flag) -> JobStartOrder* {
        return new ScheddJobStartOrder(flag, *this);
    };
    HierJobCmd::_allocFcn = [this]() -> HierJobCmd* { return new ScheddJobCmd(*this); };
    HierMasterPort::_allocFcn = [this]() -> HierMasterPort* { return new ScheddMasterPort(*this); };
    payloads_installed_ = true;
}

void Dispatch::knowConfiguredMachines() {
    Vector<string> names(0, 64);
    KzConfig::machineList(names);
    for (int i = 0; i < names.size(); ++i) {
        // The lookup itself is the purpose: the reference it returns is held for one pass of the
        // loop and is not used for anything else.
        Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(names[i].data(), 1),
                                             "Dispatch::knowConfiguredMachines");
    }
}

// ---------------------------------------------------------------------------------------------------------
// The start order from the negotiator

int Dispatch::takeDispatch(KwStep* kw, KwStep& received) {
    // kw was found by the id that came ahead of the step body, so the body must carry the same id.
    // This check and the machine checks below all run before kw is touched: a refused order leaves
    // the step's existing dispatch data as it was.
    if (received.id() != kw->id()) {
        dprintfx(D_ALWAYS, "JOB_START: The start order for step %s carries step %s; the order is refused.\n",
                 kw->id().data(), received.id().data());
        return START_REFUSED;
    }
    // Only machines of this cluster's configuration take a step: a start order naming any other machine
    // would send the user's job to a host that is no part of the cluster.
    Step::MachineStatusList::cursor_t cursor = nullptr;
    for (KzMachine* m = received.getFirstMachine(cursor); m != nullptr; m = received.getNextMachine(cursor)) {
        if (KzConfig::get_stanza(m->name(), KZ_MACHINE_STANZA) == nullptr) {
            dprintfx(D_ALWAYS,
                     "JOB_START: Step %s: the start order names machine %s, which the configuration does not "
                     "know; the order is refused.\n",
                     kw->id().data(), m->name().data());
            return START_REFUSED;
        }
        // Later progress is judged by each machine's Status. tryToEnqueue returns as soon as it
        // meets a machine without one, so a step that took such a machine could never be moved to
        // Starting there.
        if (received.machineStatus(*m) == nullptr) {
            dprintfx(D_ALWAYS, "JOB_START: Step %s: the start order gives machine %s no status; refused.\n",
                     kw->id().data(), m->name().data());
            return START_REFUSED;
        }
    }
    // The dispatch data of the order: the machines with their Status (the associations move over), the
    // machine count, the dispatch time, the node level and the placed task instances. Nothing else of the
    // received step is taken: the job manager's own record of the step (its state, flags, messages,
    // history) is not the negotiator's to change.
    kw->removeDispatchData();
    Step::MachineStatusList& to = kw->machineStatusList();
    Step::MachineStatusList::cursor_t at = nullptr;
    // Each association is unlinked from the received list and appended here, which keeps the order
    // of the machines. The order matters because verify_master_machine takes the first one as the
    // master's. Afterwards the received list is empty, so the count below falls back on the step's
    // own list.
    while (Step::MachineStatusList::AttributedAssociation* a = received.machineStatusList().delete_first()) {
        to.insert_last(a, at);
    }
    // An order with count 0 and three machines gives 3. A positive count is taken as it stands,
    // even when it differs from the length of the list, and table_count later bounds the walk for
    // that case.
    kw->machineCount(received.machineCount() > 0 ? received.machineCount() : to.count());
    // An order without a dispatch time is stamped with the present time, so the step does not keep
    // a time of 0.
    kw->dispatchTime(received.dispatchTime() != 0 ? received.dispatchTime()
                                                  : static_cast<long long>(kz_time()));
    kw->nodeLevel(received.nodeLevel());
    take_task_instances(*kw, received);
    return START_DONE;
}

// Serves one start order: reads the step id and the step body, tries the start and answers with
// one int. The return value tells only whether the answer went out; a refused start that was
// answered still returns true. result begins as START_REFUSED, so each path that does not reach
// initiateStepStart answers with a refusal.
bool Dispatch::jobStartCommand(KzStream& stream) {
    static const char* fn = "void KwDaemon::jobStartCommand(KzStream&)";
    // The low 24 bits are the command itself and the top byte is replaced. Command 110 is 0x6e, so
    // the stream's command becomes 0x3200006e, while code stays 110 for the test further down.
    unsigned int code = stream.command() & 0xffffffu;
    // The top byte selects the routing context of the job and step decoders: a start order.
    stream.set_command(code | (50u << 24));
    stream.decode();
    string id;
    if (!stream.route(id)) {
        dprintfx(D_ALWAYS, "JOB_START: Cannot receive step id from CM.\n");
        return false;
    }
    Vector<string> clusters(0, 5);
    // Command 110 has a cluster list between the step id and the body. It has to be read here, or
    // the step would be decoded from the wrong place in the stream.
    if (code == 110 && !stream.route(clusters)) {
        dprintfx(D_ALWAYS, "JOB_START: Cannot receive cluster list for step %s from CM.\n", id.data());
        return false;
    }
    dprintfx(D_TRANSACTION | D_ALWAYS, "@@@ JOB_START: Step id %s received from CM.\n", id.data());

    Ref<ScheddStep> step = Ref<ScheddStep>::adopt(store_.findStep(id, "jobStartCommand->findStep"), fn);
    if (step) {
        // The lock is held from here until the answer has gone out, so the test for Idle and the
        // move to Pending are one unit for everyone who takes this lock. No path between here and
        // the UnLock at the end may return early.
        step->Lock(fn, __LINE__);
    }
    int result = START_REFUSED;
    KwStep* kw = step ? step->step() : nullptr;
    if (kw == nullptr) {
        dprintfx(D_ALWAYS, "JOB_START:  Step %s cannot be found in Schedd.\n", id.data());
        // The negotiator has ordered a step that is not in the store, so it is told about the id
        // in addition to getting the refusal below.
        reports_.tellCMRemovedId(id);
    } else if (kw->state() != Step::STATE_IDLE) {
        dprintfx(D_ALWAYS, "JOB_START:  CM sent start order for Step %s whose state is %s.\n", id.data(),
                 kw->stateName());
        dprintfx(D_ALWAYS, "JOB_START:  ScheddReset is being sent to CM.\n");
        // Only an Idle step can be started by an order. Any other state means that the
        // negotiator's view of the step differs from the one held here, so the link is reset and
        // the step itself is left alone.
        links_.resetCM();
    } else {
        // The step body goes into a step of its own: only its dispatch data is then taken (takeDispatch).
        Ref<Step> received(Step::_allocFcn(), fn);
        Element* target = received.get();
        auto* rk = dynamic_cast<KwStep*>(received.get());
        if (rk == nullptr || !Element::route_decode(stream, target)) {
            dprintfx(D_ALWAYS, "JOB_START: Cannot receive step %s from CM.\n", id.data());
            // An order that cannot be read starts nothing, and the negotiator hears so: it must not count
            // the step as started.
            kw->removeDispatchData();
        } else if (takeDispatch(kw, *rk) == START_DONE) {
            if (vars_flag(kw, StepVars::SCALE_ACROSS)) {
                // Dispatch across clusters needs the multicluster services, which this job manager does not
                // offer: the step is not started here.
                dprintfx(
                    D_ALWAYS,
                    "JOB_START: Step %s is a scale-across step; scale-across dispatch is not available in "
                    "this job manager. The start order is refused.\n",
                    id.data());
                // takeDispatch has already moved the order's machines into kw, so they are taken
                // out again. The step's state was not changed on this path and stays Idle.
                kw->removeDispatchData();
            } else {
                result = initiateStepStart(step.get(), kw);
            }
        }
    }
    // Every outcome after the step lookup comes through here, a body that could not be read
    // included, so the negotiator gets exactly one int for the order.
    stream.encode();
    bool answered = stream.route(result) != 0;
    if (answered) {
        auto* net = dynamic_cast<NetRecordStream*>(&stream);
        dprintfx(D_XDR, "%s, fd = %d.\n", "bool NetStream::endofrecord(bool_t)",
                 net != nullptr ? net->get_fd() : -1);
        answered = stream.endofrecord(1) != 0;
    }
    if (step) {
        step->UnLock(fn, __LINE__);
    }
    return answered;
}

// ---------------------------------------------------------------------------------------------------------
// Step start initiation

int Dispatch::refuseStart(ScheddStep* step, KwStep* kw) {
    // Common way out for the checks in initiateStepStart: undoes the placement, hands the step to
    // the lifecycle as rejected and returns START_REFUSED, so that a check can return this call's
    // result directly. The rejection comes last and so finds the step with the order's dispatch
    // data already removed.
    dprintfx(D_SCHEDULER, "JOB_START: Removing dispatch data for Step %s.\n", kw->id().data());
    // The nodes an external scheduler's placement changed go back as they were before its order.
    kw->restoreNodes();
    kw->removeDispatchData();
    lifecycle_.scheddRejectStep(step);
    return START_REFUSED;
}

// Runs the checks of a start in order and, once they have passed, marks the step pending and sends
// the orders. It expects the order's dispatch data to be in kw already and the step to be locked,
// as jobStartCommand arranges. Whatever can refuse the placement stands ahead of markStepPending,
// because refuseStart undoes the placement but does not undo a queued Pending state.
int Dispatch::initiateStepStart(ScheddStep* step, KwStep* kw) {
    Job* job = kw->job();
    // 1. Job keys: the parallel steps of external schedulers take one, once the resource manager gave the
    // job manager its key base.
    if (kw->jobType() == Step::PARALLEL_JOB && !builtin_scheduler(job)) {
        // A negative base means that no key base has been given yet. The caller gets a code of its
        // own for this, distinct from a refusal, and no key is created.
        if (keys_.base() < 0) {
            return START_NO_JOB_KEYS;
        }
        kw->jobKey(keys_.createJobKey());
    }
    // 2. The master machine.
    if (!api_job(kw) && !verify_master_machine(kw)) {
        // The machines are logged before refuseStart, which removes the very data that is shown
        // here. Steps of API jobs do not come this way, since they are exempt from the master
        // machine check.
        display_machines(kw);
        dprintfx(D_ALWAYS, "JOB_START: Step %s: the master machine of the start order does not verify.\n",
                 kw->id().data());
        return refuseStart(step, kw);
    }
    // 3.
    dprintfx(D_ALWAYS, "JOB_START: Step %s on (%d) servers:\n", kw->id().data(), kw->machineCount());
    dprintfx(D_ALWAYS, "JOB_START: Step %s was dispatched at %s.\n", kw->id().data(),
             NLS_Time_r(kw->dispatchTime()).data());
    // 4. A drained or flushed job manager starts nothing.
    if (drain_.drainState() != DrainControl::DRAIN_NONE) {
        dprintfx(D_ALWAYS, "JOB_START: Step %s rejected. Schedd flushed or drained.\n", kw->id().data());
        return refuseStart(step, kw);
    }
    // 5. MPICH steps need nodes of level 3.4 or higher (a node level above 139).
    if (kw->nodeLevel() <= 139 && vars_flag(kw, StepVars::MPICH)) {
        // Only steps with the MPICH flag are held to the level: 139 is refused here and 140 goes
        // on to the machine table.
        dprintfx(D_ALWAYS,
                 "JOB_START: Step %s rejected. All nodes assigned are not running Kelda 3.4 or higher to run "
                 "MPICH jobs.\n",
                 kw->id().data());
        kw->messages(
            "This MPICH Job is not run, Because all the nodes allocated to Job are not running Keldane "
            "version "
            "3.4 or higher.\n");
        return refuseStart(step, kw);
    }
    // 6. The machine table.
    step->createMachineList();
    // This loop only logs. The same table gives sendStartOrders its destinations and turns the
    // index of a direct transaction into a machine, so it has to be built before any order goes
    // out.
    for (int i = 0; i < table_count(step); ++i) {
        if (ScheddMachine* m = step->machine(i)) {
            dprintfx(D_TREEDUMP | D_SCHEDULER, "createMachineList: Step %s on %s.\n", kw->id().data(),
                     m->name().data());
        }
    }
    // 7, 8. DCE tokens and the cluster record's flag values are not part of this system (DCE is refused at
    // configuration; the cluster record sets no such values).
    // 9. Checkpoint virtual IP addresses of a checkpointable parallel step: reserved anew, or taken again
    // from the step's checkpoint subdirectory at a restart; a step that cannot have them is not started.
    if (kw->usesVirtualAddresses()) {
        // A restart has to get back the addresses the checkpoint was taken with, so it reads them
        // from the saved files. A first start reserves new ones and writes the files a later
        // restart will need.
        const bool restart = kw->restartsFromCkpt();
        string error;
        int rc = 0;
        if (restart) {
            rc = kw->addPolyFoldVirtualRestartInfo(error);
            rc = rc == 0 ? kw->addPolyFoldJobIdInfo(error) : rc;
        } else {
            const string owner = job != nullptr ? job->owner() : string();
            const string subdir = kw->ckptSubdir();
            string vip_file;
            string id_file;
            // Each stage runs only if the ones before it returned 0, so rc keeps the first failure
            // and the rest are skipped. If writeVipFile returns 3, for example, no job id file is
            // created and rc is still 3 at the test below. The text of each file is made before
            // the file is written.
            rc = kw->addPolyFoldVirtualInfo(vip_file, error);
            rc = rc == 0 ? KwStep::writeVipFile(vip_file, subdir, owner, error) : rc;
            rc = rc == 0 ? kw->createPolyFoldJobIdFile(id_file, error) : rc;
            rc = rc == 0 ? KwStep::writePolyFoldJobIdFile(id_file, subdir, owner, error) : rc;
        }
        if (rc != 0) {
            const char* which =
                restart
                    ? "Errors encountered while adding PolyFold virtual IP addresses to job step on restart "
                      "from a checkpoint.\n"
                    : "Errors encountered while adding PolyFold virtual IP addresses to job step.\n";
            string message = string(kStartFn) + ": " + kw->id() + ": " + which;
            dprintfx(D_ALWAYS, "%s%s", error.data(), message.data());
            // The stored text begins with the detail from the stage that failed, followed by the
            // general sentence with the function name and step id.
            kw->messages(error + message);
            // A stage can fail after the addresses were reserved, for instance when writing the
            // file, so they are given back before the step is refused.
            kw->releaseVirtualAddresses();
            return refuseStart(step, kw);
        }
        // The execution daemons send this step's checkpoint orders through the master of its master host.
        kw->stepVars()->flags(kw->stepVars()->flags() | StepVars::CKPT_VIRTUAL_MASTER);
    }
    // 10.
    int result = markStepPending(step);
    // For a step that allocates machines, markStepPending has by now queued the machines and
    // written the step to the job queue. An execution daemon that answers the order quickly
    // therefore meets a step that is already Pending.
    if (result >= 0) {
        sendStartOrders(step, kw);
    }
    if (result == START_DONE) {
        // Counting and announcing need exactly START_DONE, while sending goes by the sign of the
        // result.
        starts_.fetch_add(1);
        lifecycle_.announceDispatch(step);
    }
    return result;
}

// Moves a startable step and its machines to Pending and saves it. Idle, Unexpanded and Submission
// Error count as startable; any other state is reported and refused. A NO_ALLOCATE step returns
// START_DONE with its state unchanged, since it has no machines to queue.
int Dispatch::markStepPending(ScheddStep* step) {
    static const char* fn = "int KwDaemon::markStepPending(ScheddStep*)";
    KwStep* kw = step->step();
    int state = kw->state();
    int result = START_DONE;
    if (state == Step::STATE_IDLE || state == Step::STATE_UNEXPANDED ||
        state == Step::STATE_SUBMISSION_ERROR) {
        // A first dispatch (count 0) always passes. With a count of 1 or more the step has been
        // dispatched before, and without the RESTARTABLE flag it is completed with a mail instead
        // of being run a second time.
        if (kw->dispatchCount() >= 1 && !vars_flag(kw, StepVars::RESTARTABLE)) {
            lifecycle_.completeNonRestartableJob(step, StepLifecycle::MAIL_NONRESTARTABLE_ENDED);
            result = START_REFUSED;
        }
    } else {
        dprintfx(D_ALWAYS, "JOB_START: Step %s not marked idle.\n", kw->id().data());
        reports_.verifyJobStatus(step);
        result = START_REFUSED;
    }
    if (result == START_DONE && (kw->flags() & Step::NO_ALLOCATE) == 0) {
        Step::MachineStatusList::cursor_t cursor = nullptr;
        for (KzMachine* m = kw->getFirstMachine(cursor); m != nullptr; m = kw->getNextMachine(cursor)) {
            Status* st = kw->machineStatus(*m);
            if (st != nullptr) {
                // Each machine gets its own Pending state and a fresh usage record. The step as a
                // whole follows after the loop, and the write to the job queue comes last so that
                // the saved record includes all of these changes.
                step->enqueueStep(dynamic_cast<ScheddMachine*>(m), st, Status::STATE_PENDING);
            }
            init_dispatch_usage(kw, m, st);
        }
        store_.requeueStep(step, Step::STATE_PENDING);
        store_.writeStepToJobQueue(kw, fn);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------------------
// Orders down the tree

void (*Dispatch::treeSendHook)(HierarchicalCommunique*) = nullptr;

// Takes over hc whatever happens: the sending thread gets it, or the hook does, or it is deleted
// here when the thread cannot be started. Callers must therefore not use hc after this call, and
// they are not told of a failure, which is only logged.
void Dispatch::startRootSend(HierarchicalCommunique* hc, const char* what, const string& step_id) {
    // A hook that is set receives the message in place of the thread; on that path nothing here
    // sends or deletes it.
    if (treeSendHook != nullptr) {
        treeSendHook(hc);
        return;
    }
    int rc = Thread::start(Thread::default_attrs, &HierarchicalCommunique::rootSend, hc, 1,
                           "HierarchicalCommunique::rootSend");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "%s: Step %s: cannot start the thread that sends the tree message, rc = %d.\n",
                 what, step_id.data(), rc);
        // Never sent: the creator deletes it.
        delete hc;
    }
}

void Dispatch::sendStartOrders(ScheddStep* step, KwStep* kw) {
    // Such a step has no machines to send to. For an API job the API process is told instead, and
    // for other jobs nothing is sent.
    if ((kw->flags() & Step::NO_ALLOCATE) != 0) {
        dprintfx(D_STEP, "JOB_START: Step %s starting remove for NO_ALLOCATE job.\n", kw->id().data());
        // The API process of such a step runs it itself.
        if (ApiNotices::apiJob(step)) {
            lifecycle_.api().tellISS(step);
        }
        return;
    }
    Vector<string> names(0, 5);
    // A scale-across step is never started here (see jobStartCommand): its machines are the table's too.
    for (int i = 0; i < table_count(step); ++i) {
        // Empty table entries are skipped, so the destinations are the machines really present, in
        // table order.
        if (ScheddMachine* m = step->machine(i)) {
            names.insert(m->name());
        }
    }
    hierarchicalJobStart(step, kw, names, 1, nullptr);
}

// Wraps the step in a start order and sends it down the tree to the named machines as one message.
// The cluster name is set only when a cluster is given; sendStartOrders passes none.
void Dispatch::hierarchicalJobStart(ScheddStep* step, KwStep* kw, Vector<string>& names, int flag,
                                    KzMCluster* cluster) {
    (void)step;
    const char* id = kw->id().data();
    auto* hc = new HierarchicalCommunique(KIND_SCHEDD, KIND_STARTD, 1);
    dprintfx(D_HIERARCHICAL, "H_JOB_START: %s: Instantiated Hierachical Communique for step %s.\n", id, id);
    // The step records the fan-out of this communique before it is put into the order, so the step
    // that the order carries already has the value.
    kw->fanout(hc->fanout());
    hc->destination(names);
    if (dprintf_flag_is_set(D_HIERARCHICAL)) {
        for (int i = 0; i < names.size(); ++i) {
            dprintfx(D_HIERARCHICAL, "H_JOB_START: %s: Added destination machine %s for step %s.\n", id,
                     names[i].data(), id);
        }
    }
    dprintfx(D_HIERARCHICAL, "H_JOB_START: %s: Instantiating Job Start Order for step %s.\n", id, id);
    Ref<ScheddJobStartOrder> order(new ScheddJobStartOrder(flag, *this),
                                   "void KwDaemon::hierarchicalJobStart");
    order->setStep(kw);
    if (cluster != nullptr) {
        order->clusterName(cluster->name());
    }
    dprintfx(D_HIERARCHICAL,
             "H_JOB_START: %s: Set JobStartOrder as data for HierarchicalCommunique for step %s.\n", id, id);
    hc->data(order.get());
    hc->originator(KzConfig::local_host_name());
    dprintfx(D_HIERARCHICAL, "H_JOB_START: %s: HC originator is %s for step %s.\n", id,
             hc->originator().data(), id);
    // Counts one per tree message, however many machines it goes to. It is raised before the
    // thread starts, so a message that could not be sent is counted as well.
    start_orders_.fetch_add(1);
    startRootSend(hc, "H_JOB_START", kw->id());
}

// Sends the master task's port to all machines of the step once everything needed is there: every
// machine far enough, a parallel step and a port above 0. If something is missing it returns
// without an error, so it can be called at each sign of progress. With three machines in Starting,
// Running and Pending, for example, it does nothing.
void Dispatch::tryToSendMasterPort(ScheddStep* step) {
    KwStep* kw = step->step();
    const char* id = step->id().data();
    dprintfx(D_STEP | D_SCHEDULER, "%s: Trying to send Master Port for step %s.\n",
             "void KwDaemon::tryToSendMasterPort(ScheddStep*)", id);
    // Every machine must have reached Starting. The master task announces its port from a running task,
    // so its own machine (and any other whose tasks already run) is past Starting by then: Running counts.
    int n = table_count(step);
    for (int i = 0; i < n; ++i) {
        Status* st = nullptr;
        if (table_machine(step, i, &st) == nullptr || st == nullptr ||
            (st->state() != Status::STATE_STARTING && st->state() != Status::STATE_RUNNING)) {
            return;
        }
    }
    // An empty table passes the loop above without a single test, so n == 0 has to be ruled out
    // here. That also guarantees that machine(0), named below as the master's machine, exists.
    if (kw == nullptr || kw->jobType() != Step::PARALLEL_JOB || n == 0 || step->masterPort <= 0) {
        return;
    }
    auto* hc = new HierarchicalCommunique(KIND_SCHEDD, KIND_STARTD, 1);
    dprintfx(D_HIERARCHICAL, "H_SENDPORT: %s: Instantiated Hierachical Communique for step %s.\n", id, id);
    for (int i = 0; i < n; ++i) {
        // The first loop returned on any null entry, so the machines can be used here without
        // another test.
        hc->destination(step->machine(i)->name());
        dprintfx(D_HIERARCHICAL, "H_SENDPORT: %s: Added destination machine %s for step %s.\n", id,
                 step->machine(i)->name().data(), id);
    }
    dprintfx(D_HIERARCHICAL, "H_SENDPORT: %s: Instantiating Job Start Order for step %s.\n", id, id);
    Ref<ScheddMasterPort> port(
        new ScheddMasterPort(*this, step->id(), step->masterPort, step->machine(0)->name()),
        "void KwDaemon::tryToSendMasterPort(ScheddStep*)");
    dprintfx(D_HIERARCHICAL, "H_SENDPORT: %s: The step task instance count is %d.\n", id,
             kw->taskInstanceCount());
    dprintfx(D_HIERARCHICAL,
             "H_SENDPORT:%s:Set ScheddMasterPort as data for HierarchicalCommunique for step %s.\n", id, id);
    hc->data(port.get());
    hc->originator(KzConfig::local_host_name());
    dprintfx(D_HIERARCHICAL, "H_SENDPORT: %s: HC originator is %s for step %s.\n", id,
             hc->originator().data(), id);
    startRootSend(hc, "H_SENDPORT", step->id());
}

// Builds a communique for the destinations and leaves the rest to the overload below. destinations
// says where the message goes, while machines is an optional list carried inside the order. The
// preempt argument is fixed at 1, and the overload uses it only for command 95.
void Dispatch::sendHierJobCmd(const string& step_id, int command, Vector<string>& destinations,
                              Vector<string>* machines, long long dispatch_time, int* value) {
    static const char* fn =
        "void KwDaemon::sendHierJobCmd(string&, int, Vector<string>&, Vector<string>*, long "
        "int, int*)";
    const char* name = transaction_name(command);
    auto* hc = new HierarchicalCommunique(KIND_SCHEDD, KIND_STARTD, 0);
    if (dprintf_flag_is_set(D_HIERARCHICAL)) {
        // The text is put together only when the debug flag is set. Destinations a and b give "[0]
        // a [1] b ".
        string list;
        for (int i = 0; i < destinations.size(); ++i) {
            list += "[";
            list += to_string(i);
            list += "] ";
            list += destinations[i];
            list += " ";
        }
        dprintfx(
            D_HIERARCHICAL,
            "%s: Instantiated Hierachical Communique with transaction %s for step %s. destination list = "
            "\" %s\"\n",
            fn, name, step_id.data(), list.data());
    }
    hc->destination(destinations);
    sendHierJobCmd(hc, step_id, command, machines, dispatch_time, 1, value);
}

// Fills a ScheddJobCmd, attaches it to hc and passes hc to startRootSend, so the caller has given
// hc away. The destinations must already be set on it, because they are not touched here.
void Dispatch::sendHierJobCmd(HierarchicalCommunique* hc, const string& step_id, int command,
                              Vector<string>* machines, long long dispatch_time, int preempt, int* value) {
    const char* id = step_id.data();
    Ref<ScheddJobCmd> order(new ScheddJobCmd(*this),
                            "void KwDaemon::sendHierJobCmd(HierarchicalCommunique*, ...)");
    order->stepId(step_id);
    order->command(command);
    order->dispatchTime(dispatch_time);
    // A null pointer means that the order carries no value, which keeps that case apart from a
    // value of 0.
    if (value != nullptr) {
        order->value(*value);
    } else {
        order->clearValue();
    }
    // The order gets a list of its own on the heap. In sendCommands the source is a local
    // variable, which may be gone before the sending thread reads the order. An empty list is
    // treated like none.
    if (machines != nullptr && machines->size() > 0) {
        auto* copy = new Vector<string>(0, 5);
        for (int i = 0; i < machines->size(); ++i) {
            copy->insert((*machines)[i]);
        }
        order->machineList(copy);
    }
    if (command == 95) {
        order->preempt(preempt);
    }
    dprintfx(D_HIERARCHICAL,
             "H_JOBCMD: %s: Set ScheddJobCmd as data for HierarchicalCommunique for step %s.\n", id, id);
    hc->data(order.get());
    hc->originator(KzConfig::local_host_name());
    dprintfx(D_HIERARCHICAL, "H_JOBCMD: %s: HC originator is %s for step %s.\n", id, hc->originator().data(),
             id);
    job_orders_.fetch_add(1);
    startRootSend(hc, "H_JOBCMD", step_id);
}

// Decides from one machine's Status what a command means for it. The name goes into destinations
// when the execution daemon there has to get the order, into machines when it only travels inside
// the order, or into neither. The Status may be requeued on the way. The result is 1 or 0, and
// sendCommands combines the results of all machines, so one 0 decides the whole.
int Dispatch::getDestinationNodes(int command, ScheddStep* step, ScheddMachine* machine, Status* status,
                                  Vector<string>& destinations, Vector<string>& machines) {
    static const char* fn =
        "int KwDaemon::getDestinationNodes(int, ScheddStep*, ScheddMachine*, Status*, "
        "Vector<string>&, Vector<string>&)";
    // The state is read once, ahead of any requeue, so all tests below refer to the state on
    // entry.
    int s = status->state();
    const string& name = machine->name();
    auto requeue = [&](int code) {
        step->requeueStep(machine, status, static_cast<Status::state_code>(code));
    };
    switch (command) {
        case 53:
            // States 0, 11, 13 and 14 need no order: 0 and 14 are moved to 13, the other two stay,
            // and all four are listed in machines. A machine in state 14 also gets a VACATE event
            // in its usage, if it has one, before it is moved.
            switch (s) {
                case 0:
                    requeue(13);
                    machines.insert(name);
                    return 1;
                case 11:
                case 13:
                    machines.insert(name);
                    return 1;
                case 14:
                    if (DispatchUsage* u = status->dispatchUsage()) {
                        u->update_event(0, "VACATE", static_cast<long long>(kz_time()));
                    }
                    requeue(13);
                    machines.insert(name);
                    return 1;
                default:
                    break;
            }
            // Reached only by states the switch does not handle. A NO_ALLOCATE step has no order
            // to wait for and answers 1.
            if (step->step() != nullptr && (step->step()->flags() & Step::NO_ALLOCATE) != 0) {
                return 1;
            }
            // These states get the order and move to 8. As 8 is not in this set, a second command
            // 53 finds nothing to do and does not send the order again; it still returns 0.
            if (s == 1 || s == 2 || s == 3 || s == 4 || s == 18 || s == 19 || s == 20) {
                dprintfx(D_STEP, "%s: Step %s queueing remove order to %s.\n", fn, step->id().data(),
                         name.data());
                requeue(8);
                destinations.insert(name);
            }
            return 0;
        case 55: {
            int index = step->machineIndex(machine);
            // A direct verify or start order that is still queued for this machine makes another
            // one needless. The machine then goes into neither list. nodeReStartThread sets the
            // start flag tested here.
            if ((step->orderFlags(index) & (DIRECT_VERIFY_QUEUED | DIRECT_START_QUEUED)) != 0) {
                dprintfx(D_STEP,
                         "%s: Step %s previous verify request still queued to %s. Not queuing new one.\n", fn,
                         step->id().data(), name.data());
                return 1;
            }
            // Machines in these three states are only named in the order, and all others receive
            // it. This command changes no Status and returns 1 in each case.
            if (s == 0 || s == 11 || s == 13) {
                machines.insert(name);
            } else {
                destinations.insert(name);
            }
            return 1;
        }
        case 56:
            // Works like command 53 with other target states: 11 and 14 go to 0, and the states
            // that get the order go to 10. State 10 falls to the default, so repeating the command
            // sends nothing more. States 12 and 15 are listed in machines but still answer 0.
            switch (s) {
                case 0:
                    machines.insert(name);
                    return 1;
                case 11:
                    requeue(0);
                    machines.insert(name);
                    return 1;
                case 14:
                    if (DispatchUsage* u = status->dispatchUsage()) {
                        u->update_event(0, "VACATE", static_cast<long long>(kz_time()));
                    }
                    requeue(0);
                    machines.insert(name);
                    return 1;
                case 1:
                case 2:
                case 3:
                case 4:
                case 18:
                case 19:
                case 20:
                    dprintfx(D_STEP, "%s: Step %s queueing vacate order to %s.\n", fn, step->id().data(),
                             name.data());
                    requeue(10);
                    destinations.insert(name);
                    return 0;
                case 12:
                case 15:
                    machines.insert(name);
                    return 0;
                default:
                    return 0;
            }
        case 89:
            // States 0 and 13 move to 11 and, like 11 itself, answer 1 with no order sent. Any
            // other state gets the order and answers 0. No Status changes on that path, so a
            // repeated command sends the order again.
            if (s == 0 || s == 13) {
                requeue(11);
                return 1;
            }
            if (s == 11) {
                return 1;
            }
            destinations.insert(name);
            return 0;
        case 219:
            // Goes to the machine whatever its state is and leaves the Status alone. Because it
            // answers 1, sendCommands returns 1 for this command.
            destinations.insert(name);
            return 1;
        default:
            return 1;
    }
}

// Asks getDestinationNodes about each machine and then sends one tree message to all the
// destinations found. The result is 1 only if every machine answered 1: answers of 1, 0 and 1 give
// 0, and a step without machines gives 1.
int Dispatch::sendCommands(ScheddStep* step, KwStep* kw, int command, int* value) {
    Vector<string> destinations(0, 5);
    Vector<string> machines(0, 5);
    int result = 1;
    // A scale-across step is never dispatched by this job manager, so every step's machines are its
    // machine status list.
    Step::MachineStatusList::cursor_t cursor = nullptr;
    for (KzMachine* m = kw->getFirstMachine(cursor); m != nullptr; m = kw->getNextMachine(cursor)) {
        Status* st = kw->machineStatus(*m);
        auto* sm = dynamic_cast<ScheddMachine*>(m);
        if (st == nullptr || sm == nullptr) {
            continue;
        }
        // The &= does not cut short: the call is made for every machine even after a 0, which is
        // needed because it also requeues the Status and fills the lists.
        result &= getDestinationNodes(command, step, sm, st, destinations, machines);
    }
    // Without a destination no message goes out, even if machines holds names. Any state changes
    // made in the loop remain.
    if (destinations.size() > 0) {
        sendHierJobCmd(kw->id(), command, destinations, &machines, kw->dispatchTime(), value);
    }
    return result;
}

// Treats command 95 as a preempt and any other command as a resume. Steps with a node level above
// 139 get one tree message; the rest get one direct transaction for each machine.
void Dispatch::sendPreemptOrResume(ScheddStep* step, int command, int preempt) {
    KwStep* kw = step->step();
    const char* tag = command == 95 ? "H_JOB_PREEMPT" : "H_JOB_RESUME";
    const char* id = kw->id().data();
    int n = table_count(step);
    if (kw->nodeLevel() > 139) {
        auto* hc = new HierarchicalCommunique(KIND_SCHEDD, KIND_STARTD, 0);
        dprintfx(D_HIERARCHICAL, "%s: %s: Instantiated Hierachical Communique for step %s.\n", tag, id, id);
        Vector<string> names(0, 5);
        for (int i = 0; i < n; ++i) {
            ScheddMachine* m = table_machine(step, i, nullptr);
            if (m != nullptr) {
                names.insert(m->name());
                dprintfx(D_HIERARCHICAL, "%s: %s: Added destination machine %s for step %s.\n", tag, id,
                         m->name().data(), id);
            }
        }
        hc->destination(names);
        // This order goes out without a machine list, with a dispatch time of 0 and with no value.
        // The overload stores the preempt argument for command 95 and ignores it for a resume.
        sendHierJobCmd(hc, kw->id(), command, nullptr, 0, preempt, nullptr);
        return;
    }
    for (int i = 0; i < n; ++i) {
        ScheddMachine* m = table_machine(step, i, nullptr);
        if (m == nullptr) {
            continue;
        }
        // On the direct path the class of the transaction tells a preempt from a resume, and the
        // preempt argument is not used.
        if (command == 95) {
            queueToStartd(m, new StartdPreemptOutboundTransaction(step, i, *this));
        } else {
            queueToStartd(m, new StartdResumeOutboundTransaction(step, i, *this));
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Direct transactions

void Dispatch::sendCompleteJob(ScheddMachine* machine, ScheddStep* step, int index) {
    // The new transaction belongs to queueToStartd from here on, even if machine is null, so
    // nothing has to be freed here.
    queueToStartd(machine, new CompleteJobOutboundTransaction(step, index, *this));
}

void Dispatch::sendStartdPreempt(ScheddMachine* machine, ScheddStep* step, int index) {
    queueToStartd(machine, new StartdPreemptOutboundTransaction(step, index, *this));
}

void Dispatch::sendExtendWallClockLimits(ScheddMachine* primary, ScheddStep* step, long long seconds,
                                         int hard, int soft) {
    // primary must not be null. Its name is read while the transaction is being built, which is
    // before queueToStartd tests the pointer.
    queueToStartd(primary, new ExtendWallClockLimitsOutboundTransaction(step, primary->name(), seconds, hard,
                                                                        soft, *this));
}

// Takes over t in both cases. With a machine it goes to that machine's startd queue; without one
// the local Ref holds it and lets go of it on return, and the result is 0. That is why callers can
// pass a new transaction and ignore the result.
int Dispatch::queueToStartd(KzMachine* machine, OutboundTransAction* t) {
    if (machine == nullptr) {
        Ref<OutboundTransAction> refused(t, "Dispatch::queueToStartd");
        return 0;
    }
    return machine->queues().queueStartd(t);
}

// Moves the step to Starting once every machine's Status is Starting. One machine in any other
// state ends the call with nothing changed, so the work is done by the call that follows the last
// machine's change. Running does not count here, unlike in tryToSendMasterPort.
void Dispatch::tryToEnqueue(ScheddStep* step) {
    KwStep* kw = step->step();
    int n = table_count(step);
    for (int i = 0; i < n; ++i) {
        Status* st = nullptr;
        if (table_machine(step, i, &st) == nullptr || st == nullptr ||
            st->state() != Status::STATE_STARTING) {
            return;
        }
    }
    // A step that is waiting to be preempted keeps that state, since Starting would overwrite it.
    // The exec order and the write to the job queue below still take place.
    if (kw->state() != Step::STATE_PREEMPT_PENDING) {
        store_.requeueStep(step, Step::STATE_STARTING);
    }
    if (kw->jobType() == Step::PARALLEL_JOB || kw->jobType() == Step::PVM_JOB) {
        // Parallel and PVM steps get a single exec order, sent to the machine at index 0. Other
        // job types get none from here.
        ScheddMachine* first = step->machine(0);
        if (first == nullptr) {
            dprintfx(D_ALWAYS, "START_EXEC: Step %s cannot queue InitiateExecOutbound to %s.\n",
                     kw->id().data(), "");
        } else {
            auto* t = new InitiateExecOutboundTransaction(step, 0, *this);
            dprintfx(D_STEP, "START_EXEC: Step %s InitiateExecOutbound sent to Startd on %s.\n",
                     kw->id().data(), first->name().data());
            queueToStartd(first, t);
        }
    }
    // Starting is answered for to nobody (the execution daemon had its answer, a parallel step's order went
    // before): it shares the sync of the step's next change or the queue's flusher's.
    store_.writeStepToJobQueue(kw, "void KwDaemon::tryToEnqueue(ScheddStep*)", false);
}

namespace {

// The second argument of nodeReStartThread: the machine index and the component.
struct RestartOrder {
    int index;
    Dispatch* dispatch;
};

}  // namespace

// Starts a thread that sends the start order again to one machine, so the caller neither waits nor
// needs to give up a lock it holds on the step.
void Dispatch::nodeReStartCommand(ScheddStep* step, int index) {
    // The reference is taken before the thread starts, because the thread may finish and release
    // it before start returns. Normally nodeReStartThread releases it; if no thread was started,
    // that is done below together with deleting the order.
    step->get_stepRef("nodeReStartCommand");
    auto* order = new RestartOrder{index, this};
    int rc = Thread::start(Thread::default_attrs, &Dispatch::nodeReStartThread, step, order, 1,
                           "nodeReStartThread");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "nodeReStartCommand: Cannot start thread to re-start step %s.  rc = %d\n",
                 step->id().data(), rc);
        delete order;
        step->rel_stepRef("nodeReStartCommand");
        return;
    }
    dprintfx(D_STEP, "nodeReStartCommand: Thread TI-%d successfully started to re-start step.\n", rc);
}

// Thread body for nodeReStartCommand. It owns the order and one reference to the step. Time may
// have passed since the request, so it locks the step, looks the machine up again by index and
// queues a new start only if that machine is still Pending.
void Dispatch::nodeReStartThread(void* s, void* i) {
    static const char* fn = "static void KwDaemon::nodeReStartThread(void*, void*)";
    auto* step = static_cast<ScheddStep*>(s);
    auto* order = static_cast<RestartOrder*>(i);
    // Both fields are copied out so that the order can be freed at once. dispatch refers to the
    // Dispatch object itself and not to the pointer inside the order, so it stays valid after the
    // delete.
    int index = order->index;
    Dispatch& dispatch = *order->dispatch;
    delete order;
    step->Lock(fn, __LINE__);
    Status* st = nullptr;
    ScheddMachine* m = table_machine(step, index, &st);
    // A missing machine is logged. A machine that is present but has no Status is passed over
    // silently, so st is not null in the second branch.
    if (st != nullptr || m == nullptr) {
        if (m == nullptr) {
            dprintfx(D_ALWAYS, "RESTART: Step %s unable to queue initiate job command to %s.\n",
                     step->id().data(), "");
        } else if (st->state() == Status::STATE_PENDING) {
            auto* t = new JobStartOutboundTransaction(step, index, dispatch);
            // The flag is set before the transaction is queued, so a verify request (command 55)
            // that looks at it sees the start as pending from the outset. The other flag bits are
            // kept.
            step->orderFlags(index, step->orderFlags(index) | DIRECT_START_QUEUED);
            queueToStartd(m, t);
        }
    }
    step->UnLock(fn, __LINE__);
    // The reference goes last, after the unlock, because the step might not exist any more once it
    // is released.
    step->rel_stepRef("nodeReStartCommand");
}

// Queues a direct vacate order to each machine in the step's table, without using the tree and
// without changing any Status. The lock is taken shared because the table is only read. A missing
// machine is logged and the others still get their order.
void Dispatch::queueVacateOrder(ScheddStep* step) {
    static const char* fn = "void KwDaemon::queueVacateOrder(ScheddStep*)";
    step->ShareLock(fn, __LINE__);
    int n = table_count(step);
    for (int i = 0; i < n; ++i) {
        ScheddMachine* m = step->machine(i);
        if (m == nullptr) {
            dprintfx(D_ALWAYS, "REJECT_PROC: %s unable to queue vacate order to %s.\n", step->id().data(),
                     "");
            continue;
        }
        queueToStartd(m, new StartdVacateOutboundTransaction(step, i, *this));
    }
    step->UnLock(fn, __LINE__);
}

void Dispatch::purgeCommand(const string& host) {
    static const char* fn = "void KwDaemon::purgeCommand(char*)";
    Ref<Machine> m = Ref<Machine>::adopt(Machine::get_machine(host.data()), fn);
    auto* sm = dynamic_cast<ScheddMachine*>(m.get());
    // A name that is not known and a machine object of another type both end here, with nothing
    // cancelled.
    if (sm == nullptr) {
        dprintfx(D_ALWAYS, "PURGE: Machine %s not known. Purge complete.\n", host.data());
        return;
    }
    // Cancelling comes first. The scan that follows queues vacate orders, to this machine among
    // others, and they would be cancelled too if the order were reversed.
    sm->cancelTransactions();
    // Each step queued on this machine gets vacate orders for all of its machines, since a step
    // cannot go on without one of them.
    sm->scanQueuedSteps([this](ScheddStep* step) { queueVacateOrder(step); });
    dprintfx(D_ALWAYS, "PURGE: All transactions to machine %s are purged.\n", host.data());
}

// Chooses what becomes of a step whose verification on one machine failed. A step that was
// running, or was on its way out of running, is forced back to idle; one still being started is
// rejected with a reason; one being removed is removed. Any other state is left as it is.
void Dispatch::noVerification(ScheddStep* step, int index) {
    KwStep* kw = step->step();
    if (kw == nullptr) {
        return;
    }
    switch (kw->state()) {
        case Step::STATE_RUNNING:
        case Step::STATE_COMPLETE_PENDING:
        case Step::STATE_REJECT_PENDING:
        case Step::STATE_VACATE_PENDING:
        case Step::STATE_PREEMPTED:
        case Step::STATE_PREEMPT_PENDING:
        case Step::STATE_RESUME_PENDING:
            lifecycle_.forceIdle(step, index);
            break;
        case Step::STATE_PENDING:
        case Step::STATE_STARTING: {
            // If the table has no machine at this index, the reason is still built, with an empty
            // name in place of the host.
            ScheddMachine* m = step->machine(index);
            string reason = string("Verification of step ") + kw->id() + " on " +
                            (m != nullptr ? m->name() : string()) + " failed.";
            lifecycle_.forceReject(step, m, reason);
            break;
        }
        case Step::STATE_REMOVE_PENDING:
            lifecycle_.forceRemove(step, index);
            break;
        default:
            break;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Sender checks

bool Dispatch::senderRunsStep(const KzStream& stream, ScheddStep* step) {
    // True only if the sender is a daemon on a host in the step's machine table. Whatever cannot
    // be established gives false: a stream that is not a NetRecordStream, a null step, or a peer
    // that is not a daemon.
    const auto* net = dynamic_cast<const NetRecordStream*>(&stream);
    if (net == nullptr || step == nullptr) {
        return false;
    }
    PeerIdentity who = PeerIdentity::of(*net);
    if (!who.isDaemon()) {
        return false;
    }
    // Walks the whole table and not just table_count entries, so a machine beyond the step's
    // machine count is recognised too. Empty entries are skipped.
    for (int i = 0; i < step->machineTableSize(); ++i) {
        ScheddMachine* m = step->machine(i);
        if (m != nullptr && Machine::nameCompare(who.host().data(), m->name().data()) == 0) {
            return true;
        }
    }
    return false;
}
