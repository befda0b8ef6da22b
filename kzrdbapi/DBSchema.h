// The schema of the configuration database: made and upgraded by the library, its version kept in
// tkz_version. A program reads a database of its own schema version or a newer one (versions only add
// tables and columns); an older database must be upgraded first (kzrconfig -i does so).
#pragma once

#include <string>

class TxObject;

// The schema version this library writes.
constexpr int KZ_DB_SCHEMA_VERSION = 1;

class DBSchema {
public:
    // The database's schema version: 0 when it has no schema (or no version row), -1 on a failure other
    // than a missing table. Runs in auto-commit mode (a failed probe must not end a transaction).
    static int version(TxObject& tx);
    // -1 when the database's schema is older than this library's (or missing), 0 when it is the same,
    // 1 when it is newer; -2 when it cannot be read.
    static int verify(TxObject& tx);
    // Brings the schema up to this library's version inside the transaction that tx has open (the caller
    // commits): 0, or -1 (tx.lastError()). A newer schema is left as it is.
    static int upgrade(TxObject& tx, int from_version);
};
