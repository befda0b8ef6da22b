/*
 * Runs SQL through the ODBC function table that DBLibrary supplies, and turns ODBC results into 0
 * or -1 and a stored error text. A connection is opened either by data source name or on an
 * embedded SQLite file, and it owns the statements it prepares, keyed by their text. A statement
 * is executed first, which binds the values and notes whether there is a result, and then fetched
 * row by row until the result closes. Failures after opening go through DBConnection::fail, which
 * must read the diagnostics before the handle is used again or freed. Statement handles have to be
 * released before their connection is disconnected.
 */
#include "kzrdbapi/DBConnection.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "kzrdbapi/DBLibrary.h"
#include "kzrdbapi/DBTrace.h"

namespace {

// SQL_NO_DATA does not count as success here, so callers for which it is a normal outcome test for
// it separately.
bool ok(SQLRETURN rc) {
    return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
}

// The diagnostic records of a handle: "SQLSTATE: message" joined by "; ".
std::string diagnostics(SQLSMALLINT type, SQLHANDLE handle, std::string* first_state) {
    std::string out;
    // ODBC numbers diagnostic records from 1, and the first failed read ends the list. A message
    // too long for the buffer is cut but still accepted, as it comes back with
    // SQL_SUCCESS_WITH_INFO.
    for (SQLSMALLINT i = 1; i <= 8; ++i) {
        SQLCHAR state[8] = {0};
        SQLINTEGER native = 0;
        SQLCHAR text[1024] = {0};
        SQLSMALLINT length = 0;
        SQLRETURN rc =
            DBLibrary::odbc().GetDiagRec(type, handle, i, state, &native, text, sizeof text, &length);
        if (!ok(rc)) {
            break;
        }
        // Just the first record's state is kept, and fail() judges the link by it.
        if (first_state != nullptr && first_state->empty()) {
            *first_state = reinterpret_cast<char*>(state);
        }
        if (!out.empty()) {
            out += "; ";
        }
        out += reinterpret_cast<char*>(state);
        out += ": ";
        out += reinterpret_cast<char*>(text);
    }
    return out.empty() ? std::string("no diagnostic") : out;
}

// Keeps a name usable as one file name inside a connection text: "app.v2" passes, while "a/b",
// "a;b" and ".." are refused. The leading dot is checked last, when the name is known not to be
// empty.
bool good_name(const std::string& name) {
    if (name.empty() || name.size() > 128) {
        return false;
    }
    for (char c : name) {
        bool good = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
        if (!good) {
            return false;
        }
    }
    return name[0] != '.';
}

}  // namespace

// ---- Statements.

DBStatement::DBStatement(DBConnection& connection, SQLHSTMT handle, std::string sql)
    : connection_(connection), handle_(handle), sql_(std::move(sql)) {}

DBStatement::~DBStatement() {
    DBLibrary::odbc().FreeHandle(SQL_HANDLE_STMT, handle_);
}

void DBStatement::close() {
    if (open_) {
        // SQL_CLOSE discards the cursor but keeps the prepared statement and its bindings, so it
        // can be executed again.
        DBLibrary::odbc().FreeStmt(handle_, SQL_CLOSE);
        open_ = false;
    }
}

int DBStatement::execute(const std::vector<DBValue>& params) {
    const OdbcApi& api = DBLibrary::odbc();
    close();
    // The old bindings point into the vectors that are reassigned next, so they are dropped first.
    api.FreeStmt(handle_, SQL_RESET_PARAMS);
    // The driver keeps the addresses of these elements and reads them at Execute. All three
    // vectors get their full size before the first bind, because growing them later would move the
    // elements.
    texts_.assign(params.size(), std::string());
    ints_.assign(params.size(), 0);
    lengths_.assign(params.size(), 0);
    for (std::size_t i = 0; i < params.size(); ++i) {
        const DBValue& v = params[i];
        SQLUSMALLINT n = static_cast<SQLUSMALLINT>(i + 1);
        SQLRETURN rc;
        if (v.kind == DBValue::Int) {
            ints_[i] = v.i;
            lengths_[i] = 0;
            rc = api.BindParameter(handle_, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &ints_[i], 0,
                                   &lengths_[i]);
        } else {
            texts_[i] = v.s;
            // A Null is bound as text with a length of SQL_NULL_DATA. So "abc" has length 3 and
            // size 3, an empty text has length 0 and size 1, and a Null has SQL_NULL_DATA and size
            // 1; the size is kept from being 0, which a driver may refuse.
            lengths_[i] = v.kind == DBValue::Null ? SQL_NULL_DATA : static_cast<SQLLEN>(texts_[i].size());
            SQLULEN size = texts_[i].empty() ? 1 : texts_[i].size();
            rc = api.BindParameter(handle_, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, size, 0,
                                   texts_[i].data(), static_cast<SQLLEN>(texts_[i].size()), &lengths_[i]);
        }
        if (!ok(rc)) {
            return connection_.fail(SQL_HANDLE_STMT, handle_,
                                    "binding parameter " + std::to_string(n) + " of " + sql_);
        }
    }
    SQLRETURN rc = api.Execute(handle_);
    if (rc == SQL_NO_DATA) {
        // A changing statement that touched no row.
        return 0;
    }
    if (!ok(rc)) {
        return connection_.fail(SQL_HANDLE_STMT, handle_, sql_);
    }
    SQLSMALLINT columns = 0;
    api.NumResultCols(handle_, &columns);
    // An insert or update yields no columns, so no result is open and a following fetch returns 0
    // without calling the driver.
    open_ = columns > 0;
    return 0;
}

