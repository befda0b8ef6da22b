#include "schedd/dispatch/RmStartJobStepInboundTransaction.h"

#include <cerrno>
#include <utility>
#include <vector>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/KzNetworkUsage.h"
#include "kzrapi/model/Node.h"
#include "kzrapi/model/RmStartJobStepParms.h"
#include "kzrapi/model/Task.h"
#include "kzrapi/model/TaskInstance.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/stream/MemoryStream.h"
#include "schedd/JobStore.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddRegistrations.h"
#include "schedd/ScheddStep.h"
#include "schedd/SenderChecks.h"
#include "schedd/ServedComponent.h"
#include "schedd/ManagerLinks.h"
#include "schedd/dispatch/Dispatch.h"
#include "schedd/lifecycle/StepLifecycle.h"

namespace {

constexpr const char* kFn = "virtual void RmStartJobStepInboundTransaction::do_command()";
constexpr int kNotFound = -2;
constexpr int kNotIdle = -3;
constexpr int kFenced = -5;

Task* non_master_task(Node& node) {
    ContextList<Task>::cursor_t c = nullptr;
    for (Task* t = node.tasks().next(c); t != nullptr; t = node.tasks().next(c)) {
        if (!t->isMaster()) {
            return t;
        }
    }
    return nullptr;
}

// A copy of the template node (through its fast form) without instances, and without its master task
// unless keep_master.
Node* copy_node(Node& from, int index, bool keep_master) {
    MemoryStream out;
    Element* e = &from;
    if (!out.route(e) || !out.endofrecord(1)) {
        return nullptr;
    }
    MemoryStream in(out.bytes());
    Element* made = nullptr;
    if (!Element::route_decode(in, made)) {
        return nullptr;
    }
    auto* node = dynamic_cast<Node*>(made);
    if (node == nullptr) {
        delete made;
        return nullptr;
    }
    node->index(index);
    ContextList<Task>::cursor_t c = nullptr;
    for (Task* t = node->tasks().next(c); t != nullptr; t = node->tasks().next(c)) {
        t->instances().clearList();
        if (t->isMaster() && !keep_master) {
            node->tasks().delete_elem(t, c);
        }
    }
    return node;
}

// The instances of one machine entry on the task: the entry's task ids (or ids numbered on from next_id when
// it has no task entries), each with the CPUs of its own task entry.
void place_entry(Task& task, const RmMachineEntry& entry, int count, int& next_id) {
    for (int k = 0; k < count; ++k) {
        int id = k < static_cast<int>(entry.tasks.size()) ? entry.tasks[k].taskId : next_id;
        next_id = id >= next_id ? id + 1 : next_id;
        auto* instance = new TaskInstance(id, entry.name);
        if (k < static_cast<int>(entry.tasks.size()) && !entry.tasks[k].cpus.empty()) {
            Vector<int> cpus(0, 5);
            for (unsigned int cpu : entry.tasks[k].cpus) {
                cpus.insert(static_cast<int>(cpu));
            }
            instance->cpuList(cpus);
        }
        task.addTaskInstance(instance);
    }
}

}  // namespace

int RmStartJobStepInboundTransaction::commandFilter() {
    if (stream_ == nullptr) {
        return 1;
    }
    if (sender_is_administrator(stream_)) {
        return 0;
    }
    PeerIdentity who = PeerIdentity::of(*stream_);
    ScheddRegistrations* registrations = served<Dispatch>(*this).lifecycle().registrations();
    if (registrations != nullptr && registrations->registry().isAnyRegisteredScheduler(who)) {
        return 0;
    }
    dprintfx(D_ALWAYS,
             "JOB_START: RmJobStepStartCmd from %s refused: the sender is neither an administrator nor a "
             "registered scheduler.\n",
             who.describe().data());
    return 1;
}

