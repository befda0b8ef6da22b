/*
 * Decides whether a request may proceed, from the daemon's shutdown state and from the identity of
 * the peer at the other end of the stream.
 */
#include "startd/InboundStartd.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/net/CommandTable.h"
#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/security/PeerIdentity.h"
#include "startd/ShutdownControl.h"

int InboundStartd::commandFilter() {
    const StartdEntry* entry = StartdEntry::of(data());
    // A transaction without an entry gives 0 and is let through, even during a shutdown.
    return entry != nullptr && !entry->while_shutting_down && entry->shutdown.shuttingDown() != 0 ? 1 : 0;
}

void InboundStartd::refuseSender(const char* rule) {
    string who = stream_ != nullptr ? PeerIdentity::of(*stream_).describe() : string("nobody");
    dprintfx(D_ALWAYS, "%s: Transaction %d (%s) from %s refused: %s.\n", dprintf_command(), code_,
             transaction_name(code_), who.data(), rule);
}

bool InboundStartd::fromDaemonOn(const string& host) const {
    // An empty host matches nobody, so a step whose host is unknown accepts no daemon.
    if (stream_ == nullptr || host.empty()) {
        return false;
    }
    PeerIdentity who = PeerIdentity::of(*stream_);
    return who.isDaemon() && Machine::nameCompare(who.host().data(), host.data()) == 0;
}

bool InboundStartd::fromUser(int uid) const {
    if (stream_ == nullptr) {
        return false;
    }
    PeerIdentity who = PeerIdentity::of(*stream_);
    // The uid counts only once the peer is authenticated; then uid 0 passes for any requested
    // user.
    return who.authenticated() && (who.uid() == 0 || who.uid() == uid);
}
