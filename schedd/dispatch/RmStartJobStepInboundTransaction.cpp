#include "schedd/dispatch/RmStartJobStepInboundTransaction.h"

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/BitArray.h"
#include "kzrapi/model/CpuUsage.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/KzNetworkUsage.h"
#include "kzrapi/model/Node.h"
#include "kzrapi/model/RmStartJobStepParms.h"
#include "kzrapi/model/Task.h"
#include "kzrapi/model/TaskInstance.h"
#include "kzrapi/security/PeerIdentity.h"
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

// The CPUs of one task entry as a usage of its own; null (no binding) when it lists none or a number no
// CPU can have.
CpuUsage* cpu_usage_of(const RmTaskEntry& entry) {
    int top = -1;
    for (unsigned int cpu : entry.cpus) {
        if (cpu >= static_cast<unsigned int>(BitArray::kMaxBits)) {
            return nullptr;
        }
        top = static_cast<int>(cpu) > top ? static_cast<int>(cpu) : top;
    }
    if (top < 0) {
        return nullptr;
    }
    BitArray bits(top + 1, 0);
    for (unsigned int cpu : entry.cpus) {
        bits.set(static_cast<int>(cpu));
    }
    return new CpuUsage(bits);
}

// The first node of the step's nodes that runs count instances per machine of a task other than its
// master task, or null.
Node* node_running(KwStep& step, int count) {
    ContextList<Node>::cursor_t c = nullptr;
    for (Node* n = step.nodes().next(c); n != nullptr; n = step.nodes().next(c)) {
        Task* t = n->getAnyNonMasterTask();
        if (t != nullptr && t->instancesPerMachine() == count) {
            return n;
        }
    }
    return nullptr;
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
    // The nodes as they were are kept: they give the templates of the nodes made here, and a refused
    // order puts them back.
    if (!step->saveNodes()) {
        dprintfx(D_ALWAYS, "JOB_START: Step %s: its nodes cannot be kept; the order is refused.\n",
                 step->id().data());
        return false;
    }
    step->removeDispatchData();
    ContextList<Node>::cursor_t sc = nullptr;
    Node* first = step->savedNodes()->next(sc);
    ContextList<Task>::cursor_t tc = nullptr;
    Task* first_task = first != nullptr ? first->tasks().next(tc) : nullptr;
    auto machine = [&machines](size_t i) { return dynamic_cast<KzMachine*>(machines[i].get()); };
    if (serial) {
        // A serial step runs one task on one machine: its nodes give way to the one node made after the
        // first, whose task is the master task.
        step->nodes().clearList();
        Node* node = step->expandStep(1, 1, first, first_task, nullptr);
        if (node == nullptr) {
            dprintfx(D_ALWAYS, "JOB_START: Step %s: no node can be made for it; the order is refused.\n",
                     step->id().data());
            step->restoreNodes();
            return false;
        }
        node->placedTask()->taskType(Task::MASTER_TASK);
        NodeMachineUsage& usage = node->addMachine(machine(0), 0);
        const RmMachineEntry& entry = a->machines[0];
        if (!entry.tasks.empty()) {
            usage.addCpuUsage(cpu_usage_of(entry.tasks[0]));
        }
        step->refreshMachineList();
        // A step of job type 4 runs in the class the order names (an order naming none leaves its class).
        if (type == Step::SCHEDULER_CLASS_JOB && step->stepVars() != nullptr && !a->classText.empty()) {
            dprintfx(D_STEP, "JOB_START: Step %s takes the class \"%s\" of the start order.\n",
                     step->id().data(), a->classText.data());
            step->stepVars()->className(a->classText);
        }
    } else {
        // New nodes run a copy of the first node's task other than its master task.
        Task* template_task = first != nullptr ? first->getAnyNonMasterTask() : nullptr;
        template_task = template_task != nullptr ? template_task : first_task;
        // A job not of the API whose step asks for it gets a master task on each node made here.
        const bool master_here =
            step->masterTaskFlag() == 1 && step->job() != nullptr && step->job()->apiFlag() != 1;
        std::vector<Node*> made;
        for (size_t i = 0; i < used; ++i) {
            const RmMachineEntry& entry = a->machines[i];
            const int count = entry.taskCount > 0 ? entry.taskCount : 1;
            Node* node = node_running(*step, count);
            if (node != nullptr) {
                Task* task = node->getAnyNonMasterTask();
                // A node made by this order counts the machines and tasks it is given.
                if (std::find(made.begin(), made.end(), node) != made.end()) {
                    node->instances(node->minInstances() + 1, node->maxInstances() + 1);
                    task->numTasks(task->numTasks() + count);
                }
                for (const RmTaskEntry& t : entry.tasks) {
                    task->taskIds().insert(t.taskId);
                }
            } else {
                Vector<int> ids(0, 5);
                for (const RmTaskEntry& t : entry.tasks) {
                    ids.insert(t.taskId);
                }
                node = step->expandStep(1, count, first, template_task, entry.tasks.empty() ? nullptr : &ids);
                if (node == nullptr) {
                    dprintfx(D_ALWAYS, "JOB_START: Step %s: no node can take the %d tasks of machine %s.\n",
                             step->id().data(), count, entry.name.data());
                    step->restoreNodes();
                    step->removeDispatchData();
                    return false;
                }
                if (master_here) {
                    if (Task* master = step->copyMasterTask()) {
                        node->addMasterTask(master);
                    }
                }
                made.push_back(node);
            }
            // Each task entry's instance is bound to the CPUs of that entry alone.
            NodeMachineUsage& usage = node->addMachine(machine(i), static_cast<int>(i));
            for (const RmTaskEntry& t : entry.tasks) {
                usage.addCpuUsage(cpu_usage_of(t));
            }
        }
        step->refreshMachineList();
    }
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
    step->addTaskInstances();
    return true;
}

int RmStartJobStepInboundTransaction::startStep(Dispatch& dispatch, ScheddStep* step,
                                                RmStartJobStepParms& parms) {
    KwStep* kw = step->step();
    if (!assign_resources(kw, parms)) {
        return Dispatch::START_REFUSED;
    }
    kw->dispatchTime(static_cast<long long>(kz_time()));
    kw->startFlag(parms.startFlag() != 0 ? 1 : 0);
    int reply = dispatch.initiateStepStart(step, kw);
    // A start refused with the step left idle (no job keys yet) leaves it as it was before the order; the
    // other refusals put the nodes back themselves.
    if (reply != Dispatch::START_DONE && kw->state() == Step::STATE_IDLE && kw->restoreNodes()) {
        kw->removeDispatchData();
    }
    kw->dropSavedNodes();
    return reply;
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
    } else {
        reply = startStep(dispatch, step.get(), parms);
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
