/*
 * Carries the rows of a network table from one node to another and gathers them there. A received
 * table is filled item by item through decode(), then add() folds its rows into the local table
 * under that table's write lock, taking the other table's read lock inside it. The count of rows
 * taken that way feeds claimLoad(), which picks the one caller that may load the completed table.
 * encode() writes the same items that decode() reads, and both pass rows through one helper, so
 * the column order cannot differ between the two directions.
 */
#include "kzrapi/model/KzSwitchTable.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Specification.h"
#include "kzrapi/stream/KzStream.h"

namespace {

constexpr const char* kLock = KzSwitchTable::kLockName;

// Routes the tag from a local copy because route() works on a modifiable variable and tag is
// passed as a constant's value. The && stops before the value when the tag fails.
int route_int(KzStream& s, KZ_Specification tag, int& v) {
    int t = tag;
    return s.route(t) && s.route(v);
}

// Serves both directions: encode() sends a row through it and decode() fills one. The order of the
// route() calls is the wire order, so moving one breaks exchange with peers that use the present
// order.
int route_row(KzStream& s, KzSwitchTable::Row& r) {
    // uint64_t need not be the same type as unsigned long long, so the value travels in a local
    // and is copied back afterwards, which is what stores it when decoding.
    unsigned long long l = r.usageLong;
    int ok = s.route(r.taskInstanceId) && s.route(r.usageInt6) && s.route(r.usageInt1) &&
             s.route(r.usageInt2) && s.route(l) && s.route(r.adapterId) && s.route(r.usageInt4) &&
             s.route(r.usageInt5) && s.route(r.usageName) && s.route(r.interfaceAddress) &&
             s.route(r.usageInt3);
    r.usageLong = l;
    return ok;
}

Context* make_switch_table() {
    return new KzSwitchTable();
}

}  // namespace

// Compares all eleven columns, unlike merge_rows(), which looks at the task instance id alone.
bool KzSwitchTable::Row::operator==(const Row& o) const {
    return taskInstanceId == o.taskInstanceId && usageInt6 == o.usageInt6 && usageInt1 == o.usageInt1 &&
           usageInt2 == o.usageInt2 && usageLong == o.usageLong && adapterId == o.adapterId &&
           usageInt4 == o.usageInt4 && usageInt5 == o.usageInt5 && usageName == o.usageName &&
           interfaceAddress == o.interfaceAddress && usageInt3 == o.usageInt3;
}

void register_switch_table_allocator() {
    ContextFactory::add_context_allocator(KZ_SWITCH_TABLE, make_switch_table);
}

// Must stay the same value that the allocator is registered under.
int KzSwitchTable::sub_type() const {
    return KZ_SWITCH_TABLE;
}

int KzSwitchTable::hasAdapterId(int id) const {
    NamedReadLock lock(lock_, "int KzSwitchTable::hasAdapterId(int)", kLock);
    for (const Row& r : rows) {
        if (r.adapterId == id) {
            return 1;
        }
    }
    return 0;
}

// instance, jobKey and the rows take no part, so tables that differ only in those still match.
int KzSwitchTable::matches(const KzSwitchTable& other) const {
    return stepId == other.stepId && networkId == other.networkId && tableClass == other.tableClass &&
                   tableNumber == other.tableNumber
               ? 1
               : 0;
}

// Records the expected total only: no row is created or reserved, and tableSize() returns this
// number rather than the count of rows held.
void KzSwitchTable::initTable(int tasks) {
    NamedWriteLock lock(lock_, "void KzSwitchTable::initTable(int)", kLock);
    total_rows_ = tasks;
}

int KzSwitchTable::tableSize() const {
    return total_rows_;
}

