/*
 * Moves a job owner's identity over streams in two forms and keeps the identity a connection's
 * token names. For the tagged form, encode lists variables by number, fetch turns a number into a
 * new Element and do_insert stores an Element under the same number, so the three must agree.
 * routeFastPath sends bare fields in a fixed order instead. The exported bytes are in neither form
 * and are wiped at destruction at the latest.
 */
#include "kzrapi/model/Credential.h"

#include "kzrapi/model/JobRoute.h"
#include "kzrapi/stream/KzStream.h"
#include "kzrapi/stream/NetRecordStream.h"

#include <string>

namespace {

constexpr KZ_Specification kUid = 31001;
constexpr KZ_Specification kGid = 31002;
constexpr KZ_Specification kUserName = 31003;
constexpr KZ_Specification kGroupName = 31004;
constexpr KZ_Specification kHomeDir = 31005;
constexpr KZ_Specification kGroups = 31006;
constexpr KZ_Specification kSecurityIdentity = 31007;
constexpr KZ_Specification kExportedKind = 31008;
constexpr KZ_Specification kExportedFile = 31009;
constexpr KZ_Specification kFlags = 31010;

}  // namespace

Credential::Credential(int uid, int gid, const string& user, const string& group)
    : uid_(uid), gid_(gid), user_(user), group_(group) {}

Credential::~Credential() {
    discardExportedBytes();
}

// The wipe has to come before clear, which forgets the size and would leave the old contents in
// memory. Calling this again on an empty vector changes nothing, so the destructor can call it
// after an earlier discard.
void Credential::discardExportedBytes() {
    if (!exported_bytes_.empty()) {
        // Through a volatile pointer, so that the wipe is not left out as a dead store.
        volatile unsigned char* p = exported_bytes_.data();
        for (std::size_t i = 0; i < exported_bytes_.size(); ++i) {
            p[i] = 0;
        }
    }
    exported_bytes_.clear();
    exported_bytes_.shrink_to_fit();
}

// The pointer is cast unchecked, so it must really point to a SecContextToken. A token without a
// user name falls back to its number: uid 1001 on host n1 gives "1001@n1". A null token leaves the
// identity held before as it was.
int Credential::getZkAuthIdentity(const void* token) {
    if (token == nullptr) {
        return 0;
    }
    const SecContextToken* t = static_cast<const SecContextToken*>(token);
    string identity = t->user.empty() ? string(std::to_string(t->uid).c_str()) : t->user;
    identity += "@";
    identity += t->host;
    security_identity_ = identity;
    return 1;
}

// The exported bytes are not copied: the kind and file name go along, but the bytes stay with the
// object that received them.
void Credential::assign(const Credential& other) {
    uid_ = other.uid_;
    gid_ = other.gid_;
    user_ = other.user_;
    group_ = other.group_;
    home_ = other.home_;
    groups_ = other.groups_;
    security_identity_ = other.security_identity_;
    exported_kind_ = other.exported_kind_;
    exported_file_ = other.exported_file_;
    flags_ = other.flags_;
}

int Credential::encode(KzStream& stream) {
    static const char* fn = "virtual int Credential::encode(KzStream&)";
    static const KZ_Specification specs[] = {kUid, kGid, kUserName, kGroupName, kHomeDir, kGroups};
    // The count is passed by hand and must match the array: 6 here, then 1, 2 and 1 for the
    // optional groups below.
    if (!route_variables(*this, stream, specs, 6, fn)) {
        return 0;
    }
    // Left out while empty, so that a credential without them has the form it always had.
    static const KZ_Specification identity[] = {kSecurityIdentity};
    static const KZ_Specification exported[] = {kExportedKind, kExportedFile};
    if (!security_identity_.empty() && !route_variables(*this, stream, identity, 1, fn)) {
        return 0;
    }
    // The file name decides for both variables: a kind that is set while the file name is still
    // empty is not sent.
    if (!exported_file_.empty() && !route_variables(*this, stream, exported, 2, fn)) {
        return 0;
    }
    static const KZ_Specification flag_word[] = {kFlags};
    // A zero flag word counts as success without anything being written.
    return flags_ == 0 || route_variables(*this, stream, flag_word, 1, fn);
}

// Each known number yields a newly allocated Element holding the field's value at this moment; an
// unknown number yields null.
Element* Credential::fetch(KZ_Specification specification) {
    switch (specification) {
        case kUid:
            return Element::allocate_int(uid_);
        case kGid:
            return Element::allocate_int(gid_);
        case kUserName:
            return Element::allocate_string(user_);
        case kGroupName:
            return Element::allocate_string(group_);
        case kHomeDir:
            return Element::allocate_string(home_);
        case kGroups:
            return allocate_int_vector(groups_);
        case kSecurityIdentity:
            return Element::allocate_string(security_identity_);
        case kExportedKind:
            return Element::allocate_string(exported_kind_);
        case kExportedFile:
            return Element::allocate_string(exported_file_);
        case kFlags:
            return Element::allocate_int(flags_);
        default:
            return nullptr;
    }
}

int Credential::do_insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case kUid:
            return element_int(value, uid_);
        case kGid:
            return element_int(value, gid_);
        case kUserName:
            return element_string(value, user_);
        case kGroupName:
            return element_string(value, group_);
        case kHomeDir:
            return element_string(value, home_);
        case kGroups:
            return element_int_vector(value, groups_);
        case kSecurityIdentity:
            return element_string(value, security_identity_);
        case kExportedKind:
            return element_string(value, exported_kind_);
        case kExportedFile:
            return element_string(value, exported_file_);
        case kFlags:
            return element_int(value, flags_);
        // An unknown number leaves the credential unchanged and answers 1 instead of 0.
        default:
            return 1;
    }
}

// The fields carry no numbers here, so both ends must run exactly this order. The chain stops at
// the first failure, and fields decoded before it keep their new values.
int Credential::routeFastPath(KzStream& stream) {
    return stream.route(uid_) && stream.route(gid_) && stream.route(user_) && stream.route(group_) &&
           stream.route(home_) && groups_.route(stream) && stream.route(security_identity_) &&
           stream.route(exported_kind_) && stream.route(exported_file_);
}
