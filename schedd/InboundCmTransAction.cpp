#include "schedd/InboundCmTransAction.h"

#include "kzrapi/model/Machine.h"
#include "kzrapi/security/PeerIdentity.h"
#include "schedd/KwDaemon.h"

int InboundCmTransAction::centralManagerOnly(NetRecordStream* stream) {
    if (stream == nullptr || KwDaemon::theKwDaemon == nullptr) {
        return 1;
    }
    PeerIdentity who = PeerIdentity::of(*stream);
    if (!who.isDaemon()) {
        return 1;
    }
    string cm = KwDaemon::theKwDaemon->centralManagerName();
    if (cm.empty()) {
        return 1;
    }
    return Machine::nameCompare(who.host().data(), cm.data()) == 0 ? 0 : 1;
}

int InboundCmTransAction::commandFilter() {
    return centralManagerOnly(stream_);
}