// The caller must hold this table's write lock, as both add() methods do; only the other table is
// locked here. Returns the number of rows appended.
int KzSwitchTable::merge_rows(KzSwitchTable& other) {
    // Merging a table with itself would append to the vector being iterated, and would ask for a
    // lock that add() already holds.
    if (&other == this) {
        return 0;
    }
    int taken = 0;
    NamedReadLock theirs(other.lock_, "int KzSwitchTable::merge_rows(KzSwitchTable&)", kLock);
    for (const Row& r : other.rows) {
        bool held = false;
        // The scan covers rows appended earlier in this same merge, so duplicates within other are
        // dropped too. With tasks 0 and 1 held and 1, 2, 2 arriving, one row is taken and 1 is
        // returned. For a task already held, the existing row stays even if the other columns
        // differ.
        for (const Row& mine : rows) {
            if (mine.taskInstanceId == r.taskInstanceId) {
                held = true;
                break;
            }
        }
        if (!held) {
            rows.push_back(r);
            ++taken;
        }
    }
    return taken;
}

void KzSwitchTable::add(KzSwitchTable& other) {
    NamedWriteLock lock(lock_, "void KzSwitchTable::add(KzSwitchTable&)", kLock);
    tasks_updated_ += merge_rows(other);
}

void KzSwitchTable::add(KzSwitchTable& other, const string& host) {
    NamedWriteLock lock(lock_, "void KzSwitchTable::add(KzSwitchTable&, string&)", kLock);
    tasks_updated_ += merge_rows(other);
    // insert() reports true only for a new name, so a host that sends twice raises the count once.
    // The host counts even when none of its rows were new.
    if (contributors_.insert(std::string(host.data(), host.length())).second) {
        ++reported_children_;
    }
}

string KzSwitchTable::label() const {
    return string("(") + string(std::to_string(tableClass).c_str()) + string(",") +
           string(std::to_string(tableNumber).c_str()) + string(")");
}

void KzSwitchTable::displaySwitchTable() const {
    // Under the read lock: a merge into this table on another thread may move its rows.
    NamedReadLock lock(lock_, "void KzSwitchTable::displaySwitchTable()", kLock);
    // The temporary string from label() lives until the end of this full statement, so its data()
    // pointer stays valid during the call.
    dprintfx(D_STEP,
             "Network Table %s of step %s: network %llu, instance %d, job key %d, family %d, %d rows.\n",
             label().data(), stepId.data(), static_cast<unsigned long long>(networkId), instance, jobKey,
             adapterFamily, static_cast<int>(rows.size()));
    for (const Row& r : rows) {
        dprintfx(D_STEP, "    task instance %d adapter %d window %d (%d %d %d %d %d %llu %s %s)\n",
                 r.taskInstanceId, r.adapterId, r.usageInt1, r.usageInt2, r.usageInt3, r.usageInt4,
                 r.usageInt5, r.usageInt6, static_cast<unsigned long long>(r.usageLong), r.usageName.data(),
                 r.interfaceAddress.data());
    }
}

int KzSwitchTable::isLoaded() {
    NamedReadLock lock(lock_, "int KzSwitchTable::isLoaded()", kLock);
    return loaded_;
}
void KzSwitchTable::isLoaded(int value) {
    NamedWriteLock lock(lock_, "void KzSwitchTable::isLoaded(Boolean)", kLock);
    loaded_ = value;
}
// Compares with the rows taken by add(); rows put in by appendRow() or decode() are not in that
// count. For rows = 4, a call after 3 merged rows gets 0, the first call at 4 gets 1, and later
// calls get 0.
int KzSwitchTable::claimLoad(int rows) {
    NamedWriteLock lock(lock_, "int KzSwitchTable::claimLoad(int)", kLock);
    if (tasks_updated_ != rows || loaded_ != 0 || load_claimed_) {
        return 0;
    }
    // Set under the same write lock as the test above, so two threads cannot both pass it.
    // isLoaded(0) does not reset it.
    load_claimed_ = true;
    return 1;
}
int KzSwitchTable::isSent() {
    NamedReadLock lock(lock_, "int KzSwitchTable::isSent()", kLock);
    return sent_;
}
void KzSwitchTable::isSent(int value) {
    NamedWriteLock lock(lock_, "void KzSwitchTable::isSent(Boolean)", kLock);
    sent_ = value;
}
int KzSwitchTable::tasksUpdated() {
    NamedReadLock lock(lock_, "int KzSwitchTable::tasksUpdated()", kLock);
    return tasks_updated_;
}
int KzSwitchTable::reportedChildren() {
    NamedReadLock lock(lock_, "int KzSwitchTable::reportedChildren()", kLock);
    return reported_children_;
}

