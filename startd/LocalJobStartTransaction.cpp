/*
 * Starts a step on this node from a job that arrived through the tree: it makes a private copy of
 * the job, cuts it down to what concerns this machine, and enters the copy's step in the starter
 * table. The copy is made by encoding the job into memory and decoding it again, so the received
 * job stays whole. The outcome goes to a waiter through a result variable and a semaphore, which
 * post() signals once. The destructor posts as well, so the waiter is woken even if do_command
 * never ran.
 */
#include "startd/LocalJobStartTransaction.h"

#include <utility>
#include <vector>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Node.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/model/TaskInstance.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/thread/Thread.h"
#include "startd/JobCounters.h"
#include "startd/StarterTable.h"
#include "startd/machine/StartdMachine.h"
#include "startd/StepHost.h"
#include "startd/StartdStep.h"
#include "startd/StarterTable.h"

namespace {

constexpr unsigned int kJobStartWord = 0x24000003;
const char* const kLabel = "LocalJobStartTransaction";

bool same_name(const string& a, const string& b) {
    return Machine::nameCompare(a.data(), b.data()) == 0;
}

Step* step_of(Job& job, const string& id) {
    JobStep::cursor_t c = nullptr;
    for (Step* s = job.getFirstStep(c); s != nullptr; s = job.getNextStep(c)) {
        // An empty id selects the job's first step.
        if (id.length() == 0 || s->id() == id) {
            return s;
        }
    }
    return nullptr;
}

// A node is kept when one of its task instances is placed on the machine, or when none is placed yet (which
// machines it uses is then not known here).
int node_uses(Node& node, const string& local) {
    bool placed = false;
    ContextList<Task>::cursor_t tc = nullptr;
    for (Task* t = node.tasks().next(tc); t != nullptr; t = node.tasks().next(tc)) {
        ContextList<TaskInstance>::cursor_t ic = nullptr;
        for (TaskInstance* i = t->instances().next(ic); i != nullptr; i = t->instances().next(ic)) {
            // An instance without a machine name does not count as placed. A node with one unnamed
            // instance and one on another machine is left out; a node with unnamed instances only
            // is kept.
            if (i->machineName().empty()) {
                continue;
            }
            if (same_name(i->machineName(), local)) {
                return 1;
            }
            placed = true;
        }
    }
    return placed ? 0 : 1;
}

// Only machines and nodes can be left out. A null element, another type, or an object that fails
// its cast is kept.
int keep(Element* e, const string& local, bool keep_all) {
    if (keep_all || e == nullptr) {
        return 1;
    }
    if (e->sub_type() == KZ_MACHINE) {
        auto* m = dynamic_cast<Machine*>(e);
        if (m == nullptr) {
            return 1;
        }
        if (same_name(m->name(), local)) {
            dprintfx(D_STEP, "JOB_START: Comparing local machine %s with %s.\n", local.data(),
                     m->name().data());
            return 1;
        }
        return 0;
    }
    if (e->sub_type() == KZ_NODE) {
        auto* n = dynamic_cast<Node*>(e);
        if (n == nullptr) {
            return 1;
        }
        if (node_uses(*n, local)) {
            dprintfx(D_STEP, "JOB_START: Step is received on node  %s.\n", local.data());
            return 1;
        }
        dprintfx(D_STEP, "JOB_START: Node type is not received.\n");
        return 0;
    }
    return 1;
}

// Takes out of the copy what keep() leaves out: the step's other machines but its first, and the nodes
// without this one.
void trim(Job& job, const string& local, bool keep_all) {
    if (keep_all) {
        return;
    }
    JobStep::cursor_t sc = nullptr;
    for (Step* s = job.getFirstStep(sc); s != nullptr; s = job.getNextStep(sc)) {
        // Removals are collected first and made after the walk, so the list does not change under
        // the cursor. For machines A, B and C on node C, only B is collected: A is first and C is
        // local.
        std::vector<Step::MachineStatusList::AttributedAssociation*> machines;
        Step::MachineStatusList::cursor_t mc = nullptr;
        // The step's first machine stays first: its starter starts the tasks of every machine, and this
        // node takes that starter's hand-over (130) and knows that it is not the first machine itself.
        bool first = true;
        for (auto* a = s->machineStatusList().next(mc); a != nullptr; a = s->machineStatusList().next(mc)) {
            if (first) {
                first = false;
                continue;
            }
            if (keep(a->object, local, false) == 0) {
                machines.push_back(a);
            }
        }
        UiList<Step::MachineStatusList::AttributedAssociation>& list = s->machineStatusList().getList();
        for (auto* a : machines) {
            Step::MachineStatusList::cursor_t at = nullptr;
            // Works on the underlying list, where delete_elem hands back the association it took
            // out, so it is deleted here.
            delete list.delete_elem(a, at);
        }
        std::vector<Node*> nodes;
        ContextList<Node>::cursor_t nc = nullptr;
        for (Node* n = s->nodes().next(nc); n != nullptr; n = s->nodes().next(nc)) {
            if (keep(n, local, false) == 0) {
                nodes.push_back(n);
            }
        }
        for (Node* n : nodes) {
            ContextList<Node>::cursor_t at = nullptr;
            s->nodes().delete_elem(n, at);
        }
    }
}

int node_count(Step* s) {
    return s != nullptr ? s->nodes().count() : 0;
}

}  // namespace

