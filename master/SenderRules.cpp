#include "master/SenderRules.h"

#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/security/PeerIdentity.h"
#include "lib/SimpleVector.h"

bool sender_is_cluster_daemon(const PeerIdentity& who) {
    if (who.isLocalRoot()) {
        return true;
    }
    if (!who.isDaemon()) {
        return false;
    }
    Vector<string> machines;
    KzConfig::machineList(machines);
    for (int i = 0; i < machines.size(); ++i) {
        if (Machine::nameCompare(machines[i].data(), who.host().data()) == 0) {
            return true;
        }
    }
    return false;
}

bool sender_is_administrator_command(const PeerIdentity& who) {
    if (who.isLocalRoot()) {
        return true;
    }
    if (!who.authenticated() || PeerIdentity::isDaemonKind(who.kind())) {
        return false;
    }
    SimpleVector<string> admins(0, 5);
    if (const KzStanza* c = KzConfig::this_cluster) {
        Vector<string> names;
        c->get_list(KW_KELDA_ADMIN, names);
        for (int i = 0; i < names.size(); ++i) {
            admins.insert(names[i]);
        }
    }
    return who.isAdministrator(admins);
}
