/*
 * Turns a table description into SQL text and holds one row's values beside it. The
 * get...Statement methods pick the columns and a key condition, then delegate to the ...Text
 * builders, which callers can also use with their own selection. Column numbers index the table's
 * columns, the row's values and the selection bits alike, so text and values line up only while
 * all of them use the same order.
 */
#include "kzrdbapi/DBObj.h"

const DBTypeInfo& DBObj::typeinfo() const {
    static const DBTypeInfo info{"DBObj"};
    return info;
}

// Keeps a reference to the table, which must outlive the row. Int columns start as 0, the others
// as empty text.
DBRow::DBRow(const DBTable& table) : table_(table), values_(static_cast<std::size_t>(table.count)) {
    for (int i = 0; i < table.count; ++i) {
        values_[i] = table.columns[i].kind == DBValue::Int ? DBValue::of(0LL) : DBValue::of(std::string());
    }
}

// A null or empty condition yields no WHERE, so the statement covers every row. For columns 0 and
// 1 of tkz_value the result is " WHERE stanza_id = ? AND keyword = ?". Only selections pass
// ordered as true.
std::string DBRow::condition_text(const DBCondition* where, bool ordered) const {
    std::string out;
    if (where == nullptr) {
        return out;
    }
    for (std::size_t i = 0; i < where->equals.size(); ++i) {
        out += i == 0 ? " WHERE " : " AND ";
        out += table_.columns[where->equals[i].first].name;
        out += " = ?";
    }
    for (std::size_t i = 0; ordered && i < where->order.size(); ++i) {
        out += i == 0 ? " ORDER BY " : ", ";
        out += table_.columns[where->order[i]].name;
    }
    return out;
}

// A mask of 5 (bits 0 and 2) on tkz_stanza gives "SELECT id, name FROM tkz_stanza".
std::string DBRow::selectText(std::uint64_t columns, const DBCondition* where) const {
    std::string out = "SELECT ";
    bool first = true;
    for (int i = 0; i < table_.count; ++i) {
        if (chosen(columns, i)) {
            out += first ? "" : ", ";
            out += table_.columns[i].name;
            first = false;
        }
    }
    out += " FROM ";
    out += table_.name;
    return out + condition_text(where, true);
}

std::string DBRow::deleteText(const DBCondition* where) const {
    return std::string("DELETE FROM ") + table_.name + condition_text(where, false);
}

// The SET parameters come before those of the condition, so values must be bound in that order.
// The selection must name at least one column, or the SET list is empty.
std::string DBRow::updateText(std::uint64_t columns, const DBCondition* where) const {
    std::string out = std::string("UPDATE ") + table_.name + " SET ";
    bool first = true;
    for (int i = 0; i < table_.count; ++i) {
        if (chosen(columns, i)) {
            out += first ? "" : ", ";
            out += table_.columns[i].name;
            out += " = ?";
            first = false;
        }
    }
    return out + condition_text(where, false);
}

// Two rows of tkz_version give "INSERT INTO tkz_version (version) VALUES (?), (?)". rows must be
// at least 1.
std::string DBRow::insertText(int rows) const {
    std::string out = std::string("INSERT INTO ") + table_.name + " (";
    std::string one = "(";
    for (int i = 0; i < table_.count; ++i) {
        out += i == 0 ? "" : ", ";
        out += table_.columns[i].name;
        one += i == 0 ? "?" : ", ?";
    }
    one += ")";
    out += ") VALUES ";
    for (int r = 0; r < rows; ++r) {
        out += r == 0 ? "" : ", ";
        out += one;
    }
    return out;
}

// Appends without clearing out, in the same column order that updateText uses.
void DBRow::selected(std::uint64_t columns, std::vector<DBValue>& out) const {
    for (int i = 0; i < table_.count; ++i) {
        if (chosen(columns, i)) {
            out.push_back(values_[i]);
        }
    }
}

std::vector<DBValue::Kind> DBRow::kinds(std::uint64_t columns) const {
    std::vector<DBValue::Kind> out;
    for (int i = 0; i < table_.count; ++i) {
        if (chosen(columns, i)) {
            out.push_back(table_.columns[i].kind);
        }
    }
    return out;
}

namespace {
// The empty values are placeholders, as only the column numbers reach the text. A table without
// key columns gives an empty condition and so no WHERE.
DBCondition key_condition(const DBTable& t) {
    DBCondition c;
    for (int i = 0; i < t.count; ++i) {
        if (t.columns[i].key) {
            c.eq(i, DBValue());
        }
    }
    return c;
}
std::uint64_t non_key_columns(const DBTable& t) {
    std::uint64_t m = 0;
    for (int i = 0; i < t.count; ++i) {
        if (!t.columns[i].key) {
            // For tkz_value, with keys in columns 0 and 1, the mask is 4. The shift needs column
            // numbers below 64.
            m |= std::uint64_t{1} << i;
        }
    }
    return m;
}
}  // namespace

std::string DBRow::getInsertStatement() {
    return insertText(1);
}

std::string DBRow::getDeleteStatement(bool where) {
    DBCondition c = key_condition(table_);
    return deleteText(where ? &c : nullptr);
}

std::string DBRow::getSelectStatement(bool where) {
    DBCondition c = key_condition(table_);
    return selectText(DB_ALL_COLUMNS, where ? &c : nullptr);
}

std::string DBRow::getUpdateStatement(bool where) {
    DBCondition c = key_condition(table_);
    return updateText(non_key_columns(table_), where ? &c : nullptr);
}
