// KzSwitchTableList: a list of network tables (KzSwitchTable) of one step. Every execution daemon of a
// parallel step holds such lists: the tables it built itself (local), those it gathers from its subtree on
// their way up to its parent (partial), the complete tables (final), and per child of the step's tree the
// tables kept for that child until it first reports.
//
// The list holds one counted reference on each table, in the order they entered. Lookups stop at the first
// table that matches (KzSwitchTable::matches). Queries take the list's lock for reading, changes for
// writing; allocateTable, saveNetworkTable and sendAllTables take none: their callers hold the list's write
// lock (writeLock()/unlock()) around them. The list lock is taken before a table's lock, never after.
#pragma once

#include <vector>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/model/KzSwitchTable.h"
#include "kzrapi/thread/Semaphore.h"

class KzSwitchTableList {
public:
    KzSwitchTableList();
    KzSwitchTableList(const KzSwitchTableList& other);
    KzSwitchTableList& operator=(const KzSwitchTableList&) = delete;
    ~KzSwitchTableList();

    int size();
    // The table at index (no reference for the caller), null out of range.
    KzSwitchTable* getSwitchTable(int index);
    // The first listed table matching table, null when none (or for null).
    KzSwitchTable* getMatchedTable(KzSwitchTable* table);
    // Lists table itself (with the list's reference) when no listed table matches it: 1, else 0.
    int insertNetworkTable(KzSwitchTable* table);
    // A new table with model's identity, listed (the caller holds the write lock).
    KzSwitchTable* allocateTable(KzSwitchTable* model);
    // Merges table into the matching listed table, or a new one prepared for tasks rows; that table with a
    // reference for the caller (null for null).
    KzSwitchTable* addNetworkTable(KzSwitchTable* table, int tasks);
    // The same as the contribution of host, without preparing the row count.
    KzSwitchTable* addNetworkTable(KzSwitchTable* table, const string& host);
    // The same as this node's own contribution (the caller holds the write lock).
    KzSwitchTable* saveNetworkTable(KzSwitchTable* table);
    // Empties out and fills it with every table, one reference each for the caller.
    std::vector<KzSwitchTable*>& getNetworkTables(std::vector<KzSwitchTable*>& out);
    void clearNetworkTableList();
    // Queues every table to host's execution daemon and sets forwarded (the caller holds the write lock);
    // an unknown host queues nothing and leaves forwarded.
    void sendAllTables(const string& host);
    // Queues to host every loaded table not yet sent (marking it sent).
    void verifyTablesSent(const string& host);
    // Marks loaded the first listed table matching table.
    void markLoaded(KzSwitchTable* table);
    // 1 when every table is loaded (also for an empty list).
    int areAllTablesLoaded();
    void displaySwitchTables();

    // The list's lock, taken by one call and released by another: out of the analysis' sight.
    void writeLock() KZ_NO_THREAD_SAFETY_ANALYSIS {
        lock_.lock_write("void KzSwitchTableList::writeLock()", kLock);
    }
    void unlock() KZ_NO_THREAD_SAFETY_ANALYSIS { lock_.release("void KzSwitchTableList::unlock()", kLock); }

    int forwarded = 0;

    // How a table travels to a host: set by the execution daemon (the network table transaction); tests
    // put their own in. Answers 1 when the table was queued (the sender then holds a reference of its own),
    // 0 when the host is unknown.
    using Sender = int (*)(const string& host, KzSwitchTable* table);
    static void setSender(Sender sender);

private:
    static constexpr const char* kLock = "KzSwitchTableList";
    KzSwitchTable* find(KzSwitchTable* table);
    KzSwitchTable* merge(KzSwitchTable* table, const string* host, int tasks, bool init);

    Semaphore lock_{1, 0, 0};
    std::vector<KzSwitchTable*> tables_;
};

// The status-file form of a list's tables: for each table a 40-byte header entry (job key, network, class,
// number, usage flags, family, row count) and one 40-byte entry per row (its eight kept columns), in the
// machine's byte order. entries is set to the number of entries.
constexpr size_t kNetworkTableEntry = 40;
std::vector<unsigned char> network_table_records(KzSwitchTableList& list, int& entries);
// Reads such a block of entries back into list (a table matching a listed one is not added): 1, or 0 when
// the block is not entries entries long, or -1 when a table's row count is negative or runs past the block's
// end (nothing is read into the list then).
int restore_network_table_records(const std::vector<unsigned char>& block, int entries,
                                  KzSwitchTableList& list);
