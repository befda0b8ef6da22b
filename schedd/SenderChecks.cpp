#include "schedd/SenderChecks.h"

#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/security/PeerIdentity.h"
#include "lib/SimpleVector.h"

bool sender_is_daemon(const NetRecordStream* stream) {
    return stream != nullptr && PeerIdentity::of(*stream).isDaemon();
}

bool sender_is_local_root(const NetRecordStream* stream) {
    return stream != nullptr && PeerIdentity::of(*stream).isLocalRoot();
}

bool sender_is_administrator(const NetRecordStream* stream) {
    if (stream == nullptr) {
        return false;
    }
    PeerIdentity who = PeerIdentity::of(*stream);
    SimpleVector<string> admins(0, 5);
    if (const KzStanza* v = KzConfig::local_values()) {
        Vector<string> names;
        v->get_list(KW_KELDA_ADMIN, names);
        for (int i = 0; i < names.size(); ++i) {
            admins.insert(names[i]);
        }
    }
    return who.isAdministrator(admins);
}

bool sender_is_administrator_command(const NetRecordStream* stream) {
    if (stream == nullptr || PeerIdentity::isDaemonKind(PeerIdentity::of(*stream).kind())) {
        return false;
    }
    return sender_is_administrator(stream);
}
