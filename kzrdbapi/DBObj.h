// Rows of the database: DBObj is the base of the library's row classes (one per table), each naming its
// table and columns and holding one row's values. The statements are built from those names only, with a
// '?' parameter for every value, so a row's values never reach a statement's text.
//
// The base's statement texts are empty (a DBObj names no table); DBRow, the base of the table classes,
// builds them from its table description. A column selection is a bit set of column numbers (bit 0 the
// first column); DB_ALL_COLUMNS selects every column.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kzrdbapi/DBConnection.h"

constexpr std::uint64_t DB_ALL_COLUMNS = ~std::uint64_t{0};

// The root of the library's objects.
class Obj {
public:
    virtual ~Obj() = default;
};

struct DBTypeInfo {
    const char* name;
};

struct DBColumn {
    const char* name;
    DBValue::Kind kind;
    bool key;  // part of the table's primary key
};

struct DBTable {
    const char* name;
    const DBColumn* columns;
    int count;
};

// A condition on rows: columns equal to values (all of them), and the order of a selection's result.
struct DBCondition {
    std::vector<std::pair<int, DBValue>> equals;
    std::vector<int> order;

    DBCondition& eq(int column, DBValue value) {
        equals.emplace_back(column, std::move(value));
        return *this;
    }
    DBCondition& orderBy(int column) {
        order.push_back(column);
        return *this;
    }
};

class DBObj : public Obj {
public:
    // The statements of the row's table, with the key columns as condition when where is true.
    virtual std::string getInsertStatement() { return std::string(); }
    virtual std::string getDeleteStatement(bool where) {
        (void)where;
        return std::string();
    }
    virtual std::string getSelectStatement(bool where) {
        (void)where;
        return std::string();
    }
    virtual std::string getUpdateStatement(bool where) {
        (void)where;
        return std::string();
    }
    virtual const DBTypeInfo& typeinfo() const;

    // The table the row belongs to (null for the base).
    virtual const DBTable* table() const { return nullptr; }
};

// A row of one of the library's tables.
class DBRow : public DBObj {
public:
    explicit DBRow(const DBTable& table);

    std::string getInsertStatement() override;
    std::string getDeleteStatement(bool where) override;
    std::string getSelectStatement(bool where) override;
    std::string getUpdateStatement(bool where) override;
    const DBTable* table() const override { return &table_; }

    DBValue& value(int column) { return values_[column]; }
    const DBValue& value(int column) const { return values_[column]; }
    long long integer(int column) const { return values_[column].i; }
    const std::string& text(int column) const { return values_[column].s; }
    void set(int column, long long v) { values_[column] = DBValue::of(v); }
    void set(int column, std::string v) { values_[column] = DBValue::of(std::move(v)); }

    // Statement texts for a column selection and a condition (the condition's values are bound in the
    // order of its columns).
    std::string selectText(std::uint64_t columns, const DBCondition* where) const;
    std::string deleteText(const DBCondition* where) const;
    std::string updateText(std::uint64_t columns, const DBCondition* where) const;
    // An insert of rows rows at once.
    std::string insertText(int rows) const;
    // The values of the selected columns, in column order.
    void selected(std::uint64_t columns, std::vector<DBValue>& out) const;
    std::vector<DBValue::Kind> kinds(std::uint64_t columns) const;

private:
    static bool chosen(std::uint64_t columns, int i) { return i >= 64 || ((columns >> i) & 1) != 0; }
    std::string condition_text(const DBCondition* where, bool ordered) const;

    const DBTable& table_;
    std::vector<DBValue> values_;
};
