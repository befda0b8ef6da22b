/*
 * Keeps one current pool of database connections for the process and lends them out. init builds a
 * pool, tries one connection and only then publishes the pool under g_pools_mutex; take hands out
 * an idle connection, opens another below the maximum, or waits for give. Each pool's own mutex_
 * guards its counts, idle list and last error. terminate deletes the pools, so borrowed
 * connections must be back by then.
 */
#include "kzrdbapi/DBConnectionPool.h"

#include <chrono>
#include <cstring>

#include "kzrdbapi/DBLibrary.h"
#include "kzrdbapi/DBTrace.h"

namespace {

std::mutex g_pools_mutex;
DBConnectionPool* g_current = nullptr;
// Pools replaced by a later init: kept until terminate, since transactions may still use them.
std::vector<DBConnectionPool*> g_retired;
std::string g_embedded_directory = "/etc";

}  // namespace

void DBConnectionPool::setEmbeddedDirectory(const char* directory) {
    std::lock_guard<std::mutex> guard(g_pools_mutex);
    g_embedded_directory = directory != nullptr && *directory != '\0' ? directory : "/etc";
}

std::string DBConnectionPool::embeddedDirectory() {
    std::lock_guard<std::mutex> guard(g_pools_mutex);
    return g_embedded_directory;
}

void DBConnectionPool::init(const char* dsn, const char* user, const char* password, const char* options,
                            int initial, int maximum, ConnectHook on_connect, FailureHook on_failure) {
    DBConnectionPool* pool = new DBConnectionPool;
    pool->source_.dsn = dsn != nullptr ? dsn : "";
    pool->source_.user = user != nullptr ? user : "";
    pool->source_.password = password != nullptr ? password : "";
    // embeddedDirectory() locks g_pools_mutex, which is not recursive, so init may take that mutex
    // only further down. This also keeps Instance() from blocking while the connection is tried.
    pool->source_.embedded_directory = embeddedDirectory();
    pool->source_.create = options != nullptr && std::strstr(options, "create") != nullptr;
    pool->initial_ = initial < 1 ? 1 : initial;
    // Keeps 1 <= initial_ <= maximum_: a request for 10 and 5 gives 10 and 10.
    pool->maximum_ = maximum < pool->initial_ ? pool->initial_ : maximum;
    pool->on_connect_ = on_connect;
    pool->on_failure_ = on_failure;

    if (DBLibrary::init("libodbc.so") == 0) {
        // A failure does not stop init: the pool is still published, so Instance() is non-null
        // while availableCount() gives 0 and lastError() the reason.
        pool->last_error_ = "the ODBC driver manager cannot be loaded: " + DBLibrary::loadError();
    } else {
        pool->holds_library_ = true;
        const OdbcApi& api = DBLibrary::odbc();
        if (api.AllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &pool->env_) != SQL_SUCCESS) {
            pool->env_ = SQL_NULL_HENV;
            pool->last_error_ = "the ODBC driver manager gives no environment";
        } else {
            api.SetEnvAttr(pool->env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
            // One connection at once shows whether the database can be used.
            std::unique_lock<std::mutex> lock(pool->mutex_);
            if (DBConnection* c = pool->connect()) {
                pool->idle_.push_back(c);
                pool->reachable_ = true;
            }
        }
    }
    if (!pool->reachable_) {
        dbtrace(DB_TRACE_ERROR, "DBConnectionPool: no connection to %s: %s\n", pool->source_.dsn.c_str(),
                pool->last_error_.c_str());
    } else {
        dbtrace(DB_TRACE_SQL, "DBConnectionPool: pool of %d to %d connections to %s\n", pool->initial_,
                pool->maximum_, pool->source_.dsn.c_str());
    }

    std::lock_guard<std::mutex> guard(g_pools_mutex);
    if (g_current != nullptr) {
        // Marks the old pool retired as well, so that give closes its busy connections instead of
        // keeping them.
        g_current->close_idle();
        g_retired.push_back(g_current);
    }
    g_current = pool;
}

