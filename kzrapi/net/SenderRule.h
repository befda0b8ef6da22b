// SenderRule: who may send a transaction, as a command-table entry states it. The rules are read on the
// identity the connection's credential proved (PeerIdentity), never on a name the request carries.
//
// The vocabulary:
// - anyPeer(): any authenticated peer (the frame has authenticated every connection);
// - anyDaemon(): a daemon (root, of a daemon kind) on any host;
// - daemon(kind): a daemon of that kind on any host;
// - localDaemon(kind): a daemon of that kind on this host;
// - localRoot(): root on this host, whatever the kind;
// - clusterDaemon(): root on this host, or a daemon on a host of the configuration's machine list;
// - clusterRoot(): root on this host, or root on a host of the configuration's machine list (whatever kind
//   it names);
// - administratorCommand(): root on this host, or a command (not a daemon kind) of root or of a user of
//   KELDA_ADMIN (by the account name of the proved uid);
// - clusterRootOrAdministrator(): clusterRoot(), or an administrator who is not root (root elsewhere is
//   refused);
// - centralManager(): a daemon on the host of the central manager as the process's frame knows it now
//   (none known, or no frame: nobody);
// - administrator(): root on any host, or a user of KELDA_ADMIN (by the account name of the proved uid),
//   whatever the kind;
// - linkOrDaemon(kind): a sender over a link from another cluster (its cluster proved by the link), or a
//   daemon of that kind of this cluster;
// - own(text): a rule that is the class's own, checked by its commandFilter; text names it in the table,
//   and the table admits every peer to the class.
// A rule may carry the refusal line of the transaction it guards (refusalLine): logged after the driver's
// line naming the rule, as the text before, the sender's identity (PeerIdentity::describe), the text after.
// The command driver asks the entry's rule first and the class's commandFilter after it; a transaction
// runs only when both admit it.
#pragma once

#include "kzrapi/base/kzstring.h"

class PeerIdentity;

class SenderRule {
public:
    static SenderRule anyPeer() { return SenderRule(ANY_PEER, 0, nullptr); }
    static SenderRule anyDaemon() { return SenderRule(ANY_DAEMON, 0, nullptr); }
    static SenderRule daemon(int kind) { return SenderRule(DAEMON, kind, nullptr); }
    static SenderRule localDaemon(int kind) { return SenderRule(LOCAL_DAEMON, kind, nullptr); }
    static SenderRule localRoot() { return SenderRule(LOCAL_ROOT, 0, nullptr); }
    static SenderRule clusterDaemon() { return SenderRule(CLUSTER_DAEMON, 0, nullptr); }
    static SenderRule clusterRoot() { return SenderRule(CLUSTER_ROOT, 0, nullptr); }
    static SenderRule administratorCommand() { return SenderRule(ADMINISTRATOR_COMMAND, 0, nullptr); }
    static SenderRule clusterRootOrAdministrator() {
        return SenderRule(CLUSTER_ROOT_OR_ADMINISTRATOR, 0, nullptr);
    }
    static SenderRule centralManager() { return SenderRule(CENTRAL_MANAGER, 0, nullptr); }
    static SenderRule administrator() { return SenderRule(ADMINISTRATOR, 0, nullptr); }
    static SenderRule linkOrDaemon(int kind) { return SenderRule(LINK_OR_DAEMON, kind, nullptr); }
    static SenderRule own(const char* text) { return SenderRule(OWN, 0, text); }

    // The same rule, refusing with the line before + the sender's identity + after as well.
    SenderRule refusalLine(const string& before, const string& after) const {
        SenderRule r = *this;
        r.refusal_before_ = before;
        r.refusal_after_ = after;
        r.has_refusal_ = true;
        return r;
    }

    SenderRule() : SenderRule(ANY_PEER, 0, nullptr) {}

    bool admits(const PeerIdentity& who) const;
    // "a daemon of kind 4 on this host", for the refusal's log line and the tables' tests.
    string describe() const;
    // Whether the rule is the class's own (the table admits every peer to the class).
    bool isOwn() const { return what_ == OWN; }
    // The refusal line of the rule for that sender; empty when the rule has none.
    string refusal(const PeerIdentity& who) const;

private:
    enum What {
        ANY_PEER,
        ANY_DAEMON,
        DAEMON,
        LOCAL_DAEMON,
        LOCAL_ROOT,
        CLUSTER_DAEMON,
        CLUSTER_ROOT,
        ADMINISTRATOR_COMMAND,
        CLUSTER_ROOT_OR_ADMINISTRATOR,
        CENTRAL_MANAGER,
        ADMINISTRATOR,
        LINK_OR_DAEMON,
        OWN
    };
    SenderRule(What what, int kind, const char* text) : what_(what), kind_(kind), text_(text) {}

    What what_;
    int kind_;
    const char* text_;
    bool has_refusal_ = false;
    string refusal_before_;
    string refusal_after_;
};