bool RmStartJobStepInboundTransaction::assign_resources(KwStep* step, RmStartJobStepParms& parms) {
    RmResourceAssignment* a = parms.assignment();
    if (a == nullptr || a->machines.empty()) {
        dprintfx(D_ALWAYS, "JOB_START: The start order for step %s names no machine; the order is refused.\n",
                 step->id().data());
        return false;
    }
    // Parallel steps (1 and 5) place every machine entry; the others (serial 0 and 4, and PVM and NQS
    // steps, which are not left without a machine) take the first one.
    const int type = step->jobType();
    bool serial = type != Step::PARALLEL_JOB && type != Step::SCHEDULER_PARALLEL_JOB;
    size_t used = serial ? 1 : a->machines.size();
    // Every machine is checked before anything is built: an unknown one leaves the step as it was.
    std::vector<Ref<Machine>> machines;
    for (size_t i = 0; i < used; ++i) {
        const string& name = a->machines[i].name;
        Ref<Machine> m;
        if (KzConfig::get_stanza(name, KZ_MACHINE_STANZA) != nullptr) {
            m = Ref<Machine>::adopt(Machine::find_machine(name.data(), 1), kFn);
        }
        if (!m || dynamic_cast<KzMachine*>(m.get()) == nullptr) {
            dprintfx(D_ALWAYS,
                     "JOB_START: Step %s: the start order names machine %s, which the configuration does not "
                     "know; the order is refused.\n",
                     step->id().data(), name.data());
            return false;
        }
        machines.push_back(std::move(m));
    }
    step->removeDispatchData();
    Step::MachineStatusList::cursor_t at = nullptr;
    for (Ref<Machine>& m : machines) {
        step->machineStatusList().insert_last(
            new Step::MachineStatusList::AttributedAssociation(*dynamic_cast<KzMachine*>(m.get())), at);
    }
    step->machineCount(static_cast<int>(machines.size()));
    // The adapter windows, in the order's order.
    for (size_t i = 0; i < a->networks.size(); ++i) {
        const RmNetworkEntry& n = a->networks[i];
        auto* usage = new KzNetworkUsage();
        usage->network(n.network);
        usage->value16(n.value16);
        usage->adapter(n.adapter);
        usage->sharedFlag(n.shared);
        usage->windowMode(n.windowMode);
        usage->index(static_cast<int>(i));
        step->addNetworkUsage(usage);
    }
    // A step of job type 4 runs in the class the order names (an order naming none leaves its class).
    if (type == Step::SCHEDULER_CLASS_JOB && step->stepVars() != nullptr && !a->classText.empty()) {
        dprintfx(D_STEP, "JOB_START: Step %s takes the class \"%s\" of the start order.\n", step->id().data(),
                 a->classText.data());
        step->stepVars()->className(a->classText);
    }

    // The task instances: the ones the step had are dropped.
    ContextList<Node>::cursor_t nc = nullptr;
    Node* first = step->nodes().next(nc);
    if (first == nullptr) {
        return true;
    }
    int top_index = 0;
    for (Node* n = first; n != nullptr; n = step->nodes().next(nc)) {
        top_index = n->index() > top_index ? n->index() : top_index;
        ContextList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks().next(tc); t != nullptr; t = n->tasks().next(tc)) {
            t->instances().clearList();
        }
    }
    int next_id = 0;
    if (Task* master = first->masterTask()) {
        master->addTaskInstance(new TaskInstance(next_id++, a->machines[0].name));
    }
    if (serial) {
        if (Task* t = non_master_task(*first)) {
            place_entry(*t, a->machines[0], 1, next_id);
        }
        return true;
    }
    for (size_t i = 0; i < used; ++i) {
        const RmMachineEntry& entry = a->machines[i];
        int count = entry.taskCount > 0 ? entry.taskCount : 1;
        Task* task = nullptr;
        ContextList<Node>::cursor_t sc = nullptr;
        for (Node* n = step->nodes().next(sc); n != nullptr && task == nullptr; n = step->nodes().next(sc)) {
            Task* t = non_master_task(*n);
            if (t != nullptr && t->instancesPerMachine() == count) {
                task = t;
            }
        }
        Task* own_master = nullptr;
        if (task == nullptr) {
            // A job not of the API whose step asks for it gets a master task on each node made here.
            const bool master_here =
                step->masterTaskFlag() == 1 && step->job() != nullptr && step->job()->apiFlag() != 1;
            Node* made = copy_node(*first, ++top_index, master_here);
            own_master = made != nullptr && master_here ? made->masterTask() : nullptr;
            task = made != nullptr ? non_master_task(*made) : nullptr;
            if (task == nullptr) {
                delete made;
                dprintfx(D_ALWAYS, "JOB_START: Step %s: no node can take the %d tasks of machine %s.\n",
                         step->id().data(), count, entry.name.data());
                step->removeDispatchData();
                return false;
            }
            task->instancesPerMachine(count);
            step->addNode(made);
        }
        place_entry(*task, entry, count, next_id);
        if (own_master != nullptr) {
            own_master->addTaskInstance(new TaskInstance(next_id++, entry.name));
        }
    }
    return true;
}

