/*
 * Reads the schema version stored in the database, compares it with the library's and runs the
 * statements that close the gap. version switches the connection to auto-commit and leaves it so;
 * call it before opening the transaction that upgrade works in.
 */
#include "kzrdbapi/DBSchema.h"

#include <vector>

#include "kzrdbapi/KzTables.h"
#include "kzrdbapi/TxObject.h"

namespace {

// The statements that bring a schema of version n - 1 to version n, by n.
const std::vector<std::vector<const char*>>& steps() {
    // The index is the version a step leads to, so entry 0 is empty. Raising KZ_DB_SCHEMA_VERSION
    // needs a matching new entry, as upgrade indexes without a bounds check.
    static const std::vector<std::vector<const char*>> s = {
        {},
        {
            "CREATE TABLE IF NOT EXISTS tkz_version (version INTEGER NOT NULL)",
            "CREATE TABLE IF NOT EXISTS tkz_cluster (name VARCHAR(255) NOT NULL PRIMARY KEY, generation "
            "BIGINT "
            "NOT NULL, loaded BIGINT NOT NULL, loaded_by VARCHAR(255) NOT NULL)",
            "CREATE TABLE IF NOT EXISTS tkz_stanza (id BIGINT NOT NULL PRIMARY KEY, kind INTEGER NOT NULL, "
            "name "
            "VARCHAR(255) NOT NULL, parent BIGINT NOT NULL)",
            "CREATE TABLE IF NOT EXISTS tkz_value (stanza_id BIGINT NOT NULL, keyword VARCHAR(64) NOT NULL, "
            "setting TEXT NOT NULL, PRIMARY KEY (stanza_id, keyword))",
            "CREATE TABLE IF NOT EXISTS tkz_host (host VARCHAR(255) NOT NULL PRIMARY KEY, registered_by "
            "VARCHAR(255) NOT NULL, registered BIGINT NOT NULL)",
        },
    };
    return s;
}

}  // namespace

int DBSchema::version(TxObject& tx) {
    if (tx.connection() == nullptr) {
        return -1;
    }
    if (!tx.connection()->autoCommit() && tx.setAutoCommit(true) != 0) {
        return -1;
    }
    TKZ_Version row;
    // The query is expected to fail on a database without the schema, so quiet mode covers just
    // this probe.
    tx.connection()->setQuiet(true);
    int rc = tx.query(row, DB_ALL_COLUMNS, nullptr, false);
    tx.connection()->setQuiet(false);
    if (rc < 0) {
        // No version table: a database without the schema. A lost link is a failure.
        return tx.connection()->broken() ? -1 : 0;
    }
    return rc == 1 ? 0 : static_cast<int>(row.integer(TKZ_Version::VERSION));
}

int DBSchema::verify(TxObject& tx) {
    int v = version(tx);
    if (v < 0) {
        return -2;
    }
    // With a library version of 1, a stored 0 gives -1, 1 gives 0 and 2 gives 1.
    return v < KZ_DB_SCHEMA_VERSION ? -1 : (v == KZ_DB_SCHEMA_VERSION ? 0 : 1);
}

int DBSchema::upgrade(TxObject& tx, int from_version) {
    if (from_version >= KZ_DB_SCHEMA_VERSION) {
        return 0;
    }
    // From version 0 this runs only entry 1. The version row is written after all steps succeed.
    for (int v = from_version + 1; v <= KZ_DB_SCHEMA_VERSION; ++v) {
        for (const char* statement : steps()[static_cast<std::size_t>(v)]) {
            if (tx.execute(statement) != 0) {
                return -1;
            }
        }
    }
    TKZ_Version row;
    // Removing without a condition clears every old version row, so that the insert leaves exactly
    // one.
    if (tx.remove(row, nullptr) != 0) {
        return -1;
    }
    row.set(TKZ_Version::VERSION, static_cast<long long>(KZ_DB_SCHEMA_VERSION));
    return tx.insert(row);
}
