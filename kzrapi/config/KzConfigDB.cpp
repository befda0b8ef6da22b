// KzConfig's side of the configuration database: the pool, the schema check, reading the configuration
// and the registered hosts.
#include <ctime>
#include <mutex>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/KzError.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/ConfigDatabase.h"
#include "kzrapi/config/ConfigParser.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrdbapi/DBConnectionPool.h"
#include "kzrdbapi/DBSchema.h"
#include "kzrdbapi/DBTrace.h"
#include "kzrdbapi/TxObject.h"

namespace {

// The transaction has a connection; otherwise the reason is logged.
bool connected(TxObject& tx) {
    if (tx.connection() != nullptr) {
        return true;
    }
    dprintfx(D_ALWAYS, "%s: No connection to the configuration database: %s\n", dprintf_command(),
             tx.lastError().c_str());
    return false;
}

}  // namespace

bool KzConfig::initDBConnectionPool(const char* dsn, int initial, int maximum) {
    static std::once_flag traced;
    // The hook is process-wide, so call_once registers it a single time however many objects or
    // threads come here. It precedes init so that the trace of the first connection attempts
    // already reaches the log.
    std::call_once(traced, [] { dbtrace_register(vvdprintf); });
    master();
    DBConnectionPool::init(dsn, nullptr, nullptr, nullptr, initial, maximum, nullptr, nullptr);
    // The outcome of init is judged by the pool itself: with initial 1 and maximum 2, a pool that
    // has no connection available counts as a failure.
    DBConnectionPool* pool = DBConnectionPool::Instance();
    if (pool == nullptr || pool->availableCount() < 1) {
        std::string why = pool != nullptr ? pool->lastError() : std::string("no pool");
        dprintfx(D_ALWAYS, "%s: Cannot connect to the configuration database %s: %s\n", dprintf_command(),
                 dsn != nullptr ? dsn : "", why.c_str());
        return false;
    }
    return true;
}

void KzConfig::terminateDBConnectionPool() {
    DBConnectionPool::terminate();
}

int KzConfig::verifyDBVersion() {
    TxObject tx(DBConnectionPool::Instance());
    if (!connected(tx)) {
        // -2 keeps a failed connection apart from -1, which already means an older schema.
        return -2;
    }
    return DBSchema::verify(tx);
}

// Works in three steps: read everything in one transaction, parse into local containers, then
// install. Every throw comes before installConfiguration, so a failure leaves the configuration in
// force, its strings and its statistics as they were.
int KzConfig::getRawConfigFromDB(char*) {
    static const char* fn = "int KzConfig::getRawConfigFromDB(char*)";
    KzMasterConfig* m = master();
    if (m == nullptr) {
        throw new KzError(1, 1, nullptr, "%s: Unable to obtain master configuration data.\n",
                          dprintf_command());
    }
    TxObject tx(DBConnectionPool::Instance());
    // Not tested through connected(), because here the reason travels in the thrown error instead
    // of going to the log.
    if (tx.connection() == nullptr) {
        throw new KzError(1, 1, nullptr, "%s: No connection to the configuration database %s: %s\n",
                          dprintf_command(), m->data_source_name.data(), tx.lastError().c_str());
    }
    // One transaction, so that the stanzas and the settings read belong to one configuration.
    tx.setAutoCommit(false);
    KzConfigDatabase db(tx);
    std::vector<KzRawStanza> stanzas;
    int rc = db.load(stanzas);
    // Must be read before the rollback: the number then belongs to the very stanzas just loaded.
    // The -1 of a failed load is never stored, since the checks below throw first.
    const long long generation = rc == 0 ? db.generation() : -1;
    // Nothing was written, so a rollback is enough to end the transaction before the parsing
    // starts.
    tx.rollback();
    if (rc < 0) {
        throw new KzError(1, 1, nullptr, "%s: The configuration database %s cannot be read: %s\n",
                          dprintf_command(), m->data_source_name.data(), db.error().data());
    }
    if (rc == 1) {
        throw new KzError(1, 1, nullptr, "%s: The configuration database %s holds no configuration.\n",
                          dprintf_command(), m->data_source_name.data());
    }
    KzConfigParser parser;
    KzStanzaSet staging;
    ConfigStringContainer plain;
    ConfigStringContainer macros;
    string source = string("database ") + m->data_source_name;
    int faults = parser.parseRaw(stanzas, source, staging, &plain, &macros);
    if (faults > 0) {
        string text = parser.errorText();
        throw new KzError(1, 1, nullptr, "%s: The configuration was not loaded: %d fault(s):\n%s",
                          dprintf_command(), faults, text.data());
    }
    Ref<KzConfigStats> stats(new KzConfigStats, fn);
    // The master file's path and hash together with the generation identify what was read, which
    // is what a later check for an up-to-date configuration compares.
    stats->source_flags = m->source_flags;
    stats->master_path = m->path;
    stats->master_hash = KzConfigStats::file_hash(m->path.data());
    stats->taken = static_cast<long long>(kz_time());
    stats->generation = generation;
    // A -1 from here concerns the multicluster objects only; the stanzas are installed by then, so
    // it does not make the reading fail. The strings and statistics follow the installation
    // because they describe the configuration now in force.
    installConfiguration(staging);
    globalNonExpandableConfigStrings.assign(plain);
    globalExpandableConfigStrings.assign(macros);
    set_current_stats(stats.get());
    return 0;
}

