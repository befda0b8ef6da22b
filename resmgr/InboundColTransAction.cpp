#include "resmgr/InboundColTransAction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/security/PeerIdentity.h"
#include "resmgr/ResMgrComponents.h"
#include "resmgr/ResMgrMachine.h"

int refuse_unless_daemon(const NetRecordStream* stream, int kind) {
    if (stream == nullptr) {
        return 1;
    }
    PeerIdentity who = PeerIdentity::of(*stream);
    return who.isDaemon() && who.kind() == kind ? 0 : 1;
}

InboundColTransAction::InboundColTransAction(int code, NetRecordStream* stream, Machine* peer,
                                             int sender_kind)
    : InboundTransAction(code, stream, peer), sender_kind_(sender_kind) {}

int InboundColTransAction::commandFilter() {
    return sender_kind_ == KIND_NONE ? 0 : refuse_unless_daemon(stream_, sender_kind_);
}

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
