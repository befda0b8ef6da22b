/*
 * Answers 0 only for a daemon peer on the central manager's host; whatever cannot be established
 * gives 1, a refusal.
 */
#include "schedd/InboundCmTransAction.h"

#include "kzrapi/model/Machine.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/net/KzNetProcess.h"

int InboundCmTransAction::centralManagerOnly(NetRecordStream* stream) {
    // The central manager as the process's frame knows it.
    KzNetProcess* frame = dynamic_cast<KzNetProcess*>(NetProcess::theNetProcess);
    // The cast also yields null when the process is no KzNetProcess.
    if (stream == nullptr || frame == nullptr) {
        return 1;
    }
    PeerIdentity who = PeerIdentity::of(*stream);
    if (!who.isDaemon()) {
        return 1;
    }
    string cm = frame->centralManagerName();
    // Until a central manager is known, every sender is refused.
    if (cm.empty()) {
        return 1;
    }
    return Machine::nameCompare(who.host().data(), cm.data()) == 0 ? 0 : 1;
}

int InboundCmTransAction::commandFilter() {
    return centralManagerOnly(stream_);
}
