/*
 * Decides whether a peer's proved identity satisfies a sender rule and puts the rule into words
 * for logs. admits switches on the rule's kind and leans on small helpers that ask the
 * configuration and the process frame at each call, so the answer follows their current state.
 * describe switches over the same values, so a new kind of rule needs a case in both; without one
 * it admits nobody and has an empty description.
 */
#include "kzrapi/net/SenderRule.h"

#include "kzrapi/base/kzformat.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/security/PeerIdentity.h"

namespace {

// Host names are compared with Machine::nameCompare, and an empty machine list matches no host.
bool on_cluster_host(const PeerIdentity& who) {
    Vector<string> machines;
    KzConfig::machineList(machines);
    for (int i = 0; i < machines.size(); ++i) {
        if (Machine::nameCompare(machines[i].data(), who.host().data()) == 0) {
            return true;
        }
    }
    return false;
}

bool cluster_root(const PeerIdentity& who) {
    // Root on this host passes without a look at the machine list. For others, uid 0 counts only
    // with an authenticated identity and a listed host.
    return who.isLocalRoot() || (who.authenticated() && who.uid() == 0 && on_cluster_host(who));
}

bool administrator_name(const PeerIdentity& who) {
    // An identity without a user name is refused before the configuration is asked.
    return !who.userName().empty() && KzConfig::isAdministrator(who.userName().data()) != 0;
}

bool central_manager(const PeerIdentity& who) {
    KzNetProcess* frame = dynamic_cast<KzNetProcess*>(NetProcess::theNetProcess);
    if (frame == nullptr || !who.isDaemon()) {
        return false;
    }
    string cm = frame->centralManagerName();
    // The daemon's kind is not compared, so a daemon of another kind on the central manager's host
    // passes too. An empty name, meaning no manager is known, admits nobody.
    return !cm.empty() && Machine::nameCompare(who.host().data(), cm.data()) == 0;
}

}  // namespace

bool SenderRule::admits(const PeerIdentity& who) const {
    switch (what_) {
        case ANY_PEER:
        case OWN:
            return true;
        case ANY_DAEMON:
            return who.isDaemon();
        case DAEMON:
            return who.isDaemon() && who.kind() == kind_;
        case LOCAL_DAEMON:
            // For localDaemon(4), a daemon of kind 4 on another host fails the root test, and a
            // local one of kind 5 fails the kind test.
            return who.isDaemon() && who.isLocalRoot() && who.kind() == kind_;
        case LOCAL_ROOT:
            return who.isLocalRoot();
        case CLUSTER_DAEMON:
            return who.isLocalRoot() || (who.isDaemon() && on_cluster_host(who));
        case CLUSTER_ROOT:
            return cluster_root(who);
        case ADMINISTRATOR_COMMAND:
            // Local root is admitted before the kind is looked at, so a local root daemon passes.
            // From other hosts a daemon kind is refused next, even with uid 0.
            if (who.isLocalRoot()) {
                return true;
            }
            if (!who.authenticated() || PeerIdentity::isDaemonKind(who.kind())) {
                return false;
            }
            // Root's host is not checked against the machine list here, unlike in cluster_root.
            return who.uid() == 0 || administrator_name(who);
        case CLUSTER_ROOT_OR_ADMINISTRATOR:
            // The test for a nonzero uid matters when root's account name is itself listed as an
            // administrator: without it, root on an unlisted host would pass by name.
            return cluster_root(who) || (who.authenticated() && who.uid() != 0 && administrator_name(who));
        case CENTRAL_MANAGER:
            return central_manager(who);
        case ADMINISTRATOR:
            return who.isConfiguredAdministrator();
        case LINK_OR_DAEMON:
            // The kind is compared only for a daemon; a sender from another cluster passes
            // whatever its kind.
            return who.fromOtherCluster() || (who.isDaemon() && who.kind() == kind_);
    }
    // Reached only when what_ matches no case, and then the peer is refused.
    return false;
}

string SenderRule::describe() const {
    switch (what_) {
        case ANY_PEER:
            return string("any authenticated peer");
        case ANY_DAEMON:
            return string("a daemon");
        case DAEMON:
            return kz_format("a daemon of kind %d", kind_);
        case LOCAL_DAEMON:
            return kz_format("a daemon of kind %d on this host", kind_);
        case LOCAL_ROOT:
            return string("root on this host");
        case CLUSTER_DAEMON:
            return string("a daemon of a host of this cluster");
        case CLUSTER_ROOT:
            return string("root of a host of this cluster");
        case ADMINISTRATOR_COMMAND:
            return string("an administrator's command");
        case CLUSTER_ROOT_OR_ADMINISTRATOR:
            return string("root of a host of this cluster or an administrator");
        case CENTRAL_MANAGER:
            return string("the configured central manager");
        case ADMINISTRATOR:
            return string("root or an administrator");
        case LINK_OR_DAEMON:
            return kz_format("a link from another cluster or a daemon of kind %d", kind_);
        case OWN:
            // own(nullptr) is allowed and gets the general wording.
            return string(text_ != nullptr ? text_ : "the transaction's own rule");
    }
    return string();
}

string SenderRule::refusal(const PeerIdentity& who) const {
    // The flag, not the texts, tells whether there is a line: a rule given two empty texts still
    // yields the sender's description. With "Refused " and "." the result is "Refused ", the
    // description, then ".".
    if (!has_refusal_) {
        return string();
    }
    return refusal_before_ + who.describe() + refusal_after_;
}
