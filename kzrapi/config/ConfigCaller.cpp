/*
 * Decides whether a user may run an administrator's program: null lets the caller go on, a KzError
 * says why not. Root passes before anything is read. Others must be administrators by the
 * configuration segment or, failing that, by the files the master configuration names, and a
 * failure to learn the list is a refusal. The file rule and the master configuration set on the
 * way stay in force for the process.
 */
#include "kzrapi/config/ConfigCaller.h"

#include <pwd.h>

#include "kzrapi/base/KzError.h"
#include "kzrapi/config/ConfigFile.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzShmConfig.h"
#include "kzrapi/config/MasterConfig.h"

namespace {

KzError* refusal(const char* program, const string& why) {
    return new KzError(1, 1, nullptr,
                       "%s: %s. Only root and the Keldane administrators may run this program.\n", program,
                       why.data());
}

}  // namespace

KzError* config_caller_refusal(const char* program, uid_t caller) {
    if (caller == 0) {
        return nullptr;
    }
    KzFileRule rule;
    rule.root_only = true;
    // Set before the first read, so that it already applies when the master configuration is
    // opened.
    KzFileRule::setProcess(rule);
    struct passwd* pw = ::getpwuid(caller);
    string user = pw != nullptr ? string(pw->pw_name) : string("");
    string why;
    string path = KzMasterConfig::defaultPath();
    KzMasterConfig* m = KzMasterConfig::read(path.data(), &why);
    if (m == nullptr) {
        return refusal(program, "The master configuration file cannot be trusted: " + why);
    }
    // The record this check read is the one the run goes on with.
    KzConfig::setMasterConfig(m);
    KzConfig reader;
    reader.master_config = m;
    // The configuration in force when a segment of root's holds one, else the configuration files'.
    bool known = false;
    if (KzShmConfig* seg = reader.getShm(D_CONFIG)) {
        // Only 1 counts as a successful read; any other result leads to the files, after the
        // segment is released.
        known = reader.readFromShm(seg) == 1;
        reader.releaseShm(seg);
    }
    if (!known) {
        if (!(m->source_flags & KZ_SOURCE_FILES) || m->configFilePath().empty()) {
            return refusal(program,
                           "The administrators of this cluster are not known: no configuration segment holds "
                           "them and " +
                               m->path + " names no configuration file");
        }
        try {
            reader.getRawConfigFromFiles();
        } catch (KzError* e) {
            // The text is copied before its error is deleted.
            why = e->text();
            delete e;
            why.strip();
            return refusal(program, "The administrators of this cluster cannot be read: " + why);
        }
    }
    if (user.empty() || !KzConfig::isAdministrator(user.data())) {
        return refusal(program, "User " + (user.empty() ? string("(unknown)") : user) +
                                    " is not a Keldane administrator");
    }
    return nullptr;
}
