// DBConnectionPool: the process's connections to its configuration database.
//
//     DBConnectionPool::init(dsn, nullptr, nullptr, nullptr, 10, 15, nullptr, nullptr);
//     if (DBConnectionPool::Instance()->availableCount() < 1) { ... cannot connect ... }
//     { TxObject tx(DBConnectionPool::Instance()); ... }   // takes a connection, gives it back
//     DBConnectionPool::terminate();
//
// init(dsn, user, password, options, initial, maximum, on_connect, on_failure) makes the process's pool:
// - dsn names a data source of the ODBC driver manager (odbc.ini); a name the driver manager does not know
//   is the embedded database, the SQLite file <name>.db in the directory of embedded databases (see
//   setEmbeddedDirectory; the framework sets it to the master configuration file's directory);
// - user and password (null: those of the data source's own settings);
// - options (null: none): "create" lets the pool make an embedded database that does not exist yet;
//   without it a missing file is an error, so that a mistyped name never makes an empty database;
// - initial: the connections kept open while idle (at least one is opened by init, which so tells at once
//   whether the database can be reached); maximum: the most that are open at once;
// - on_connect is called with each new connection, on_failure with the reason when a connection cannot be
//   made (either may be null).
// A second init replaces the pool: the old pool closes its idle connections at once and each busy one when
// it comes back; it stays reachable by the transactions still using it.
//
// availableCount() is the number of connections that can be handed out now without waiting (0 when the
// database could not be reached). The pool holds the ODBC driver manager (DBLibrary) while it exists.
#pragma once

#include <sql.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "kzrdbapi/DBConnection.h"

class DBConnectionPool {
public:
    using ConnectHook = void (*)(DBConnection* connection);
    using FailureHook = void (*)(const char* dsn, const char* reason);

    static void init(const char* dsn, const char* user, const char* password, const char* options,
                     int initial, int maximum, ConnectHook on_connect, FailureHook on_failure);
    // The process's pool; null before init and after terminate.
    static DBConnectionPool* Instance();
    // Closes every pool of the process (the current one and those it replaced) and gives back their holds
    // on the driver manager. Transactions must have ended.
    static void terminate();

    // The directory of embedded databases ("/etc" until set).
    static void setEmbeddedDirectory(const char* directory);
    static std::string embeddedDirectory();

    int availableCount();
    const std::string& dataSource() const { return source_.dsn; }
    // Why the last connection could not be made (empty when it could).
    std::string lastError();

    // A connection for a transaction, waiting up to wait_ms for one to come back when all are busy; null
    // when none can be had (the reason in lastError()). Used by TxObject.
    DBConnection* take(int wait_ms = 30000);
    // Gives a connection back (a broken one is closed).
    void give(DBConnection* connection);

    ~DBConnectionPool();

private:
    DBConnectionPool() = default;
    DBConnection* connect();
    void close_idle();

    std::mutex mutex_;
    std::condition_variable returned_;
    SQLHENV env_ = SQL_NULL_HENV;
    DBSource source_;
    int initial_ = 1;
    int maximum_ = 1;
    int open_ = 0;
    bool reachable_ = false;
    bool retired_ = false;
    bool holds_library_ = false;
    std::vector<DBConnection*> idle_;
    std::string last_error_;
    ConnectHook on_connect_ = nullptr;
    FailureHook on_failure_ = nullptr;
};
