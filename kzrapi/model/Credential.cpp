#include "kzrapi/model/Credential.h"

#include "kzrapi/model/JobRoute.h"
#include "kzrapi/stream/KzStream.h"

namespace {

constexpr KZ_Specification kUid = 31001;
constexpr KZ_Specification kGid = 31002;
constexpr KZ_Specification kUserName = 31003;
constexpr KZ_Specification kGroupName = 31004;
constexpr KZ_Specification kHomeDir = 31005;
constexpr KZ_Specification kGroups = 31006;

}  // namespace

Credential::Credential(int uid, int gid, const string& user, const string& group)
    : uid_(uid), gid_(gid), user_(user), group_(group) {}

void Credential::assign(const Credential& other) {
    uid_ = other.uid_;
    gid_ = other.gid_;
    user_ = other.user_;
    group_ = other.group_;
    home_ = other.home_;
    groups_ = other.groups_;
}

int Credential::encode(KzStream& stream) {
    static const KZ_Specification specs[] = {kUid, kGid, kUserName, kGroupName, kHomeDir, kGroups};
    return route_variables(*this, stream, specs, 6, "virtual int Credential::encode(KzStream&)");
}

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
        default:
            return 1;
    }
}

int Credential::routeFastPath(KzStream& stream) {
    return stream.route(uid_) && stream.route(gid_) && stream.route(user_) && stream.route(group_) &&
           stream.route(home_) && groups_.route(stream);
}
