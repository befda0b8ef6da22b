// TxObject: one unit of work on a connection taken from the pool; the connection goes back when the object
// is destroyed, and an open transaction that was not committed is rolled back then.
//
//     TxObject tx(DBConnectionPool::Instance());
//     if (tx.connection() == nullptr) { ... no connection: tx.lastError() ... }
//     tx.setAutoCommit(false);                 // begins a transaction
//     TKZ_Cluster row;
//     if (tx.query(row, 1, nullptr, false) == 0) { ... a row exists ... }
//     tx.insert(other_row);
//     tx.commit();
//
// Results: 0 for success; query and next answer 1 when there is no (further) row; a negative result is a
// failure whose diagnostic is in lastError().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kzrdbapi/DBConnectionPool.h"
#include "kzrdbapi/DBObj.h"

class TxObject {
public:
    explicit TxObject(DBConnectionPool* pool, int wait_ms = 30000);
    ~TxObject();
    TxObject(const TxObject&) = delete;
    TxObject& operator=(const TxObject&) = delete;

    // The connection (null when none could be taken from the pool).
    DBConnection* connection() const { return connection_; }
    // Off begins a transaction that commit or rollback end (auto-commit stays off for the next one).
    int setAutoCommit(bool on);
    int commit();
    int rollback();

    // Selects the rows of row's table that meet where (null: all), reading the selected columns into row:
    // 0 with the first row in row, 1 when there is none. With all_rows the result stays open and next()
    // reads the following rows; otherwise it is closed after the first.
    int query(DBRow& row, std::uint64_t columns, const DBCondition* where, bool all_rows);
    int next(DBRow& row);
    // Adds the row.
    int insert(const DBRow& row);
    // Adds many rows of one table, several to a statement.
    int insertMany(const std::vector<const DBRow*>& rows);
    // Sets the selected columns of the rows that meet where to row's values; the rows changed in *count.
    int update(const DBRow& row, std::uint64_t columns, const DBCondition* where, long long* count = nullptr);
    // Removes the rows of row's table that meet where (null: all); the rows removed in *count.
    int remove(const DBRow& row, const DBCondition* where, long long* count = nullptr);
    // Runs a fixed statement of the library's own (schema work); never a text built from values.
    int execute(const std::string& fixed_statement);

    const std::string& lastError() const { return error_; }

private:
    int fail(const std::string& reason);
    int run(const std::string& text, const std::vector<DBValue>& params, DBStatement** statement);
    static void bind_condition(const DBCondition* where, std::vector<DBValue>& params);

    DBConnectionPool* pool_;
    DBConnection* connection_ = nullptr;
    DBStatement* open_ = nullptr;
    std::uint64_t open_columns_ = 0;
    bool in_transaction_ = false;
    std::string error_;
};
