#include "startd/StartdTreePayloads.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/net/DaemonNames.h"
#include "kzrapi/net/HierarchicalCommunique.h"
#include "kzrapi/security/PeerIdentity.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "kzrapi/thread/Semaphore.h"

namespace {

// A failed delivery: rc without HIC_DELIVERED, posted at once.
void refuse(Semaphore* done, int& rc, const char* what, const string& step) {
    dprintfx(D_ALWAYS, "%s: The %s for step %s is not carried out: this execution daemon does not run steps yet.\n",
             dprintf_command(), what, step.data());
    rc = 0;
    if (done != nullptr) {
        done->post();
    }
}

// A tree start order is taken from the job manager daemon on the host the job names, or from an execution
// daemon on a machine of the step (its parent in the step's tree).
bool start_order_sender_ok(const PeerIdentity& who, Job& job, StartdStep& step) {
    if (!who.isDaemon()) {
        return false;
    }
    if (who.kind() == KIND_SCHEDD) {
        return Machine::nameCompare(who.host().data(), job.scheddHost().data()) == 0;
    }
    if (who.kind() != KIND_STARTD) {
        return false;
    }
    Step::MachineStatusList::cursor_t c = nullptr;
    for (KzMachine* m = step.getFirstMachine(c); m != nullptr; m = step.getNextMachine(c)) {
        if (Machine::nameCompare(who.host().data(), m->name().data()) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

JobStartOrder* StartdJobStartOrder::allocStartdJobStartOrder(int flag) {
    return new StartdJobStartOrder(flag);
}

void StartdJobStartOrder::deliver(Semaphore* done, int& rc, HierarchicalCommunique& hc) {
    static const char* fn = "virtual void StartdJobStartOrder::deliver(Semaphore*, int&, HierarchicalCommunique&)";
    dprintfx(D_STEP, "JOB_START: Received start order using Hierarchical Communication.\n");
    Job* job = this->job();
    StartdStep* step = nullptr;
    if (job != nullptr) {
        JobStep::cursor_t c = nullptr;
        for (Step* s = job->getFirstStep(c); s != nullptr; s = job->getNextStep(c)) {
            if (s->id() == stepId() || stepId().length() == 0) {
                step = StartdStep::of(s);
                break;
            }
        }
    }
    Startd* d = Startd::theStartd;
    if (step == nullptr || d == nullptr || d->isShuttingDown()) {
        dprintfx(D_ALWAYS, "JOB_START: The Job received has no steps.\n");
        rc = 4;
        if (done != nullptr) {
            done->post();
        }
        return;
    }
    StepRef held(step, fn);
    dprintfx(D_STEP, "JOB_START: Step %s (dispatched at %s) received from schedd.\n", step->id().data(),
             dispatch_time_text(step->dispatchTime()).data());
    // Only the step's own tree starts it: its job manager, or an execution daemon of one of its machines
    // passing the order on, as the connection proved the sender (the names the message carries prove
    // nothing).
    const PeerIdentity& who = hc.sender();
    if (!start_order_sender_ok(who, *job, *step)) {
        dprintfx(D_ALWAYS,
                 "JOB_START: The start order for step %s from %s is refused: a start order comes only from the job "
                 "manager of the step's job or from an execution daemon of the step.\n",
                 step->id().data(), who.describe().data());
        rc = 0;
        if (done != nullptr) {
            done->post();
        }
        return;
    }
    step->treePosition(who.host(), hc.childCount(), hc.level());
    dprintfx(D_STEP, "The Step is received from node (%s) Hierarchically.\n", who.host().data());
    dprintfx(D_STEP, "The Job is sent to  (%d) children  Hierarchically.\n", hc.childCount());
    dprintfx(D_STEP, "My current level in Hierarchical Tree is (%d).\n", hc.level());
    for (int i = 1; i < hc.destinationCount(); ++i) {
        step->addChild(hc.destinationAt(i));
        dprintfx(D_STEP, "The children (%s) is added to children list.\n", hc.destinationAt(i).data());
    }
    // The same road as a direct start order: bind to this machine, accept, enter, start. The job's other
    // nodes are not this daemon's (the tree's own children get the order from the framework).
    int answer = step->initialize() == 1 ? 0 : step->accept_start_job_request();
    if (answer == 1) {
        answer = d->starterTableRef().addEntry(step);
    }
    if (answer == 0) {
        rc = 128;
    } else if (answer == -1) {
        rc = 256;
    }
    // The tree's answer goes back before the starter is started.
    if (done != nullptr) {
        done->post();
    }
    if (answer == 1) {
        d->starterTableRef().start_job_request(step);
    }
}

HierJobCmd* StartdJobCmd::allocStartdJobCmd() {
    return new StartdJobCmd();
}

void StartdJobCmd::deliver(Semaphore* done, int& rc, HierarchicalCommunique&) {
    refuse(done, rc, "job order", stepId());
}

HierMasterPort* StartdMasterPort::allocStartdMasterPort() {
    return new StartdMasterPort();
}

void StartdMasterPort::deliver(Semaphore* done, int& rc, HierarchicalCommunique&) {
    refuse(done, rc, "master port notice", stepId());
}
