/*
 * Runs database statements for DBRow objects over one pooled connection. The row supplies the
 * statement text, run prepares and executes it with bound values, and next copies what was fetched
 * back into the row; execute alone takes its text whole. The connection is held from constructor
 * to destructor, so the statements of one object share its transaction. open_ and open_columns_
 * carry the current result from query to next, and only one result is kept at a time.
 */
#include "kzrdbapi/TxObject.h"

#include "kzrdbapi/DBTrace.h"

TxObject::TxObject(DBConnectionPool* pool, int wait_ms) : pool_(pool) {
    if (pool_ == nullptr) {
        error_ = "there is no database connection pool";
        return;
    }
    // When take fails the object still exists but is unconnected; a later setAutoCommit or query
    // replaces this reason with its own, so read lastError first.
    connection_ = pool_->take(wait_ms);
    if (connection_ == nullptr) {
        error_ = pool_->lastError();
    }
}

TxObject::~TxObject() {
    if (connection_ == nullptr) {
        return;
    }
    // The result is closed and the transaction rolled back before the connection is given back, so
    // its next user inherits neither.
    if (open_ != nullptr) {
        open_->close();
    }
    if (in_transaction_) {
        connection_->endTransaction(false);
    }
    pool_->give(connection_);
}

int TxObject::fail(const std::string& reason) {
    error_ = reason;
    return -1;
}

int TxObject::setAutoCommit(bool on) {
    if (connection_ == nullptr) {
        return fail("no database connection");
    }
    if (connection_->setAutoCommit(on) != 0) {
        return fail(connection_->lastError());
    }
    // Stays true after commit or rollback: auto-commit is still off, so later statements belong to
    // a new transaction that the destructor must roll back.
    in_transaction_ = !on;
    return 0;
}

int TxObject::commit() {
    if (connection_ == nullptr) {
        return fail("no database connection");
    }
    open_ = nullptr;
    if (connection_->autoCommit()) {
        return 0;
    }
    if (connection_->endTransaction(true) != 0) {
        return fail(connection_->lastError());
    }
    return 0;
}

int TxObject::rollback() {
    if (connection_ == nullptr) {
        return fail("no database connection");
    }
    open_ = nullptr;
    if (connection_->autoCommit()) {
        return 0;
    }
    if (connection_->endTransaction(false) != 0) {
        return fail(connection_->lastError());
    }
    return 0;
}

void TxObject::bind_condition(const DBCondition* where, std::vector<DBValue>& params) {
    if (where == nullptr) {
        return;
    }
    for (const auto& [column, value] : where->equals) {
        params.push_back(value);
    }
}

int TxObject::run(const std::string& text, const std::vector<DBValue>& params, DBStatement** statement) {
    if (connection_ == nullptr) {
        return fail("no database connection");
    }
    // A new statement ends the result being read: after an insert in the middle of a loop, next
    // answers 1 as if the rows had run out.
    if (open_ != nullptr) {
        open_->close();
        open_ = nullptr;
    }
    DBStatement* s = connection_->prepare(text);
    if (s == nullptr || s->execute(params) != 0) {
        return fail(connection_->lastError());
    }
    if (statement != nullptr) {
        *statement = s;
    }
    return 0;
}

int TxObject::query(DBRow& row, std::uint64_t columns, const DBCondition* where, bool all_rows) {
    std::vector<DBValue> params;
    bind_condition(where, params);
    DBStatement* s = nullptr;
    if (run(row.selectText(columns, where), params, &s) != 0) {
        return -1;
    }
    open_ = s;
    open_columns_ = columns;
    int rc = next(row);
    if (!all_rows && open_ != nullptr) {
        open_->close();
        open_ = nullptr;
    }
    return rc;
}

int TxObject::next(DBRow& row) {
    if (open_ == nullptr) {
        return 1;
    }
    std::vector<DBValue> values;
    int rc = open_->fetch(row.kinds(open_columns_), values);
    if (rc < 0) {
        open_ = nullptr;
        return fail(connection_->lastError());
    }
    if (rc == 0) {
        open_ = nullptr;
        return 1;
    }
    std::size_t k = 0;
    for (int i = 0; i < row.table()->count && k < values.size(); ++i) {
        // values holds just the selected columns, so k moves only on a match: with mask 5,
        // values[0] goes to column 0 and values[1] to column 2. The mask has 64 bits; testing i
        // first keeps the shift in range.
        if (i >= 64 || ((open_columns_ >> i) & 1) != 0) {
            row.value(i) = values[k++];
        }
    }
    return 0;
}

int TxObject::insert(const DBRow& row) {
    std::vector<DBValue> params;
    row.selected(DB_ALL_COLUMNS, params);
    return run(row.insertText(1), params, nullptr);
}

int TxObject::insertMany(const std::vector<const DBRow*>& rows) {
    if (rows.empty()) {
        return 0;
    }
    // Several rows to a statement, under the parameter limits of the drivers (SQLite's 999 at least).
    int per_row = rows.front()->table()->count;
    // With three columns this gives 300 rows a statement, so 1000 rows go as 300, 300, 300 and
    // 100. Above 900 columns it gives 0, which is raised to 1 so that the loop advances.
    int chunk = per_row > 0 ? 900 / per_row : 1;
    if (chunk < 1) {
        chunk = 1;
    }
    for (std::size_t start = 0; start < rows.size(); start += static_cast<std::size_t>(chunk)) {
        std::size_t end = std::min(rows.size(), start + static_cast<std::size_t>(chunk));
        std::vector<DBValue> params;
        params.reserve((end - start) * static_cast<std::size_t>(per_row));
        for (std::size_t i = start; i < end; ++i) {
            rows[i]->selected(DB_ALL_COLUMNS, params);
        }
        // With auto-commit on, the chunks before a failed one stay inserted; a caller that needs
        // all or nothing turns it off first.
        if (run(rows.front()->insertText(static_cast<int>(end - start)), params, nullptr) != 0) {
            return -1;
        }
    }
    return 0;
}

int TxObject::update(const DBRow& row, std::uint64_t columns, const DBCondition* where, long long* count) {
    std::vector<DBValue> params;
    // Parameters bind by position: the new values come first and the condition's after them, as
    // SET stands before WHERE.
    row.selected(columns, params);
    bind_condition(where, params);
    DBStatement* s = nullptr;
    if (run(row.updateText(columns, where), params, &s) != 0) {
        return -1;
    }
    if (count != nullptr) {
        *count = s->rowCount();
    }
    return 0;
}

int TxObject::remove(const DBRow& row, const DBCondition* where, long long* count) {
    std::vector<DBValue> params;
    bind_condition(where, params);
    DBStatement* s = nullptr;
    if (run(row.deleteText(where), params, &s) != 0) {
        return -1;
    }
    if (count != nullptr) {
        *count = s->rowCount();
    }
    return 0;
}

int TxObject::execute(const std::string& fixed_statement) {
    if (connection_ == nullptr) {
        return fail("no database connection");
    }
    if (open_ != nullptr) {
        open_->close();
        open_ = nullptr;
    }
    if (connection_->executeDirect(fixed_statement) != 0) {
        return fail(connection_->lastError());
    }
    return 0;
}