void RmStartJobStepInboundTransaction::do_command() {
    dprintfx(D_SCHEDULER, "Got start Job Step command\n");
    RmStartJobStepParms parms;
    Element* target = &parms;
    stream_->decode();
    if (!Element::route_decode(*stream_, target) || !parms.verify_content()) {
        dprintfx(D_ALWAYS, "Could not receive start job step parms, errno=%d.\n", errno);
        status = 0;
        return;
    }
    const string& id = parms.stepId();
    Dispatch& dispatch = served<Dispatch>(*this);
    if (dispatch.links().fenced()) {
        dprintfx(D_ALWAYS, "JOB_START: Could not start the job, the schedd is currently fenced.\n");
        int fenced = kFenced;
        stream_->encode();
        if (!stream_->route(fenced) || !stream_->endofrecord(1)) {
            status = 0;
        }
        parms.freeResource();
        return;
    }
    dprintfx(D_SCHEDULER | D_TRANSACTION,
             "@@@ RmStartJobStep: Step id %s received from Resource Manager Api Process.\n", id.data());
    Ref<ScheddStep> step =
        Ref<ScheddStep>::adopt(dispatch.store().findStep(id, "RmStartJobStepCommand->findStep"), kFn);
    if (step) {
        step->Lock(kFn, __LINE__);
    }
    KwStep* kw = step ? step->step() : nullptr;
    int reply = Dispatch::START_REFUSED;
    if (kw == nullptr) {
        dprintfx(D_ALWAYS, "JOB_START:  Step %s cannot be found in Schedd.\n", id.data());
        reply = kNotFound;
    } else if (kw->state() != Step::STATE_IDLE) {
        dprintfx(D_ALWAYS, "Resource Manager JOB_START:  Step  %s whose state is %s  cannot be started.\n",
                 id.data(), kw->stateName());
        reply = kNotIdle;
    } else if (!sender_is_administrator(stream_) &&
               (kw->job() == nullptr ||
                !sender_is_registered_scheduler(stream_, *kw->job(), dispatch.lifecycle().registrations()))) {
        dprintfx(D_ALWAYS,
                 "JOB_START: Step %s: the sender %s is not the registered scheduler of its job; the order is "
                 "refused.\n",
                 id.data(), PeerIdentity::of(*stream_).describe().data());
    } else if (assign_resources(kw, parms)) {
        kw->dispatchTime(static_cast<long long>(kz_time()));
        kw->startFlag(parms.startFlag() != 0 ? 1 : 0);
        reply = dispatch.initiateStepStart(step.get(), kw);
    }
    stream_->encode();
    if (!stream_->route(reply) || !stream_->endofrecord(1)) {
        dprintfx(D_ALWAYS, "Could not send ack after receiving start job step parms, errno=%d.\n", errno);
        status = 0;
    }
    if (step) {
        step->UnLock(kFn, __LINE__);
    }
    parms.freeResource();
}