LocalJobStartTransaction::LocalJobStartTransaction(Semaphore* done, Job* job, const string& step_id,
                                                   int* result, TreePlace place)
    : OutboundTransAction(157, SOCKET_STREAM),
      done_(done),
      job_(job, kLabel),
      step_id_(step_id),
      result_(result),
      place_(std::move(place)) {
    // The result starts at 1, and post(0) leaves it so; any other posted value replaces it.
    if (result_ != nullptr) {
        *result_ = 1;
    }
}

LocalJobStartTransaction::~LocalJobStartTransaction() {
    post(0);
}

void LocalJobStartTransaction::post(int value) {
    // Only the first call counts, so the destructor's post(0) cannot change an outcome already
    // reported or signal the semaphore twice.
    if (posted_) {
        return;
    }
    posted_ = true;
    // The result is written before the semaphore is signalled, because the waiter may read it as
    // soon as it wakes.
    if (value != 0 && result_ != nullptr) {
        *result_ = value;
    }
    if (done_ != nullptr) {
        done_->post();
    }
}

void LocalJobStartTransaction::set_thread_control() {
    Thread::loseControl();
}

int LocalJobStartTransaction::enableRoute(Element* e) {
    // Applies the same rule as trim(), with the local name and the keep-all flag that do_command
    // sets.
    return keep(e, local_, keep_all_);
}

bool LocalJobStartTransaction::firstMachineOf(Step& step, const string& local) {
    Step::MachineStatusList::cursor_t c = nullptr;
    KzMachine* first = step.getFirstMachine(c);
    return first != nullptr && same_name(first->name(), local);
}

Job* LocalJobStartTransaction::trimmedCopy(Job& job, const string& local, bool keep_all) {
    // Declared first so that it stays in force for both the encoding and the decoding.
    Thread::NoPeerScope no_peer;
    MemoryStream out;
    out.set_command(kJobStartWord);
    Element* e = &job;
    if (!out.route(e) || !out.endofrecord(1)) {
        return nullptr;
    }
    dprintfx(D_STEP, "Buffering the Job Object is completed successfully.\n");
    MemoryStream in(out.bytes());
    // The reader gets the same command word as the writer, so both passes over the job run under
    // one command.
    in.set_command(kJobStartWord);
    Element* copy = nullptr;
    dprintfx(D_STEP, "Rebuild the trimmed Job Object  from buffer Stream.\n");
    if (!Element::route_decode(in, copy)) {
        return nullptr;
    }
    // Anything decoded that is not a Job is deleted here, and the caller gets null.
    auto* j = dynamic_cast<Job*>(copy);
    if (j == nullptr) {
        delete copy;
        return nullptr;
    }
    // This reference passes to the caller, which must adopt it rather than add another; do_command
    // does so with Ref<Job>::adopt.
    j->get_ref("LocalJobStartTransaction::trimmedCopy");
    j->adoptSteps();
    trim(*j, local, keep_all);
    return j;
}

