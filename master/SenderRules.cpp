/*
 * Settles who may send the master its orders, working only on the PeerIdentity it is handed. Each
 * of the three rules accepts local root at once, so the configuration is consulted only for other
 * senders. The two cluster rules then look the sender's host up in the machine list, while the
 * administrator rule ignores the host.
 */
#include "master/SenderRules.h"

#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/security/PeerIdentity.h"

namespace {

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

}  // namespace

bool sender_is_cluster_daemon(const PeerIdentity& who) {
    if (who.isLocalRoot()) {
        return true;
    }
    return who.isDaemon() && on_cluster_host(who);
}

bool sender_is_cluster_root(const PeerIdentity& who) {
    if (who.isLocalRoot()) {
        return true;
    }
    return who.authenticated() && who.uid() == 0 && on_cluster_host(who);
}

bool sender_is_administrator_command(const PeerIdentity& who) {
    if (who.isLocalRoot()) {
        return true;
    }
    // The kind is tested before the uid, so a daemon kind running as uid 0 on another host is
    // refused here.
    if (!who.authenticated() || PeerIdentity::isDaemonKind(who.kind())) {
        return false;
    }
    // Root, or a user of KELDA_ADMIN by the account name of the proved uid.
    return who.uid() == 0 ||
           (!who.userName().empty() && KzConfig::isAdministrator(who.userName().data()) != 0);
}
