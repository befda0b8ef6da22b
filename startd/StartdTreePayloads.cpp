/*
 * Receives the orders that reach this execution daemon through the daemon tree. A job start order
 * is decoded into the job it carries, checked against the proven sender and handed to a
 * transaction on the local machine's queue; job orders and master port notices are answered with a
 * refusal. Every delivery reports through the same pair, a result code and an optional semaphore,
 * and the code must be set before the semaphore is posted, because the waiter may read it as soon
 * as it wakes.
 */
#include "startd/StartdTreePayloads.h"

#include <cstdlib>
#include <vector>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/net/DaemonNames.h"
#include "kzrapi/net/HierarchicalCommunique.h"
#include "kzrapi/security/PeerIdentity.h"
#include "startd/Startd.h"
#include "startd/LocalJobStartTransaction.h"
#include "startd/StartdStep.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/thread/Semaphore.h"

namespace {

// A failed delivery: rc without HIC_DELIVERED, posted at once.
void refuse(Semaphore* done, int& rc, const char* what, const string& step) {
    dprintfx(D_ALWAYS,
             "%s: The %s for step %s is not carried out: this execution daemon does not run steps yet.\n",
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
        // The right kind of daemon is not enough: a job manager on any host other than the job's
        // own is turned away.
        return Machine::nameCompare(who.host().data(), job.scheddHost().data()) == 0;
    }
    if (who.kind() != KIND_STARTD) {
        return false;
    }
    Step::MachineStatusList::cursor_t c = nullptr;
    // A step without machines accepts no execution daemon, since the loop then finds no host to
    // match.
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

// The two buffer specifications carry an encoded job as a block of bytes, which is unpacked here
// into the job already held; the base class decodes everything else. Returns 1 when the buffer was
// applied and 0 on failure, so the job must have been decoded before its buffers arrive.
int StartdJobStartOrder::decode(KZ_Specification specification, KzStream& stream) {
    if (specification != KZ_JOB_START_ORDER_BUFFER_1 && specification != KZ_JOB_START_ORDER_BUFFER_2) {
        return JobStartOrder::decode(specification, stream);
    }
    static const char* fn = "virtual int StartdJobStartOrder::decode(KZ_Specification, KzStream&)";
    const char* name = specification == KZ_JOB_START_ORDER_BUFFER_1 ? "JOB_START_ORDER_BUFFER_1"
                                                                    : "JOB_START_ORDER_BUFFER_2";
    string job_id = job() != nullptr ? job()->id() : string("(none)");
    dprintfx(D_HIERARCHICAL, "%s: Routing %s for scale across job %s.\n", fn, name, job_id.data());
    auto* net = dynamic_cast<NetStream*>(&stream);
    datum buffer{nullptr, 0};
    if (net == nullptr || !net->route(&buffer)) {
        return 0;
    }
    // The bytes are copied so that the routed buffer can be freed at one place, ahead of the
    // returns below. A null or empty buffer leaves the vector empty.
    std::vector<unsigned char> bytes;
    if (buffer.dptr != nullptr && buffer.dsize > 0) {
        bytes.assign(reinterpret_cast<unsigned char*>(buffer.dptr),
                     reinterpret_cast<unsigned char*>(buffer.dptr) + buffer.dsize);
    }
    std::free(buffer.dptr);
    // Tested only after the buffer has been routed, so the buffer is read from the stream even
    // when there is no job to apply it to.
    if (job() == nullptr) {
        dprintfx(D_ALWAYS, "%s: Cannot apply %s buffer to job %s.\n", fn, name, job_id.data());
        return 0;
    }
    dprintfx(D_HIERARCHICAL, "%s: Applying %s buffer to scale across job %s.\n", fn, name, job_id.data());
    MemoryStream in(std::move(bytes));
    // The nested decode runs on a stream of its own, which has to be given the command of the
    // outer one.
    in.set_command(stream.command());
    Element* target = job();
    if (!Element::route_decode(in, target)) {
        dprintfx(D_ALWAYS, "%s: Cannot apply %s buffer to job %s.\n", fn, name, job_id.data());
        return 0;
    }
    return 1;
}

// Sets rc to 4 when there is nothing to start or the daemon cannot take it, and to 0 when the
// order is refused or cannot be queued. Otherwise the transaction reports the result later through
// the address of rc, so the caller must keep rc and the semaphore alive until done is posted,
// which may be after this method returns.
void StartdJobStartOrder::deliver(Semaphore* done, int& rc, HierarchicalCommunique& hc) {
    static const char* fn =
        "virtual void StartdJobStartOrder::deliver(Semaphore*, int&, HierarchicalCommunique&)";
    Job* job = this->job();
    StartdStep* step = nullptr;
    if (job != nullptr) {
        JobStep::cursor_t c = nullptr;
        for (Step* s = job->getFirstStep(c); s != nullptr; s = job->getNextStep(c)) {
            // An order without a step id takes the job's first step; otherwise the first step
            // whose id is equal is taken.
            if (s->id() == stepId() || stepId().length() == 0) {
                step = StartdStep::of(s);
                break;
            }
        }
    }
    Startd* d = Startd::theStartd;
    // Besides answering these cases alike, this test guards the uses of step, d and the local
    // machine further down.
    if (step == nullptr || d == nullptr || d->isShuttingDown() || d->localMachine() == nullptr) {
        dprintfx(D_STEP, "JOB_START: Received start order using Hierarchical Communication.\n");
        dprintfx(D_ALWAYS, "JOB_START: The Job received has no steps.\n");
        rc = 4;
        if (done != nullptr) {
            done->post();
        }
        return;
    }
    // Only the step's own tree starts it: its job manager, or an execution daemon of one of its machines
    // passing the order on, as the connection proved the sender (the names the message carries prove
    // nothing).
    const PeerIdentity& who = hc.sender();
    if (!start_order_sender_ok(who, *job, *step)) {
        dprintfx(D_ALWAYS,
                 "JOB_START: The start order for step %s from %s is refused: a start order comes only from "
                 "the job "
                 "manager of the step's job or from an execution daemon of the step.\n",
                 step->id().data(), who.describe().data());
        rc = 0;
        if (done != nullptr) {
            done->post();
        }
        return;
    }
    LocalJobStartTransaction::TreePlace place;
    place.parent = who.host();
    place.children = hc.childCount();
    place.level = hc.level();
    // Entry 0 is left out: destinations A, B, C give B and C below this place, and a single
    // destination gives an empty list.
    for (int i = 1; i < hc.destinationCount(); ++i) {
        place.below.push_back(hc.destinationAt(i));
    }
    // Carried out on the in-process queue, without the control lock; it posts done.
    auto* t = new LocalJobStartTransaction(done, job, step->id(), &rc, std::move(place));
    // Held until queued: a refused transaction posts done only when this reference goes, after rc is set.
    Ref<OutboundTransAction> held(t, fn);
    // Unlike the refusals above, a failure here does not post done: the transaction has taken it
    // over, and a post here would be a second one.
    if (d->localMachine()->queues().queueLocal(t) != 1) {
        dprintfx(D_ALWAYS, "%s: The start order for step %s cannot be queued.\n", fn, step->id().data());
        rc = 0;
    }
}

HierJobCmd* StartdJobCmd::allocStartdJobCmd() {
    return new StartdJobCmd();
}

// Answers before it returns, with rc 0. The sender is not examined, since nothing is carried out
// on its behalf.
void StartdJobCmd::deliver(Semaphore* done, int& rc, HierarchicalCommunique&) {
    refuse(done, rc, "job order", stepId());
}

HierMasterPort* StartdMasterPort::allocStartdMasterPort() {
    return new StartdMasterPort();
}

void StartdMasterPort::deliver(Semaphore* done, int& rc, HierarchicalCommunique&) {
    refuse(done, rc, "master port notice", stepId());
}
