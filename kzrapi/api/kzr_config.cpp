/*
 * Reads, changes or replaces the cluster configuration kept in a database, as stanzas of raw
 * keyword and value pairs. kzr_config checks its arguments, lets a Run open the connection and
 * compare the schema version, then hands the Run to the function of the requested mode. Changes
 * are made on a copy in memory and judged by the configuration parser before the first value is
 * written, and one commit ends the work. The Run owns the transaction and reports failures as a
 * code together with an entry in the caller's error chain. Vectors of stanzas and database ids run
 * in parallel, so an index found in one is used in the other.
 */
#include "kzrapi/api/kzr_config.h"

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kzrapi/base/KzError.h"
#include "kzrapi/config/ConfigDatabase.h"
#include "kzrapi/config/ConfigParser.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrdbapi/DBConnectionPool.h"
#include "kzrdbapi/DBLibrary.h"
#include "kzrdbapi/DBSchema.h"
#include "kzrdbapi/TxObject.h"

namespace {

// Text of nothing but blanks gives an empty string, so an assignment such as "key =  " sets an
// empty value.
std::string trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) {
        return std::string();
    }
    std::size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// A null list counts as an empty one, which lets the callers pass an optional hosts argument
// straight through.
std::vector<std::string> words(char** list) {
    std::vector<std::string> out;
    for (int i = 0; list != nullptr && list[i] != nullptr; ++i) {
        out.emplace_back(list[i]);
    }
    return out;
}

// The real user running the program, with the host: who loaded or changed the configuration.
std::string caller_name() {
    // A user id without a password entry still gives a usable name, the number itself.
    struct passwd* pw = ::getpwuid(::getuid());
    std::string user = pw != nullptr ? pw->pw_name : std::to_string(::getuid());
    // The buffer is zeroed and its last byte withheld from gethostname, so the name stays
    // terminated even when it had to be cut.
    char host[256] = {0};
    ::gethostname(host, sizeof host - 1);
    return user + "@" + host;
}

// One call's hold on the driver manager, the connection pool and the transaction. open() must have
// returned 0 before tx() or any of the methods that use the transaction is called, since tx_ is
// null until then.
class Run {
public:
    Run(int mode, KzError** error) : mode_(mode), error_(error) {}
    // The order matters: the transaction works on a connection of the pool, and the pool on the
    // driver library, so they go in the reverse order of open(). The destructor also runs when
    // open() was never called or stopped early, which is why library_ records whether there is a
    // library to release.
    ~Run() {
        tx_.reset();
        DBConnectionPool::terminate();
        if (library_) {
            DBLibrary::release();
        }
    }

    // The new error takes the present *error_ as the one before it in the chain and then replaces
    // it as the head. The code is returned so that callers can write "return fail(...)"; with no
    // error pointer the code is all that the caller gets.
    int fail(int code, const std::string& text) {
        if (error_ != nullptr) {
            KzError* e = new KzError(1, 1, *error_, "%s: %s\n", dprintf_command(), text.c_str());
            e->set_code(code);
            *error_ = e;
        }
        return code;
    }