void LocalJobStartTransaction::do_command() {
    static const char* fn = "virtual void LocalJobStartTransaction::do_command()";
    // Set before any early return: the transaction itself counts as done, and failures are
    // reported through post() instead.
    status = 1;
    dprintfx(D_STEP, "JOB_START: Received start order using Hierarchical Communication.\n");
    StepHost* d = StepHost::host();
    Step* full = job_ ? step_of(*job_, step_id_) : nullptr;
    if (full == nullptr || d == nullptr) {
        dprintfx(D_ALWAYS, "JOB_START: The Job received has no steps.\n");
        post(4);
        return;
    }
    dprintfx(D_HIERARCHICAL, "The Step node count in full Job is %d.\n", node_count(full));
    StarterTable& table = d->starterTableRef();
    StartdMachine* m = StartdMachine::local();
    local_ = m != nullptr ? m->name() : KzConfig::local_host_name();
    // Decided on the full job. On the step's first machine nothing is trimmed, because the starter
    // there starts the tasks of every machine.
    keep_all_ = firstMachineOf(*full, local_);
    int answer = 0;
    // Declared outside the locked block because the step is still needed for its networks after
    // the lock is released.
    StepRef step;
    {
        // The read lock is held from the copying until the step is in the table, and is released
        // before the waiter is woken.
        NamedReadLock hic(table.hicLock(), fn, "HIC");
        trimmed_.reset();
        Job* copy = trimmedCopy(*job_, local_, keep_all_);
        if (copy == nullptr) {
            dprintfx(D_ALWAYS, "Rebuilding the Job from buffer is failed.\n");
            post(4);
            return;
        }
        trimmed_ = Ref<Job>::adopt(copy, kLabel);
        // From here on the work is on the trimmed copy's step; the full one serves only for the
        // machine count in the log.
        step = StepRef(StartdStep::of(step_of(*trimmed_, step_id_)), fn);
        if (!step) {
            dprintfx(D_ALWAYS, "JOB_START: The Job received has no steps.\n");
            post(4);
            return;
        }
        dprintfx(D_HIERARCHICAL, "The Step node count in trimmed Job is %d.\n", node_count(step.get()));
        dprintfx(D_STEP, "JOB_START: Step %s keeps %d of the %d machines of the step%s.\n", step->id().data(),
                 step->machineStatusList().count(), full->machineStatusList().count(),
                 keep_all_ ? " (its first machine)" : "");
        dprintfx(D_STEP, "JOB_START: Step %s (dispatched at %s) received from schedd.\n", step->id().data(),
                 dispatch_time_text(step->dispatchTime()).data());
        // A job key of -1 means that none is assigned.
        if (step->jobKey() != -1) {
            dprintfx(D_STEP, "JOB_START: Step %s, is assigned job key %d.\n", step->id().data(),
                     step->jobKey());
        }
        step->numberOfNetworks(d->numberOfNetworks());
        dprintfx(D_NETWORKS, "ZOL: %s: Set number_of_networks=%d for %s\n", fn, d->numberOfNetworks(),
                 step->id().data());
        // The place in the tree and the children are set before initialize() and the start
        // request, so both already find them in the step.
        step->treePosition(place_.parent, place_.children, place_.level);
        dprintfx(D_STEP, "The Step is received from node (%s) Hierarchically.\n", place_.parent.data());
        dprintfx(D_STEP, "The Job is sent to  (%d) children  Hierarchically.\n", place_.children);
        dprintfx(D_STEP, "My current level in Hierarchical Tree is (%d).\n", place_.level);
        for (const string& name : place_.below) {
            step->addChild(name);
            dprintfx(D_STEP, "The children (%s) is added to children list.\n", name.data());
        }
        // If initialize() returns 1, the answer is 0 and the start request is not made. Only a
        // request answered with 1 reaches the table, and the answer of addEntry then replaces it:
        // 1 from the request and -1 from addEntry end as -1.
        answer = step->initialize() == 1 ? 0 : step->accept_start_job_request();
        if (answer == 1) {
            answer = table.addEntry(step.get());
        }
    }
    // The tree's answer goes back before the starter is started: the order goes on down the tree meanwhile.
    if (answer == 0) {
        // The waiter sees 128 for an answer of 0 and 256 for -1; for any other answer the result
        // stays 1.
        post(128);
    } else if (answer == -1) {
        post(256);
    } else {
        post(0);
    }
    // Networks are built only for a step that the table took, with the table's lock released and
    // the waiter already answered.
    if (answer == 1) {
        step->buildLocalNetworks();
    }
}
