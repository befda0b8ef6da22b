// KzSwitchTable: one network table of a parallel step: for one switch network and one instance of the
// step's use of it, one row per task instance with what an adapter allocated to that task (its adapter, its
// window and the adapter's other values). The execution daemons of the step each build the rows of their own
// tasks and merge the tables along the step's tree until every node holds the complete table.
//
// Identity: two tables are the same table (matches) when they name the same step, network, class and table
// number. add() merges another table's rows (a task instance already held is not taken twice) and counts the
// rows taken (tasksUpdated); add(other, host) also counts the contribution of that host (reportedChildren; a
// host's second contribution is merged but not counted again, so a table sent twice after a lost
// acknowledgement does not complete a table early).
//
// Locks: the state flags (loaded, sent) and the counts are read and written under the table's own lock,
// "Switch Table Lock"; the identity fields are set while the table is private to one thread.
//
// Wire form (the tagged Context form, type KZ_SWITCH_TABLE): the identity items 32001..32011, each a tag and
// its raw value, then item 32020: the row count and each row's eleven values in column order. A received
// table refuses more than kMaxRows rows.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/model/Context.h"
#include "kzrapi/thread/Semaphore.h"

constexpr KZ_Specification KZ_SWITCH_TABLE_JOB_KEY = 32001;
constexpr KZ_Specification KZ_SWITCH_TABLE_INSTANCE = 32002;
constexpr KZ_Specification KZ_SWITCH_TABLE_NETWORK_ID = 32003;
constexpr KZ_Specification KZ_SWITCH_TABLE_STEP_ID = 32004;
constexpr KZ_Specification KZ_SWITCH_TABLE_USAGE_TEXT = 32005;
constexpr KZ_Specification KZ_SWITCH_TABLE_CLASS = 32006;
constexpr KZ_Specification KZ_SWITCH_TABLE_NUMBER = 32007;
constexpr KZ_Specification KZ_SWITCH_TABLE_BUILT = 32008;
constexpr KZ_Specification KZ_SWITCH_TABLE_FLAG_OFF = 32009;
constexpr KZ_Specification KZ_SWITCH_TABLE_FLAG_ON = 32010;
constexpr KZ_Specification KZ_SWITCH_TABLE_FAMILY = 32011;
constexpr KZ_Specification KZ_SWITCH_TABLE_ROWS = 32020;

class KzSwitchTable : public Context {
public:
    // One task instance's row, the columns in their order.
    struct Row {
        int taskInstanceId = 0;
        int usageInt6 = 0;
        int usageInt1 = 0;  // the window of the task on its adapter
        int usageInt2 = 0;
        uint64_t usageLong = 0;
        int adapterId = 0;
        int usageInt4 = 0;
        int usageInt5 = 0;
        string usageName;
        string interfaceAddress;
        int usageInt3 = 0;
        bool operator==(const Row& o) const;
    };
    static constexpr int kMaxRows = 1 << 20;
    static constexpr const char* kLockName = "Switch Table Lock";

    KzSwitchTable() = default;

    int sub_type() const override;
    const char* type_name() const override { return "KzSwitchTable"; }

    // Identity (set while the table is private).
    int jobKey = 0;
    int instance = 0;
    uint64_t networkId = 0;
    string stepId;
    string usageText;
    int tableClass = 0;
    int tableNumber = 0;
    int built = 0;
    int usageFlagOff = 1;
    int usageFlagOn = 0;
    int adapterFamily = 0;

    // The rows (appended while the table is private, or through add()).
    std::vector<Row> rows;
    void appendRow(const Row& row) { rows.push_back(row); }
    // 1 when this row's adapter id column holds id.
    int hasAdapterId(int id) const;

    // 1 when other is the same table (same step, network, class and number).
    virtual int matches(const KzSwitchTable& other) const;
    // The number of rows the complete table has.
    void initTable(int tasks);
    int tableSize() const;
    // Merges other's rows; the count of rows taken is added to tasksUpdated.
    void add(KzSwitchTable& other);
    // The same, as the contribution of host (empty: this node), counted once per host in reportedChildren.
    void add(KzSwitchTable& other, const string& host);
    // Logs the table (D_STEP).
    void displaySwitchTable() const;
    // "(class,number)".
    string label() const;

    int isLoaded();
    void isLoaded(int value);
    // 1 once for a table with rows rows that is not loaded: the one caller that may load it (two threads
    // that complete the same table at once cannot both load it); 0 for every other call.
    int claimLoad(int rows);
    int isSent();
    void isSent(int value);
    int tasksUpdated();
    int reportedChildren();

    int encode(KzStream& stream) override;
    int decode(KZ_Specification specification, KzStream& stream) override;

private:
    int merge_rows(KzSwitchTable& other);

    // Guards the rows and the flags; readers of a shared table (its log, the adapter lookup) take it too,
    // as another thread may merge rows into the same table meanwhile.
    mutable Semaphore lock_{1, 0, 0};
    int loaded_ = 0;
    bool load_claimed_ = false;
    int sent_ = 0;
    int reported_children_ = 0;
    int tasks_updated_ = 0;
    int total_rows_ = 0;
    std::set<std::string> contributors_;
};

// Installs the table's allocator in the context factory (register_model_allocators calls it).
void register_switch_table_allocator();
