/*
 * Decides from the peer identity of a connection whether a request may run, refusing it when there
 * is no stream to take an identity from.
 */
#include "regmgr/SenderRules.h"

#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/PeerIdentity.h"

int execution_daemon_only(const NetRecordStream* stream) {
    if (stream == nullptr) {
        return 1;
    }
    PeerIdentity who = PeerIdentity::of(*stream);
    // The && binds before the ?:, so 0 needs both tests to hold.
    return who.isDaemon() && who.kind() == KIND_STARTD ? 0 : 1;
}

int local_master_only(const NetRecordStream* stream) {
    if (stream == nullptr) {
        return 1;
    }
    PeerIdentity who = PeerIdentity::of(*stream);
    return who.isLocalRoot() && who.kind() == KIND_MASTER ? 0 : 1;
}
