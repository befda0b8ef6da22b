/*
 * Receives one progress report of a checkpoint, checks who sent it and hands it to the step's
 * update logic. do_command reads the whole element first, because the sender check needs the step
 * id it carries. runProcessData changes the step only when the peer is an execution daemon on the
 * step's first machine. The response to a request goes out last, as the processing decides it.
 */
#include "schedd/ckpt/ScheddCkptUpdateInboundTransaction.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "kzrapi/stream/RouteWord.h"
#include "schedd/JobStore.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"
#include "schedd/ServedComponent.h"
#include "schedd/ckpt/ScheddCkptUpdateData.h"
#include "schedd/lifecycle/StepLifecycle.h"

namespace {

// The execution daemon of the step's primary node (its first machine) sent the update.
bool from_primary_node(const PeerIdentity& who, StepLifecycle& lifecycle, const string& id) {
    static const char* fn = "from_primary_node";
    if (!who.isDaemon() || who.kind() != KIND_STARTD) {
        return false;
    }
    Ref<ScheddStep> step = Ref<ScheddStep>::adopt(lifecycle.store().findStep(id, fn), fn);
    if (!step) {
        return false;
    }
    step->ShareLock(fn, __LINE__);
    // The table is read under the share lock. A step with no machines assigned has no primary
    // node, so no sender matches it.
    ScheddMachine* first = step->machineTableSize() > 0 ? step->machine(0) : nullptr;
    bool primary = first != nullptr && Machine::nameCompare(who.host().data(), first->name().data()) == 0;
    step->UnLock(fn, __LINE__);
    return primary;
}

}  // namespace

void ScheddCkptUpdateInboundTransaction::do_command() {
    static const char* fn = "virtual void ScheddCkptUpdateInboundTransaction::do_command()";
    StepLifecycle& lifecycle = served<StepLifecycle>(*this);
    dprintfx(D_TRANSACTION, "@@@ CkptUpdate\n");
    Ref<ScheddCkptUpdateData> update(new ScheddCkptUpdateData(lifecycle), fn);
    if (receiveData(*update) == 0) {
        status = 0;
        return;
    }
    PeerIdentity who = PeerIdentity::of(*stream_);
    if (!from_primary_node(who, lifecycle, update->stepId())) {
        dprintfx(D_ALWAYS,
                 "%s Checkpoint update (%s) from %s refused: an update comes only from the execution daemon "
                 "of the step's primary node.\n",
                 update->stepId().data(), update->eventName(), who.describe().data());
        // The transaction's status stays as it was, and a refused request gets no answer.
        return;
    }
    update->runProcessData();
    if (update->replyFlag() == 1) {
        stream_->encode();
        int response = update->response();
        if (!stream_->route(response) || !stream_->endofrecord(1)) {
            status = 0;
        }
    }
}