int DBStatement::fetch(const std::vector<DBValue::Kind>& kinds, std::vector<DBValue>& row) {
    const OdbcApi& api = DBLibrary::odbc();
    if (!open_) {
        return 0;
    }
    SQLRETURN rc = api.Fetch(handle_);
    if (rc == SQL_NO_DATA) {
        close();
        return 0;
    }
    if (!ok(rc)) {
        // The diagnostic is recorded before close(), because a further ODBC call on the handle
        // discards its records.
        int r = connection_.fail(SQL_HANDLE_STMT, handle_, "fetching a row of " + sql_);
        close();
        return r;
    }
    row.resize(kinds.size());
    for (std::size_t c = 0; c < kinds.size(); ++c) {
        SQLUSMALLINT n = static_cast<SQLUSMALLINT>(c + 1);
        DBValue& v = row[c];
        SQLLEN length = 0;
        if (kinds[c] == DBValue::Int) {
            SQLBIGINT value = 0;
            rc = api.GetData(handle_, n, SQL_C_SBIGINT, &value, 0, &length);
            if (!ok(rc)) {
                int r = connection_.fail(SQL_HANDLE_STMT, handle_, "reading a column of " + sql_);
                close();
                return r;
            }
            // The length indicator alone tells a NULL from a stored 0, as value is 0 in both
            // cases.
            v = length == SQL_NULL_DATA ? DBValue() : DBValue::of(static_cast<long long>(value));
            continue;
        }
        std::string text;
        char buffer[4096];
        bool null = false;
        // Long text arrives in pieces: each GetData call on the same column continues where the
        // last one stopped.
        for (;;) {
            rc = api.GetData(handle_, n, SQL_C_CHAR, buffer, sizeof buffer, &length);
            if (rc == SQL_NO_DATA) {
                break;
            }
            if (!ok(rc)) {
                int r = connection_.fail(SQL_HANDLE_STMT, handle_, "reading a column of " + sql_);
                close();
                return r;
            }
            if (length == SQL_NULL_DATA) {
                null = true;
                break;
            }
            // A piece that filled the buffer ends with the terminating null the driver put in.
            bool more = length == SQL_NO_TOTAL || length >= static_cast<SQLLEN>(sizeof buffer);
            // For a text of 5000 bytes the first call reports 5000, which is not less than 4096,
            // so 4095 bytes are taken. The second reports the remaining 905, which fit and end the
            // loop.
            std::size_t piece = more ? sizeof buffer - 1 : static_cast<std::size_t>(length);
            text.append(buffer, piece);
            // A cut piece comes with SQL_SUCCESS_WITH_INFO, so plain SQL_SUCCESS marks the last
            // one even when the length looks larger.
            if (!more || rc == SQL_SUCCESS) {
                break;
            }
        }
        v = null ? DBValue() : DBValue::of(std::move(text));
    }
    return 1;
}

long long DBStatement::rowCount() {
    SQLLEN n = -1;
    if (!ok(DBLibrary::odbc().RowCount(handle_, &n))) {
        return -1;
    }
    return static_cast<long long>(n);
}

// ---- Connections.

bool DBConnection::knownDataSource(SQLHENV env, const std::string& name) {
    const OdbcApi& api = DBLibrary::odbc();
    SQLCHAR dsn[SQL_MAX_DSN_LENGTH + 1];
    SQLCHAR description[512];
    SQLSMALLINT dsn_length = 0, description_length = 0;
    // SQL_FETCH_FIRST restarts the driver manager's list, so an earlier search on the same
    // environment has no effect on this one.
    SQLUSMALLINT direction = SQL_FETCH_FIRST;
    for (;;) {
        SQLRETURN rc = api.DataSources(env, direction, dsn, sizeof dsn, &dsn_length, description,
                                       sizeof description, &description_length);
        // The end of the list and a failed call both answer false, and open() then treats the name
        // as an embedded database.
        if (!ok(rc)) {
            return false;
        }
        // Case is ignored, so "Sales" finds a source listed as "SALES".
        if (strcasecmp(reinterpret_cast<char*>(dsn), name.c_str()) == 0) {
            return true;
        }
        direction = SQL_FETCH_NEXT;
    }
}

