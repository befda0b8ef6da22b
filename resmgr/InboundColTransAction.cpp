/*
 * Flags the sender's machine record under its write lock when a transaction's start is logged. A
 * peer without such a record is only logged, and a stream carrying transaction code 180 flags
 * nothing.
 */
#include "resmgr/InboundColTransAction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/security/PeerIdentity.h"
#include "resmgr/ResMgrComponents.h"
#include "resmgr/ResMgrMachine.h"

InboundColTransAction::InboundColTransAction(int code, NetRecordStream* stream, Machine* peer)
    : InboundTransAction(code, stream, peer) {}

// The cast gives null both for a null peer and for a Machine of another class.
ResMgrMachine* InboundColTransAction::peerMachine() const {
    return dynamic_cast<ResMgrMachine*>(peer_);
}

void InboundColTransAction::log_trans_start() {
    static const char* fn = "virtual void InboundColTransAction::log_trans_start()";
    TransAction::log_trans_start();
    ResMgrMachine* m = peerMachine();
    if (m == nullptr) {
        dprintfx(D_ALWAYS, "%s: InboundColTransAction created with kzmachine NULL.\n", fn);
        return;
    }
    if (stream_ != nullptr && stream_->transaction_code() == 180) {
        return;
    }
    MachineLock lock(*m, fn, true);
    m->set_flag(ResMgrMachine::RESD_REPORTED);
}