DBConnectionPool* DBConnectionPool::Instance() {
    std::lock_guard<std::mutex> guard(g_pools_mutex);
    return g_current;
}

void DBConnectionPool::terminate() {
    std::vector<DBConnectionPool*> pools;
    {
        std::lock_guard<std::mutex> guard(g_pools_mutex);
        pools.swap(g_retired);
        if (g_current != nullptr) {
            pools.push_back(g_current);
        }
        g_current = nullptr;
    }
    for (DBConnectionPool* p : pools) {
        delete p;
    }
}

// The order matters: connections go before the environment they were opened from, and the library
// hold goes last because odbc() aborts once no hold is left.
DBConnectionPool::~DBConnectionPool() {
    for (DBConnection* c : idle_) {
        delete c;
    }
    idle_.clear();
    if (env_ != SQL_NULL_HENV) {
        DBLibrary::odbc().FreeHandle(SQL_HANDLE_ENV, env_);
    }
    if (holds_library_) {
        DBLibrary::release();
    }
}

// Called with mutex_ held.
DBConnection* DBConnectionPool::connect() {
    // Both hooks run while mutex_ is locked, so they must not call back into this pool.
    std::string error;
    DBConnection* c = DBConnection::open(env_, source_, error);
    if (c == nullptr) {
        last_error_ = error;
        if (on_failure_ != nullptr) {
            on_failure_(source_.dsn.c_str(), error.c_str());
        }
        return nullptr;
    }
    last_error_.clear();
    // open_ counts busy and idle connections together; every place that deletes one under the lock
    // lowers it again.
    ++open_;
    if (on_connect_ != nullptr) {
        on_connect_(c);
    }
    return c;
}

void DBConnectionPool::close_idle() {
    std::lock_guard<std::mutex> lock(mutex_);
    retired_ = true;
    for (DBConnection* c : idle_) {
        delete c;
        --open_;
    }
    idle_.clear();
}

int DBConnectionPool::availableCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reachable_ || retired_) {
        return 0;
    }
    // Idle connections plus those that may still be opened. With a maximum of 15, one idle and
    // none busy this is 1 + 14 = 15; after one take it is 0 + 14 = 14.
    return static_cast<int>(idle_.size()) + (maximum_ - open_);
}

std::string DBConnectionPool::lastError() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_error_;
}

DBConnection* DBConnectionPool::take(int wait_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (env_ == SQL_NULL_HENV) {
        return nullptr;
    }
    // The deadline is fixed once, so wakeups that bring no connection do not lengthen the wait.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        if (!idle_.empty()) {
            DBConnection* c = idle_.back();
            idle_.pop_back();
            return c;
        }
        if (open_ < maximum_) {
            DBConnection* c = connect();
            if (c != nullptr) {
                reachable_ = true;
            }
            return c;
        }
        if (returned_.wait_until(lock, until) == std::cv_status::timeout && idle_.empty()) {
            last_error_ = "every connection of the pool is in use";
            return nullptr;
        }
    }
}

void DBConnectionPool::give(DBConnection* connection) {
    if (connection == nullptr) {
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // Ends a transaction left open and restores auto-commit, so the next taker does not inherit
    // the state.
    if (!connection->autoCommit()) {
        connection->endTransaction(false);
        connection->setAutoCommit(true);
    }
    // Connections above initial_ are closed on return: with initial_ 10 and 10 already idle, the
    // eleventh is deleted.
    if (connection->broken() || retired_ || static_cast<int>(idle_.size()) >= initial_) {
        delete connection;
        --open_;
    } else {
        idle_.push_back(connection);
    }
    lock.unlock();
    // Wakes a waiter even when the connection was deleted, since the lower open_ lets take open a
    // new one.
    returned_.notify_one();
}