// Stops at the first item that fails and returns 0, by which time earlier items may already have
// been routed.
int KzSwitchTable::encode(KzStream& s) {
    // Network id, step id and usage text are not plain ints, so their tags are routed by hand
    // instead of through route_int().
    int t = KZ_SWITCH_TABLE_NETWORK_ID;
    unsigned long long net = networkId;
    int ts = KZ_SWITCH_TABLE_STEP_ID;
    int tu = KZ_SWITCH_TABLE_USAGE_TEXT;
    if (!route_int(s, KZ_SWITCH_TABLE_JOB_KEY, jobKey) || !route_int(s, KZ_SWITCH_TABLE_INSTANCE, instance) ||
        !s.route(t) || !s.route(net) || !s.route(ts) || !s.route(stepId) || !s.route(tu) ||
        !s.route(usageText) || !route_int(s, KZ_SWITCH_TABLE_CLASS, tableClass) ||
        !route_int(s, KZ_SWITCH_TABLE_NUMBER, tableNumber) || !route_int(s, KZ_SWITCH_TABLE_BUILT, built) ||
        !route_int(s, KZ_SWITCH_TABLE_FLAG_OFF, usageFlagOff) ||
        !route_int(s, KZ_SWITCH_TABLE_FLAG_ON, usageFlagOn) ||
        !route_int(s, KZ_SWITCH_TABLE_FAMILY, adapterFamily)) {
        return 0;
    }
    // Held from the row count to the last row, so that a merge cannot make the count disagree with
    // the rows that follow it.
    NamedReadLock lock(lock_, "virtual int KzSwitchTable::encode(KzStream&)", kLock);
    int tag = KZ_SWITCH_TABLE_ROWS;
    int count = static_cast<int>(rows.size());
    if (!s.route(tag) || !s.route(count)) {
        return 0;
    }
    for (Row& r : rows) {
        if (!route_row(s, r)) {
            return 0;
        }
    }
    return 1;
}

// Reads the value of one item whose tag the caller has already consumed, so the items may come in
// any order.
int KzSwitchTable::decode(KZ_Specification specification, KzStream& s) {
    switch (specification) {
        case KZ_SWITCH_TABLE_JOB_KEY:
            return s.route(jobKey);
        case KZ_SWITCH_TABLE_INSTANCE:
            return s.route(instance);
        case KZ_SWITCH_TABLE_NETWORK_ID: {
            unsigned long long net = 0;
            int ok = s.route(net);
            networkId = net;
            return ok;
        }
        case KZ_SWITCH_TABLE_STEP_ID:
            return s.route(stepId);
        case KZ_SWITCH_TABLE_USAGE_TEXT:
            return s.route(usageText);
        case KZ_SWITCH_TABLE_CLASS:
            return s.route(tableClass);
        case KZ_SWITCH_TABLE_NUMBER:
            return s.route(tableNumber);
        case KZ_SWITCH_TABLE_BUILT:
            return s.route(built);
        case KZ_SWITCH_TABLE_FLAG_OFF:
            return s.route(usageFlagOff);
        case KZ_SWITCH_TABLE_FLAG_ON:
            return s.route(usageFlagOn);
        case KZ_SWITCH_TABLE_FAMILY:
            return s.route(adapterFamily);
        case KZ_SWITCH_TABLE_ROWS: {
            int count = 0;
            // Checked before any row is read or the old ones are dropped: 0 is valid and gives an
            // empty table, while a negative count or one above 1048576 fails with the present rows
            // untouched.
            if (!s.route(count) || count < 0 || count > kMaxRows) {
                return 0;
            }
            // Received rows replace those held instead of merging with them. If a later row fails,
            // the rows read before it remain, so a table whose decode returned 0 may be partly
            // filled.
            rows.clear();
            for (int i = 0; i < count; ++i) {
                Row r;
                if (!route_row(s, r)) {
                    return 0;
                }
                rows.push_back(r);
            }
            return 1;
        }
        default:
            // Every item of the table is a raw value of its own kind: an unknown one cannot be skipped.
            return 0;
    }
}
