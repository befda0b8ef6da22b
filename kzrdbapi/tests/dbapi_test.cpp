// The database library against both back ends: the embedded SQLite database and a private PostgreSQL
// server, through the real ODBC driver manager and drivers.
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kzrdbapi/DBLibrary.h"
#include "kzrdbapi/DBSchema.h"
#include "kzrdbapi/KzTables.h"
#include "kzrdbapi/TxObject.h"
#include "tests/harness/harness.h"
#include "tests/harness/postgres.h"

namespace {

enum class Backend { SQLite, PostgreSQL };

// A database of the chosen kind, reachable as the data source dsn(). The name is new for each database,
// since the driver manager keeps what it read of odbc.ini for the life of the process.
class Database {
public:
    explicit Database(Backend kind) : dir_("kelda-dbapi", 0755) {
        DBConnectionPool::setEmbeddedDirectory(dir_.path().c_str());
        std::string ini = dir_.file("odbc.ini");
        if (kind == Backend::PostgreSQL) {
            server_ = std::make_unique<harness::PrivatePostgres>(dir_.path());
            if (!server_->running()) {
                skip_ = server_->reason();
                return;
            }
            dsn_ = "kelda_pg" + std::to_string(server_->port());
            std::ofstream(ini) << server_->odbcIniSection(dsn_, "postgres");
        } else {
            static int n = 0;
            dsn_ = "kelda_lite" + std::to_string(++n);
            std::ofstream(ini) << "";
        }
        ::setenv("ODBCINI", ini.c_str(), 1);
    }
    ~Database() {
        DBConnectionPool::terminate();
        ::unsetenv("ODBCINI");
    }
    const std::string& skip() const { return skip_; }
    const char* dsn() const { return dsn_.c_str(); }
    const harness::TempDir& dir() const { return dir_; }

private:
    harness::TempDir dir_;
    std::unique_ptr<harness::PrivatePostgres> server_;
    std::string skip_;
    std::string dsn_;
};

class DBApi : public ::testing::TestWithParam<Backend> {};

TEST_P(DBApi, SchemaRowsAndTransactions) {
    Database db(GetParam());
    if (!db.skip().empty()) {
        GTEST_SKIP() << db.skip();
    }
    DBConnectionPool::init(db.dsn(), nullptr, nullptr, "create", 2, 3, nullptr, nullptr);
    DBConnectionPool* pool = DBConnectionPool::Instance();
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(pool->availableCount(), 3) << pool->lastError();

    {
        TxObject tx(pool);
        ASSERT_NE(tx.connection(), nullptr) << tx.lastError();
        EXPECT_EQ(DBSchema::verify(tx), -1);  // no schema yet
        ASSERT_EQ(tx.setAutoCommit(false), 0);
        ASSERT_EQ(DBSchema::upgrade(tx, DBSchema::version(tx)), 0) << tx.lastError();
        ASSERT_EQ(tx.commit(), 0) << tx.lastError();
        EXPECT_EQ(DBSchema::verify(tx), 0);
        EXPECT_EQ(pool->availableCount(), 2);  // this one is in use
    }

    // A value that would change a statement if it were pasted into one.
    const std::string nasty = "it's \"quoted\"; DROP TABLE tkz_value; -- ' OR '1'='1 \\ %_ \t end";
    {
        TxObject tx(pool);
        ASSERT_EQ(tx.setAutoCommit(false), 0);
        std::vector<TKZ_Value> rows(1000);
        std::vector<const DBRow*> list;
        for (int i = 0; i < 1000; ++i) {
            rows[i].set(TKZ_Value::STANZA_ID, static_cast<long long>(i % 10));
            rows[i].set(TKZ_Value::KEYWORD, "K" + std::to_string(i));
            rows[i].set(TKZ_Value::SETTING, i == 7       ? nasty
                                            : i % 3 == 0 ? std::string()
                                                         : "v" + std::to_string(i));
            list.push_back(&rows[i]);
        }
        ASSERT_EQ(tx.insertMany(list), 0) << tx.lastError();
        ASSERT_EQ(tx.commit(), 0) << tx.lastError();
    }
    {
        TxObject tx(pool);
        TKZ_Value row;
        DBCondition where;
        where.eq(TKZ_Value::KEYWORD, DBValue::of(std::string("K7")));
        ASSERT_EQ(tx.query(row, DB_ALL_COLUMNS, &where, false), 0) << tx.lastError();
        EXPECT_EQ(row.text(TKZ_Value::SETTING), nasty);
        EXPECT_EQ(row.integer(TKZ_Value::STANZA_ID), 7);

        // Every row comes back, in order, with empty texts kept empty.
        DBCondition all;
        all.eq(TKZ_Value::STANZA_ID, DBValue::of(3LL)).orderBy(TKZ_Value::KEYWORD);
        int n = 0;
        for (int rc = tx.query(row, DB_ALL_COLUMNS, &all, true); rc == 0; rc = tx.next(row)) {
            ++n;
            if (row.text(TKZ_Value::KEYWORD) == "K3") {
                EXPECT_EQ(row.text(TKZ_Value::SETTING), "");
            }
        }
        EXPECT_EQ(n, 100);

        // A long text crosses the column reader's buffer whole.
        std::string big(10000, 'x');
        big[9999] = 'y';
        TKZ_Value one;
        one.set(TKZ_Value::STANZA_ID, 99LL);
        one.set(TKZ_Value::KEYWORD, std::string("BIG"));
        one.set(TKZ_Value::SETTING, big);
        ASSERT_EQ(tx.insert(one), 0) << tx.lastError();
        DBCondition b;
        b.eq(TKZ_Value::KEYWORD, DBValue::of(std::string("BIG")));
        ASSERT_EQ(tx.query(row, DB_ALL_COLUMNS, &b, false), 0);
        EXPECT_EQ(row.text(TKZ_Value::SETTING), big);

        // Update and remove touch only the rows of their condition.
        TKZ_Value changed;
        changed.set(TKZ_Value::SETTING, nasty + "2");
        long long count = -1;
        ASSERT_EQ(tx.update(changed, 1u << TKZ_Value::SETTING, &where, &count), 0) << tx.lastError();
        EXPECT_EQ(count, 1);
        ASSERT_EQ(tx.remove(row, &all, &count), 0);
        EXPECT_EQ(count, 100);
    }

    // A transaction that is not committed leaves nothing behind.
    {
        TxObject tx(pool);
        ASSERT_EQ(tx.setAutoCommit(false), 0);
        TKZ_Host h;
        h.set(TKZ_Host::HOST, std::string("node1"));
        h.set(TKZ_Host::REGISTERED_BY, std::string("cm1"));
        ASSERT_EQ(tx.insert(h), 0);
    }
    {
        TxObject tx(pool);
        TKZ_Host h;
        EXPECT_EQ(tx.query(h, DB_ALL_COLUMNS, nullptr, false), 1);
        // A key that stands twice fails and says so.
        TKZ_Cluster c;
        c.set(TKZ_Cluster::NAME, std::string("demo"));
        ASSERT_EQ(tx.insert(c), 0);
        EXPECT_EQ(tx.insert(c), -1);
        EXPECT_FALSE(tx.lastError().empty());
        // Only the first column, as kzrconfig asks whether a configuration is there.
        TKZ_Cluster probe;
        EXPECT_EQ(tx.query(probe, 1, nullptr, false), 0);
        EXPECT_EQ(probe.text(TKZ_Cluster::NAME), "demo");
    }
}

TEST_P(DBApi, UnreachableSourcesAndReplacedPools) {
    Database db(GetParam());
    if (!db.skip().empty()) {
        GTEST_SKIP() << db.skip();
    }
    // An embedded database is made only when asked for; a name that cannot be a file is refused.
    DBConnectionPool::init("missing", nullptr, nullptr, nullptr, 1, 1, nullptr, nullptr);
    EXPECT_EQ(DBConnectionPool::Instance()->availableCount(), 0);
    EXPECT_NE(DBConnectionPool::Instance()->lastError().find("does not exist"), std::string::npos);
    struct stat st {};
    EXPECT_NE(::stat(db.dir().file("missing.db").c_str(), &st), 0);
    DBConnectionPool::init("../escape", nullptr, nullptr, "create", 1, 1, nullptr, nullptr);
    EXPECT_EQ(DBConnectionPool::Instance()->availableCount(), 0);
    {
        TxObject tx(DBConnectionPool::Instance());
        EXPECT_EQ(tx.connection(), nullptr);
        EXPECT_EQ(tx.setAutoCommit(false), -1);
    }

    // A pool replaced while a transaction uses it serves that transaction to its end.
    DBConnectionPool::init(db.dsn(), nullptr, nullptr, "create", 1, 2, nullptr, nullptr);
    DBConnectionPool* first = DBConnectionPool::Instance();
    ASSERT_GE(first->availableCount(), 1) << first->lastError();
    TxObject held(first);
    ASSERT_NE(held.connection(), nullptr);
    DBConnectionPool::init(db.dsn(), nullptr, nullptr, nullptr, 1, 2, nullptr, nullptr);
    EXPECT_NE(DBConnectionPool::Instance(), first);
    EXPECT_EQ(first->availableCount(), 0);
    EXPECT_GE(DBSchema::version(held), 0) << held.lastError();
}

INSTANTIATE_TEST_SUITE_P(Backends, DBApi, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         [](const ::testing::TestParamInfo<Backend>& p) {
                             return p.param == Backend::SQLite ? "SQLite" : "PostgreSQL";
                         });

TEST(DBLibraryLoad, AMissingLibraryIsReported) {
    EXPECT_EQ(DBLibrary::init("libkelda-no-such-odbc.so") & 0xff, 0);
    EXPECT_FALSE(DBLibrary::loadError().empty());
    EXPECT_FALSE(DBLibrary::loaded());
    ASSERT_EQ(DBLibrary::init("libodbc.so") & 0xff, 1);
    EXPECT_EQ(DBLibrary::init("libodbc.so") & 0xff, 1);
    DBLibrary::release();
    EXPECT_TRUE(DBLibrary::loaded());
    DBLibrary::release();
    EXPECT_FALSE(DBLibrary::loaded());
}

}  // namespace