    // The master configuration file's database, the driver manager, a connection, the schema.
    int open() {
        KzConfig::resetMasterConfig();
        KzMasterConfig* m = KzConfig::masterConfig();
        if (m == nullptr || !(m->source_flags & KZ_SOURCE_DATABASE)) {
            if (error_ != nullptr) {
                KzError* e =
                    new KzError(0x83, 1, *error_, 59, 17,
                                "%1$s: 8396-017 A value for the keyword KeldaDB is not specified in the "
                                "master configuration file.\n",
                                dprintf_command());
                e->set_code(-11);
                *error_ = e;
            }
            return -11;
        }
        dsn_ = m->data_source_name.data();
        if ((DBLibrary::init("libodbc.so") & 0xff) == 0) {
            return fail(-10, "the ODBC driver manager cannot be loaded: " + DBLibrary::loadError());
        }
        // Set only after a successful init, so the destructor does not release a library that was
        // not loaded.
        library_ = true;
        // Only mode 0 asks for a missing database to be created; a change or a display needs one
        // that already holds a configuration.
        DBConnectionPool::init(dsn_.c_str(), nullptr, nullptr, mode_ == 0 ? "create" : nullptr, 1, 1, nullptr,
                               nullptr);
        DBConnectionPool* pool = DBConnectionPool::Instance();
        // A failed connection shows itself only here, as a pool without an available connection;
        // the reason is in lastError().
        if (pool->availableCount() < 1) {
            return fail(-2,
                        "cannot connect to the configuration database " + dsn_ + ": " + pool->lastError());
        }
        tx_ = std::make_unique<TxObject>(pool);
        if (tx_->connection() == nullptr) {
            return fail(-2, "no connection to the configuration database " + dsn_ + ": " + tx_->lastError());
        }
        int version = DBSchema::version(*tx_);
        if (version < 0) {
            return fail(-4, "the schema of the configuration database " + dsn_ +
                                " cannot be read: " + tx_->lastError());
        }
        // Display may read a database of a newer schema, while the modes that write may not. With
        // a program at version 3, a database at 4 is refused for modes 0 and 1 and read by mode 2;
        // one at 2 passes only in mode 0, which upgrades it below.
        if (version > KZ_DB_SCHEMA_VERSION && mode_ != 2) {
            return fail(-5, "the configuration database " + dsn_ + " has schema version " +
                                std::to_string(version) + ", newer than this program's " +
                                std::to_string(KZ_DB_SCHEMA_VERSION) +
                                "; use the newer program to change it");
        }
        if (version < KZ_DB_SCHEMA_VERSION && mode_ != 0) {
            return fail(-5, "the configuration database " + dsn_ + " has schema version " +
                                std::to_string(version) + ", older than this program's " +
                                std::to_string(KZ_DB_SCHEMA_VERSION) +
                                "; initialise it again with kzrconfig -i");
        }
        // Switched off before the upgrade, so that commit() at the end of a mode is the one
        // explicit commit for the schema and the data written after it.
        if (tx_->setAutoCommit(false) != 0) {
            return fail(-4, tx_->lastError());
        }
        if (mode_ == 0 && DBSchema::upgrade(*tx_, version) != 0) {
            return fail(
                -4, "cannot make the schema of the configuration database " + dsn_ + ": " + tx_->lastError());
        }
        return 0;
    }

    // The stored configuration: 0, or a failure code.
    int load(std::vector<KzRawStanza>& stanzas, std::vector<long long>& ids) {
        KzConfigDatabase db(*tx_);
        // The ids come back in the order of the stanzas: ids[i] is the database's id of
        // stanzas[i]. An empty database (1) is a failure for the modes that come through here;
        // initialise() calls the database's load itself because it accepts that case.
        int rc = db.load(stanzas, &ids);
        if (rc < 0) {
            return fail(-4, db.error().data());
        }
        if (rc == 1) {
            return fail(-7, "the configuration database " + dsn_ + " holds no configuration");
        }
        return 0;
    }

    // Root, or an administrator of the stored configuration (checked as it stands before the change).
    int authorise(const std::vector<KzRawStanza>* stored) {
        // The real user id is asked, not the effective one, so a program installed set-uid still
        // judges the person who started it. Root passes before the stored configuration is looked
        // at and can therefore work on one that is empty or faulty.
        if (::getuid() == 0) {
            return 0;
        }
        struct passwd* pw = ::getpwuid(::getuid());
        std::string user = pw != nullptr ? pw->pw_name : std::string();
        bool admin = false;
        // A null stored configuration leaves admin false, so only root can fill an empty database.
        // The same holds for a user id without a password entry, whose name stays empty.
        if (stored != nullptr && !user.empty()) {
            KzConfigParser parser;
            KzStanzaSet set;
            // The administrators count only when the stored stanzas parse without a fault;
            // otherwise nobody but root may go on.
            if (parser.parseRaw(*stored, string("database ") + dsn_.c_str(), set) == 0 &&
                set.cluster() != nullptr) {
                Vector<string> admins(0, 5);
                set.cluster()->get_list(KW_KELDA_ADMIN, admins);
                for (int i = 0; i < admins.size(); ++i) {
                    admin = admin || admins[i] == user.c_str();
                }
            }
        }
        if (!admin) {
            return fail(
                -6, "user " + (user.empty() ? std::to_string(::getuid()) : user) +
                        " is neither root nor a Keldane administrator and may not change the configuration");
        }
        return 0;
    }

    // The last step of the modes that write. A return before it leaves the transaction
    // uncommitted.
    int commit() {
        if (tx_->commit() != 0) {
            return fail(-4, "cannot commit the change to the configuration database " + dsn_ + ": " +
                                tx_->lastError());
        }
        return 0;
    }

    TxObject& tx() { return *tx_; }
    const std::string& dsn() const { return dsn_; }

private:
    int mode_;
    KzError** error_;
    bool library_ = false;
    std::string dsn_;
    std::unique_ptr<TxObject> tx_;
};