std::string DBConnection::embeddedPath(const DBSource& source, std::string& error) {
    if (!good_name(source.dsn)) {
        error = "\"" + source.dsn +
                "\" is neither a data source of the ODBC driver manager nor a name for an embedded database "
                "(letters, digits, '_', '-' and '.')";
        return std::string();
    }
    std::string dir = source.embedded_directory.empty() ? std::string("/etc") : source.embedded_directory;
    // These characters separate or quote values in an ODBC connection text, and the path is placed
    // there unquoted. With directory "/var/db" and name "app" the result is "/var/db/app.db".
    if (dir.find_first_of(";{}") != std::string::npos) {
        error = "the directory of embedded databases " + dir +
                " holds a character a connection text cannot carry";
        return std::string();
    }
    return dir + "/" + source.dsn + ".db";
}

DBConnection* DBConnection::open(SQLHENV env, const DBSource& source, std::string& error) {
    const OdbcApi& api = DBLibrary::odbc();
    SQLHDBC handle = SQL_NULL_HDBC;
    if (!ok(api.AllocHandle(SQL_HANDLE_DBC, env, &handle))) {
        // No connection handle exists yet, so the diagnostic is read from the environment.
        error = "cannot make a connection handle: " + diagnostics(SQL_HANDLE_ENV, env, nullptr);
        return nullptr;
    }
    // The login timeout, in seconds, has to be set before connecting. ODBC passes integer
    // attributes in the pointer argument itself.
    api.SetConnectAttr(handle, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(30), 0);
    SQLRETURN rc;
    std::string where;
    if (knownDataSource(env, source.dsn)) {
        where = "data source " + source.dsn;
        // An empty user or password is passed as null with length 0, which leaves that setting to
        // the data source.
        rc = api.Connect(
            handle, reinterpret_cast<SQLCHAR*>(const_cast<char*>(source.dsn.c_str())), SQL_NTS,
            source.user.empty() ? nullptr
                                : reinterpret_cast<SQLCHAR*>(const_cast<char*>(source.user.c_str())),
            source.user.empty() ? 0 : SQL_NTS,
            source.password.empty() ? nullptr
                                    : reinterpret_cast<SQLCHAR*>(const_cast<char*>(source.password.c_str())),
            source.password.empty() ? 0 : SQL_NTS);
    } else {
        std::string path = embeddedPath(source, error);
        if (path.empty()) {
            api.FreeHandle(SQL_HANDLE_DBC, handle);
            return nullptr;
        }
        struct stat st {};
        // SQLite creates a missing file when it opens it, so without this check a mistyped name
        // would give a new empty database.
        if (!source.create && ::stat(path.c_str(), &st) != 0) {
            error = "the embedded database " + path + " of " + source.dsn + " does not exist";
            api.FreeHandle(SQL_HANDLE_DBC, handle);
            return nullptr;
        }
        where = "embedded database " + path;
        std::string text = "DRIVER={SQLite3};Database=" + path + ";Timeout=30000;";
        SQLCHAR out[1024];
        SQLSMALLINT out_length = 0;
        rc = api.DriverConnect(handle, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS, out,
                               sizeof out, &out_length, SQL_DRIVER_NOPROMPT);
    }
    if (!ok(rc)) {
        // The reason is read before the handle is freed, since the records go with it.
        error = "cannot connect to the " + where + ": " + diagnostics(SQL_HANDLE_DBC, handle, nullptr);
        api.FreeHandle(SQL_HANDLE_DBC, handle);
        return nullptr;
    }
    // From here the object owns the handle, and its destructor disconnects and frees it.
    DBConnection* c = new DBConnection(handle);
    char name[128] = {0};
    SQLSMALLINT length = 0;
    // A failure here is not an error; the product name just stays empty.
    if (ok(api.GetInfo(handle, SQL_DBMS_NAME, name, sizeof name, &length))) {
        c->dbms_ = name;
    }
    dbtrace(DB_TRACE_SQL, "DBConnection: connected to the %s (%s)\n", where.c_str(), c->dbms_.c_str());
    return c;
}

