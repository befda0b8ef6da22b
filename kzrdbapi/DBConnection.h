// One connection to the database and its prepared statements.
//
// Every statement the library runs is prepared once per connection (the texts are the library's own,
// built from table and column names) and executed with its values bound as parameters: no value ever
// becomes part of a statement's text. A connection whose link failed (SQLSTATE class 08) is marked broken
// and the pool closes it instead of handing it out again.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

// A value bound to a parameter or read from a column.
struct DBValue {
    enum Kind { Null, Int, Text };
    Kind kind = Null;
    long long i = 0;
    std::string s;

    DBValue() = default;
    static DBValue of(long long v) {
        DBValue d;
        d.kind = Int;
        d.i = v;
        return d;
    }
    static DBValue of(std::string v) {
        DBValue d;
        d.kind = Text;
        d.s = std::move(v);
        return d;
    }
    bool operator==(const DBValue&) const = default;
};

class DBConnection;

class DBStatement {
public:
    DBStatement(DBConnection& connection, SQLHSTMT handle, std::string sql);
    ~DBStatement();
    DBStatement(const DBStatement&) = delete;
    DBStatement& operator=(const DBStatement&) = delete;

    // Executes the statement with the values bound to its parameters in order (an earlier result is closed
    // first): 0, or -1 with the diagnostic in the connection's lastError().
    int execute(const std::vector<DBValue>& params);
    // The next row of the result, each column read as the kind given (Int or Text; a NULL column gives a
    // Null value): 1 with a row, 0 at the end (the result is then closed), -1 on failure.
    int fetch(const std::vector<DBValue::Kind>& kinds, std::vector<DBValue>& row);
    // Closes an open result.
    void close();
    // The rows a changing statement touched (-1 when unknown).
    long long rowCount();
    const std::string& sql() const { return sql_; }

private:
    DBConnection& connection_;
    SQLHSTMT handle_;
    std::string sql_;
    bool open_ = false;
    // The bound values live here until the next execute.
    std::vector<std::string> texts_;
    std::vector<long long> ints_;
    std::vector<SQLLEN> lengths_;
};

// Where a connection goes: a data source the driver manager knows (odbc.ini), or, for a name it does not
// know, the embedded database: the file <directory>/<name>.db through the SQLite ODBC driver.
struct DBSource {
    std::string dsn;
    std::string user;      // empty: the data source's own setting
    std::string password;  // empty: the data source's own setting
    std::string embedded_directory;
    bool create = false;  // an embedded database that does not exist yet may be made
};

class DBConnection {
public:
    // Opens a connection (auto-commit on); null with the reason in error.
    static DBConnection* open(SQLHENV env, const DBSource& source, std::string& error);
    ~DBConnection();
    DBConnection(const DBConnection&) = delete;
    DBConnection& operator=(const DBConnection&) = delete;

    // The prepared statement of a text (prepared on first use, then kept); null on failure.
    DBStatement* prepare(const std::string& sql);
    // Runs a fixed statement of the library (schema work) without preparing it: 0 or -1.
    int executeDirect(const std::string& sql);
    int setAutoCommit(bool on);
    bool autoCommit() const { return autocommit_; }
    // Commits or rolls back the open transaction: 0 or -1.
    int endTransaction(bool commit);

    bool broken() const { return broken_; }
    // While quiet, failures are recorded but not traced (a probe that is expected to fail).
    void setQuiet(bool quiet) { quiet_ = quiet; }
    const std::string& lastError() const { return last_error_; }
    // The database product (SQLGetInfo), such as "SQLite" or "PostgreSQL".
    const std::string& dbms() const { return dbms_; }

    // Records the diagnostics of a failed call on a handle as lastError (and marks a lost link broken);
    // what names the operation. Returns -1.
    int fail(SQLSMALLINT type, SQLHANDLE handle, const std::string& what);

    // Whether the driver manager knows a data source of that name.
    static bool knownDataSource(SQLHENV env, const std::string& name);
    // The file of an embedded database, or empty (with the reason) when the name cannot be one.
    static std::string embeddedPath(const DBSource& source, std::string& error);

private:
    DBConnection(SQLHDBC handle) : handle_(handle) {}

    SQLHDBC handle_;
    bool autocommit_ = true;
    bool broken_ = false;
    bool quiet_ = false;
    std::string last_error_;
    std::string dbms_;
    std::map<std::string, std::unique_ptr<DBStatement>> statements_;
};