// The stanza index of a machine (by name without case, or its short name), -1 when there is none.
int find_machine(const std::vector<KzRawStanza>& stanzas, const std::string& host) {
    // "node7.cluster" gives "node7"; a name without a dot stays whole, because substr accepts npos
    // as the length.
    std::string shorter = host.substr(0, host.find('.'));
    int by_short = -1;
    for (std::size_t i = 0; i < stanzas.size(); ++i) {
        if (stanzas[i].kind != KZ_MACHINE_STANZA) {
            continue;
        }
        if (strcasecmp(stanzas[i].name.data(), host.c_str()) == 0) {
            return static_cast<int>(i);
        }
        // The first short match is only remembered, as a full match may still follow and wins.
        // Asked for "node7.cluster", a stanza "node7" is taken unless a stanza "node7.cluster"
        // exists. The reverse does not hold: "node7" does not find a stanza "node7.cluster".
        if (by_short < 0 && strcasecmp(stanzas[i].name.data(), shorter.c_str()) == 0) {
            by_short = static_cast<int>(i);
        }
    }
    return by_short;
}

int find_stanza(const std::vector<KzRawStanza>& stanzas, int kind, const char* name) {
    for (std::size_t i = 0; i < stanzas.size(); ++i) {
        if (stanzas[i].kind == kind && stanzas[i].name == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The value set in this stanza itself, without inheritance, or null. The pointer leads into the
// stanza's values and must not be used after they, or the vector of stanzas, have changed.
const string* own(const KzRawStanza& s, const KzKeyword& kw) {
    for (const auto& [k, v] : s.values) {
        if (strcasecmp(k.data(), kw.name) == 0) {
            return &v;
        }
    }
    return nullptr;
}

bool is_default(const std::string& host) {
    return strcasecmp(host.c_str(), "default") == 0;
}

// The stanza that "default" (the setting for all machines) means for a keyword: the default machine group
// when it sets the keyword or the keyword cannot stand at the top level, else the top level. -1 for the
// default machine group when it does not exist yet.
int default_target(const std::vector<KzRawStanza>& stanzas, const KzKeyword& kw) {
    int group = find_stanza(stanzas, KZ_MACHINE_GROUP_STANZA, "default");
    if (group >= 0 && own(stanzas[static_cast<std::size_t>(group)], kw) != nullptr) {
        return group;
    }
    if (kw.scopes & S_CLUSTER) {
        return find_stanza(stanzas, KZ_CLUSTER_STANZA, "");
    }
    // Reached only by keywords that cannot stand at the top level. For the -1 of a missing group,
    // display_value shows NULL and change() makes the group.
    return group;
}

// What the display shows for one host and keyword.
std::string display_value(const std::vector<KzRawStanza>& stanzas, const std::string& host,
                          const KzKeyword& kw) {
    if (is_default(host)) {
        int t = default_target(stanzas, kw);
        const string* v = t >= 0 ? own(stanzas[static_cast<std::size_t>(t)], kw) : nullptr;
        return v != nullptr ? std::string(v->data()) : std::string("NULL");
    }
    // The host must have a machine stanza: display() has checked that, and the index is used here
    // without another test.
    int m = find_machine(stanzas, host);
    const KzRawStanza& machine = stanzas[static_cast<std::size_t>(m)];
    if (const string* v = own(machine, kw)) {
        return v->data();
    }
    // A machine that names no group belongs to the default group, so the lookup in a named group
    // is skipped for it.
    const string* g = own(machine, KzKeywords::get(KW_MACHINE_GROUP));
    std::string group = g != nullptr ? trim(g->data()) : std::string("default");
    // The nearest setting wins: the machine, its named group, then the setting for all machines.
    // For a machine of group "fast" without a value of its own, a 5 in that group shows as
    // "#fast#5"; without that, a default of 3 shows as "#default#3".
    if (group != "default") {
        int gi = find_stanza(stanzas, KZ_MACHINE_GROUP_STANZA, group.c_str());
        if (const string* v = gi >= 0 ? own(stanzas[static_cast<std::size_t>(gi)], kw) : nullptr) {
            return "#" + group + "#" + v->data();
        }
    }
    // The recursion ends after one step, since "default" is answered by the first branch. An unset
    // value stays a plain NULL without a source in front.
    std::string inherited = display_value(stanzas, "default", kw);
    return inherited == "NULL" ? inherited : "#default#" + inherited;
}

int display(Run& run, char** list, char*** result, char** hosts) {
    std::vector<KzRawStanza> stanzas;
    std::vector<long long> ids;
    if (int rc = run.load(stanzas, ids)) {
        return rc;
    }
    std::vector<std::string> keywords = words(list);
    std::vector<std::string> host_list = words(hosts);
    if (host_list.empty()) {
        host_list.push_back("default");
    }
    // The lines are gathered here first, so an unknown host or keyword found late returns with
    // *result still null and nothing for the caller to release.
    std::vector<std::string> lines;
    for (const std::string& host : host_list) {
        if (!is_default(host) && find_machine(stanzas, host) < 0) {
            return run.fail(-3, "host " + host + " has no machine stanza in the configuration");
        }
        for (const std::string& word : keywords) {
            const KzKeyword* kw = KzKeywords::find(word.c_str());
            if (kw == nullptr) {
                return run.fail(-3, "unknown keyword \"" + word + "\"");
            }
            // Keywords of the top level are accepted too, since a machine can inherit them through
            // the setting for all machines.
            if ((kw->scopes & (S_MACHINE | S_CLUSTER)) == 0) {
                return run.fail(-3, std::string(kw->name) + " is not a keyword of machines");
            }
            // The line carries the host as the caller wrote it, but the keyword as the keyword
            // table spells it.
            lines.push_back(host + ":" + kw->name + "=" + display_value(stanzas, host, *kw));
        }
    }
    // The extra element stays null from calloc and ends the array; kzr_config_free relies on it.
    char** out = static_cast<char**>(std::calloc(lines.size() + 1, sizeof(char*)));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out[i] = ::strdup(lines[i].c_str());
    }
    *result = out;
    return 0;
}

// Applies the assignments to the loaded stanzas while noting each in a list, checks the result as
// a whole, and only then replays the list on the database. A fault in the last assignment
// therefore stops the first one from being written as well.
int change(Run& run, char** list, char** hosts) {
    std::vector<KzRawStanza> stanzas;
    std::vector<long long> ids;
    if (int rc = run.load(stanzas, ids)) {
        return rc;
    }
    if (int rc = run.authorise(&stanzas)) {
        return rc;
    }
    std::vector<std::string> host_list = words(hosts);
    if (host_list.empty()) {
        host_list.push_back("default");
    }
    // Holds the index of the stanza instead of its database id, because a default group made
    // during this call gets its id only when it is written. The indexes stay valid since stanzas
    // are only appended.
    struct Change {
        int stanza;
        std::string keyword;
        std::string value;
    };
    std::vector<Change> changes;
    bool new_default_group = false;
    for (const std::string& entry : words(list)) {
        // Only the first "=" divides, so a value may contain more of them: "a = b=c" gives key "a"
        // and value "b=c". Without any "=" the whole entry becomes the key, which the error text
        // then shows.
        std::size_t eq = entry.find('=');
        std::string key = trim(entry.substr(0, eq));
        std::string value = eq == std::string::npos ? std::string() : trim(entry.substr(eq + 1));
        const KzKeyword* kw = KzKeywords::find(key.c_str());
        if (eq == std::string::npos || kw == nullptr) {
            return run.fail(-3, "unknown keyword \"" + key + "\"");
        }
        for (const std::string& host : host_list) {
            int target;
            if (is_default(host)) {
                if ((kw->scopes & (S_MACHINE | S_CLUSTER)) == 0) {
                    return run.fail(-3, std::string(kw->name) + " is not a keyword of machines");
                }
                target = default_target(stanzas, *kw);
                if (target < 0) {
                    // The group is added to the copy at once, so that the parser sees it and later
                    // assignments find it by name instead of making another. The 0 in ids keeps
                    // both vectors equally long until the real id is known.
                    KzRawStanza group;
                    group.kind = KZ_MACHINE_GROUP_STANZA;
                    group.name = "default";
                    stanzas.push_back(group);
                    ids.push_back(0);
                    target = static_cast<int>(stanzas.size()) - 1;
                    new_default_group = true;
                }
            } else {
                target = find_machine(stanzas, host);
                if (target < 0) {
                    return run.fail(-3, "host " + host + " has no machine stanza in the configuration");
                }
                // A named machine is stricter than "default": a keyword that may stand only at the
                // top level is refused here.
                if ((kw->scopes & S_MACHINE) == 0) {
                    return run.fail(-3, std::string(kw->name) + " does not stand in machine stanzas");
                }
            }
            // Taken only after the group may have been appended, as push_back can move the stanzas
            // and would leave an earlier reference dangling.
            auto& values = stanzas[static_cast<std::size_t>(target)].values;
            bool replaced = false;
            // No break after a match: if the stanza holds the keyword more than once, every
            // occurrence gets the new value.
            for (auto& [k, v] : values) {
                if (strcasecmp(k.data(), kw->name) == 0) {
                    v = value.c_str();
                    replaced = true;
                }
            }
            if (!replaced) {
                values.emplace_back(string(kw->name), string(value.c_str()));
            }
            changes.push_back({target, kw->name, value});
        }
    }
    // The changed configuration must be as sound as one read from files.
    KzConfigParser parser;
    KzStanzaSet check;
    // The parsed set is not used further; only the number of faults and their text matter.
    if (parser.parseRaw(stanzas, string("database ") + run.dsn().c_str(), check) > 0) {
        return run.fail(-3, std::string("the change would give a configuration with faults:\n") +
                                parser.errorText().data());
    }
    KzConfigDatabase db(run.tx());
    // The stanza must exist before values can be set in it. Its new id replaces the placeholder at
    // the end of ids, where the group was appended.
    if (new_default_group) {
        long long id = 0;
        if (db.addStanza(KZ_MACHINE_GROUP_STANZA, "default", 0, &id) != 0) {
            return run.fail(-4, db.error().data());
        }
        ids.back() = id;
    }
    // Replayed in the order in which the copy was changed, so of two assignments to one keyword,
    // such as "x=1" and "x=2", the later is written last here too.
    for (const Change& c : changes) {
        if (db.setValue(ids[static_cast<std::size_t>(c.stanza)], c.keyword.c_str(), c.value.c_str()) != 0) {
            return run.fail(-4, db.error().data());
        }
    }
    if (db.touch(caller_name().c_str()) != 0) {
        return run.fail(-4, db.error().data());
    }
    return run.commit();
}

// Reads the files in the given order as one configuration and stores it in place of the present
// one, provided that the caller may change what is stored now and the files have no faults.
int initialise(Run& run, char** list) {
    std::vector<string> files;
    for (const std::string& f : words(list)) {
        files.push_back(string(f.c_str()));
    }
    if (files.empty()) {
        return run.fail(-1, "no configuration file to initialise the database from");
    }
    KzConfigDatabase db(run.tx());
    std::vector<KzRawStanza> stored;
    std::vector<long long> ids;
    int has = db.load(stored, &ids);
    if (has < 0) {
        return run.fail(-4, db.error().data());
    }
    // The administrators of the configuration being replaced decide, not those named in the new
    // files; otherwise a user could gain the right by writing his own name into a file.
    if (int rc = run.authorise(has == 0 ? &stored : nullptr)) {
        return rc;
    }
    KzConfigParser parser;
    KzStanzaSet set;
    if (parser.parseFiles(files, set) > 0) {
        return run.fail(-3,
                        std::string("the configuration files have faults:\n") + parser.errorText().data());
    }
    if (db.store(parser.rawStanzas(), set.cluster()->name(), caller_name().c_str()) != 0) {
        return run.fail(-4, db.error().data());
    }
    return run.commit();
}

}  // namespace

// Both outputs are nulled before anything can fail, so the caller may pass them to kz_error and
// kzr_config_free whatever the result.
int kzr_config(int version, int mode, char** list, char*** result, char** hosts, KzError** error) {
    if (error != nullptr) {
        *error = nullptr;
    }
    if (result != nullptr) {
        *result = nullptr;
    }
    // Made before the arguments are checked, because even a bad argument is reported through its
    // fail(). It is destroyed after the mode's function has returned, which closes the database on
    // every path.
    Run run(mode, error);
    if (version < 1 || mode < 0 || mode > 2 || list == nullptr || (mode == 2 && result == nullptr)) {
        return run.fail(-1, "kzr_config: bad arguments");
    }
    if (int rc = run.open()) {
        return rc;
    }
    switch (mode) {
        case 0:
            return initialise(run, list);
        case 1:
            return change(run, list, hosts);
        default:
            return display(run, list, result, hosts);
    }
}

// Accepts null, and frees the texts up to the terminating null before the array itself.
void kzr_config_free(char** result) {
    for (int i = 0; result != nullptr && result[i] != nullptr; ++i) {
        std::free(result[i]);
    }
    std::free(result);
}

// Does nothing without an error, so it can be called after a success as well; nulling *error makes
// a second call harmless.
void kz_error(KzError** error, int print) {
    if (error == nullptr || *error == nullptr) {
        return;
    }
    if (print) {
        (*error)->explain(1);
    }
    delete *error;
    *error = nullptr;
}