DBConnection::~DBConnection() {
    const OdbcApi& api = DBLibrary::odbc();
    // Frees the statement handles while the connection is still up. Left to member destruction,
    // they would be freed after the connection handle.
    statements_.clear();
    // ODBC refuses to disconnect while a transaction is open, so unfinished work is rolled back
    // first.
    if (!autocommit_) {
        api.EndTran(SQL_HANDLE_DBC, handle_, SQL_ROLLBACK);
    }
    api.Disconnect(handle_);
    api.FreeHandle(SQL_HANDLE_DBC, handle_);
}

int DBConnection::fail(SQLSMALLINT type, SQLHANDLE handle, const std::string& what) {
    std::string state;
    last_error_ = what + ": " + diagnostics(type, handle, &state);
    // Class 08 covers connection errors: "08S01" marks the connection broken, "23000" does not.
    // Nothing here clears the mark again.
    if (state.size() >= 2 && state[0] == '0' && state[1] == '8') {
        broken_ = true;
    }
    // While quiet, the message goes out at the SQL trace level instead of the error level.
    dbtrace(quiet_ ? DB_TRACE_SQL : DB_TRACE_ERROR, "DBConnection: %s\n", last_error_.c_str());
    return -1;
}

// Callers asking for the same text share one statement, so executing it again closes a result
// another caller is still reading. The pointer belongs to the connection and is valid until the
// connection is destroyed.
DBStatement* DBConnection::prepare(const std::string& sql) {
    auto it = statements_.find(sql);
    if (it != statements_.end()) {
        return it->second.get();
    }
    const OdbcApi& api = DBLibrary::odbc();
    SQLHSTMT h = SQL_NULL_HSTMT;
    if (!ok(api.AllocHandle(SQL_HANDLE_STMT, handle_, &h))) {
        fail(SQL_HANDLE_DBC, handle_, "making a statement for " + sql);
        return nullptr;
    }
    if (!ok(api.Prepare(h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS))) {
        // The records belong to the new statement handle, so they are read before it is freed. A
        // failed text is not kept, and the next call prepares it afresh.
        fail(SQL_HANDLE_STMT, h, "preparing " + sql);
        api.FreeHandle(SQL_HANDLE_STMT, h);
        return nullptr;
    }
    dbtrace(DB_TRACE_SQL, "DBConnection: prepared %s\n", sql.c_str());
    DBStatement* s = new DBStatement(*this, h, sql);
    statements_.emplace(sql, std::unique_ptr<DBStatement>(s));
    return s;
}

int DBConnection::executeDirect(const std::string& sql) {
    const OdbcApi& api = DBLibrary::odbc();
    SQLHSTMT h = SQL_NULL_HSTMT;
    if (!ok(api.AllocHandle(SQL_HANDLE_STMT, handle_, &h))) {
        return fail(SQL_HANDLE_DBC, handle_, "making a statement for " + sql);
    }
    SQLRETURN rc = api.ExecDirect(h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
    int result = 0;
    // SQL_NO_DATA means that the statement ran but touched no row, which counts as success.
    if (!ok(rc) && rc != SQL_NO_DATA) {
        result = fail(SQL_HANDLE_STMT, h, sql);
    } else {
        dbtrace(DB_TRACE_SQL, "DBConnection: ran %s\n", sql.c_str());
    }
    api.FreeHandle(SQL_HANDLE_STMT, h);
    return result;
}

int DBConnection::setAutoCommit(bool on) {
    if (on == autocommit_) {
        return 0;
    }
    // Statements prepared under the other mode are kept; the drivers carry them across.
    SQLRETURN rc = DBLibrary::odbc().SetConnectAttr(
        handle_, SQL_ATTR_AUTOCOMMIT,
        reinterpret_cast<SQLPOINTER>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0);
    if (!ok(rc)) {
        return fail(SQL_HANDLE_DBC, handle_, "switching auto-commit");
    }
    // Changed after the driver has agreed, so the flag matches the real mode; the destructor
    // relies on it to decide on a rollback.
    autocommit_ = on;
    return 0;
}

int DBConnection::endTransaction(bool commit) {
    for (auto& [text, s] : statements_) {
        // Results still open are closed before the transaction ends, as a pending read can hold it
        // up. A later fetch on such a statement returns 0 until it is executed again.
        s->close();
    }
    SQLRETURN rc = DBLibrary::odbc().EndTran(SQL_HANDLE_DBC, handle_, commit ? SQL_COMMIT : SQL_ROLLBACK);
    if (!ok(rc)) {
        return fail(SQL_HANDLE_DBC, handle_, commit ? "commit" : "rollback");
    }
    return 0;
}