long long KzConfig::databaseGeneration() {
    TxObject tx(DBConnectionPool::Instance());
    if (!connected(tx)) {
        return -1;
    }
    KzConfigDatabase db(tx);
    return db.generation();
}

KzConfigStats* KzConfig::getDBTimes() {
    static const char* fn = "KzConfigStats* KzConfig::getDBTimes()";
    const long long generation = databaseGeneration();
    if (generation < 0) {
        return nullptr;
    }
    // The configuration in force as its statistics describe it, with the database as it stands now: the
    // two differ only when the stored configuration changed since it was read.
    Ref<KzConfigStats> current = Ref<KzConfigStats>::adopt(getConfigStats(), fn);
    Ref<KzConfigStats> now(new KzConfigStats, fn);
    // Before the first configuration there are no statistics to copy, and the result then carries
    // just the generation.
    if (current != nullptr) {
        now->source_flags = current->source_flags;
        now->master_path = current->master_path;
        now->master_hash = current->master_hash;
    }
    // For example, with generation 7 in force and 9 in the database, the result has the master
    // path and hash of 7 but generation 9.
    now->generation = generation;
    // Hands the reference over to the caller, who has to release it.
    return now.release();
}

namespace {

// Common body of registerHost and deregisterHost; by is ignored on removal. Failures are logged
// here, so the callers just pass the result on.
int host_change(const char* host, const char* by, bool add) {
    TxObject tx(DBConnectionPool::Instance());
    if (!connected(tx)) {
        return -1;
    }
    KzConfigDatabase db(tx);
    int rc = add ? db.registerHost(host != nullptr ? host : "", by != nullptr ? by : "")
                 : db.deregisterHost(host != nullptr ? host : "");
    if (rc != 0) {
        dprintfx(D_ALWAYS, "%s: %s\n", dprintf_command(), db.error().data());
    }
    return rc;
}

}  // namespace

int KzConfig::registerHost(const char* host, const char* by) {
    return host_change(host, by, true);
}

int KzConfig::deregisterHost(const char* host) {
    return host_change(host, nullptr, false);
}

// Names are added after those already in hosts, and the answer counts the added ones: with 3
// entries before and 2 registered hosts, hosts ends with 5 and the answer is 2.
int KzConfig::getRegisteredHostList(SimpleVector<string>& hosts) {
    KzMasterConfig* m = KzConfig::masterConfig();
    if (m == nullptr || (m->source_flags & KZ_SOURCE_DATABASE) == 0) {
        return 0;
    }
    if (DBConnectionPool::Instance() == nullptr) {
        // The object serves only to call the non-static initDBConnectionPool. The pool belongs to
        // the process and is not closed here, so later calls find it through Instance().
        KzConfig config;
        if (!config.initDBConnectionPool(m->data_source_name.data(), 1, 2)) {
            return 0;
        }
    }
    TxObject tx(DBConnectionPool::Instance());
    if (!connected(tx)) {
        return 0;
    }
    KzConfigDatabase db(tx);
    std::vector<string> names;
    if (db.registeredHosts(names) != 0) {
        dprintfx(D_ALWAYS, "%s: %s\n", dprintf_command(), db.error().data());
        return 0;
    }
    // Copied only after the whole read succeeded, so a failed read leaves hosts untouched.
    for (const string& name : names) {
        hosts.insert(name);
    }
    return static_cast<int>(names.size());
}
