/*
 * Turns what a stream recorded about its sender into a value object and answers who that sender
 * may act as. PeerIdentity::of copies the stream's fields, and the checks then use only those
 * copies, the host's own name and the configured administrators. Each check starts from uid_, so a
 * peer known only by its cluster, with uid -1, is neither daemon, root nor administrator.
 */
#include "kzrapi/security/PeerIdentity.h"

#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/stream/RouteWord.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/stream/NetRecordStream.h"

PeerIdentity::PeerIdentity(int uid, int gid, const string& host, int kind, const string& user_name)
    : uid_(uid), gid_(gid), host_(host), kind_(kind), user_name_(user_name) {}

PeerIdentity PeerIdentity::of(const NetRecordStream& stream) {
    PeerIdentity identity(stream.sender_uid(), stream.sender_gid(), stream.sender_host(),
                          stream.sender_kind(), stream.userName());
    identity.setCluster(stream.sender_cluster());
    return identity;
}

// Kinds 2 to 6 and 8 to 15 pass; 7 is the API client, and 16 is out of range.
bool PeerIdentity::isDaemonKind(int kind) {
    return kind > KIND_COMMAND && kind <= 15 && kind != KIND_API;
}

bool PeerIdentity::isDaemon() const {
    return uid_ == 0 && isDaemonKind(kind_);
}

bool PeerIdentity::isLocalRoot() const {
    if (uid_ != 0 || host_.empty()) {
        return false;
    }
    string here = MungeCredential::localHost();
    return Machine::nameCompare(host_.data(), here.data()) == 0;
}

bool PeerIdentity::isAdministrator(const SimpleVector<string>& administrators) const {
    if (uid_ == 0) {
        return true;
    }
    // Without the empty-name test, a uid with no account here would match an empty entry in the
    // list.
    if (uid_ < 0 || user_name_.empty()) {
        return false;
    }
    return administrators.find(user_name_) == 1;
}

string PeerIdentity::describe() const {
    if (!authenticated()) {
        return "an unauthenticated peer";
    }
    if (!cluster_.empty()) {
        return "kind " + to_string(kind_) + " on " + host_ + " of cluster " + cluster_;
    }
    string text = "uid " + to_string(uid_);
    if (!user_name_.empty()) {
        text += " (" + user_name_ + ")";
    }
    text += " kind " + to_string(kind_) + " on " + host_;
    return text;
}

// With no local stanza the list stays empty, and only uid 0 passes.
bool PeerIdentity::isConfiguredAdministrator() const {
    SimpleVector<string> admins(0, 5);
    if (const KzStanza* v = KzConfig::local_values()) {
        Vector<string> names;
        v->get_list(KW_KELDA_ADMIN, names);
        for (int i = 0; i < names.size(); ++i) {
            admins.insert(names[i]);
        }
    }
    return isAdministrator(admins);
}
