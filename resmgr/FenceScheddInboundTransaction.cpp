/*
 * Carries out a request to fence or unfence a host's job manager. The command reads the request,
 * checks who sent it, lets FencedSchedds record the change, and tells the other daemons only once
 * that has succeeded. All outcomes meet in the block at the end that sends the reply code. The
 * change stands even when that answer cannot be sent.
 */
#include "resmgr/FenceScheddInboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/security/PeerIdentity.h"
#include "resmgr/FenceNoticeOutboundTransaction.h"
#include "resmgr/FencedSchedds.h"
#include "resmgr/MachineTable.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrComponents.h"
#include "resmgr/UserCommand.h"

FenceScheddInboundTransaction::FenceScheddInboundTransaction(NetRecordStream* stream, Machine* peer)
    : InboundTransAction(kCode, stream, peer) {}

void FenceScheddInboundTransaction::do_command() {
    static const char* fn = "virtual void FenceScheddInboundTransaction::do_command()";
    PeerIdentity who = PeerIdentity::of(*stream_);
    dprintfx(D_TRANSACTION, "@@@ FenceSchedd from %s@%s\n", who.userName().data(), who.host().data());
    int action = -1;
    string host;
    // This reply holds until the request has been read and found valid, so the first branch below
    // need not set it.
    int reply = UNREADABLE;
    stream_->decode();
    // Validity is tested before identity, so a malformed request gets 5 whoever sent it. An action
    // of 2, say, is refused here, which lets the code below treat whatever is not 1 as a lift.
    if (!stream_->route(action) || !stream_->route(host) || (action != 0 && action != 1) || host.empty()) {
        dprintfx(D_ALWAYS, "%s: Cannot receive the fence request.\n", fn);
    } else if (!who.isAdministrator(UserCommand::administrators())) {
        dprintfx(D_ALWAYS,
                 "%s: User %s(%d) on %s is not a Keldane administrator; the Kelda_schedd on %s is "
                 "not %s.\n",
                 fn, who.userName().data(), who.uid(), who.host().data(), host.data(),
                 action == 1 ? "fenced" : "unfenced");
        reply = NOT_ADMINISTRATOR;
    } else {
        FencedSchedds& fences = *components_of(*this).fences;
        FencedSchedds::Result r = action == 1 ? fences.fence(host) : fences.lift(host);
        // The result goes out unconverted because Result and Reply give the same numbers to the
        // same outcomes, such as 2 for JOB_MANAGER_UP. Change them only together.
        reply = r;
        switch (r) {
            case FencedSchedds::DONE:
                dprintfx(D_ALWAYS, "The Kelda_schedd on %s is %s by %s on %s.\n", host.data(),
                         action == 1 ? "fenced" : "no longer fenced", who.userName().data(),
                         who.host().data());
                // DONE also covers a request that changed nothing, so repeating a fence sends the
                // notice again. With no daemon object the notice is skipped and the fence still
                // stands.
                if (ResMgrDaemon* d = ResMgrDaemon::theResMgr) {
                    d->queueNegotiator(new FenceNoticeOutboundTransaction(action, host));
                }
                // A job manager whose fence is lifted may start steps again.
                if (action == 0) {
                    if (Ref<ResMgrMachine> m = MachineTable::find(host, false)) {
                        // The notice carries the machine's own name, not the spelling used in the
                        // request.
                        m->queueToSchedd(new FenceNoticeOutboundTransaction(0, m->name(), KIND_SCHEDD));
                    }
                }
                break;
            case FencedSchedds::JOB_MANAGER_UP:
                dprintfx(D_ALWAYS, "The Kelda_schedd on %s is up; it is not fenced.\n", host.data());
                break;
            case FencedSchedds::NOT_CONFIGURED:
                dprintfx(D_ALWAYS, "%s is not a machine of the configuration; nothing is fenced.\n",
                         host.data());
                break;
            case FencedSchedds::NOT_RECORDED:
                dprintfx(D_ALWAYS,
                         "The fence of the Kelda_schedd on %s cannot be recorded; nothing changed.\n",
                         host.data());
                break;
        }
    }
    stream_->encode();
    if (!stream_->route(reply) || !stream_->endofrecord(1)) {
        dprintfx(D_ALWAYS, "%s: Cannot send the answer to the fence request.\n", fn);
        // Only a lost answer clears the status here; a refusal that was delivered leaves it alone.
        status = 0;
    }
}
