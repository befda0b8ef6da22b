// Credential::getCredentials (declared in kzrapi/model/Credential.h): a credential made from this
// machine's account of a name.
#include <pwd.h>

#include <vector>

#include "kzrapi/model/Credential.h"
#include "kzrapi/process/LookupCache.h"
#include "kzrapi/process/UserIdentity.h"

// Returns 1 before the first assignment when the name is empty or unknown, so a failed call leaves
// the credential as it was.
int Credential::getCredentials(const string& name) {
    UserIdentity account;
    if (name.empty() || account.lookup(name.data()) != 0) {
        return 1;
    }
    std::vector<char> buffer(16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    string home;
    // The home directory is optional: if this read fails, for instance with ERANGE on an entry
    // larger than the buffer, the call still succeeds and home_ gets the default string.
    if (::getpwnam_r(name.data(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        home = pw.pw_dir;
    }
    uid_ = static_cast<int>(account.uid());
    gid_ = static_cast<int>(account.gid());
    user_ = name;
    group_ = lookup_cache::group_name(account.gid());
    home_ = home;
    Vector<int> groups;
    for (gid_t g : account.groups()) {
        groups.insert(static_cast<int>(g));
    }
    groups_ = groups;
    return 0;
}
