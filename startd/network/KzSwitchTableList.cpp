/*
 * Keeps a list of reference-counted switch tables in which a table that matches a listed one is
 * merged into it or turned away, not listed twice. The list holds one reference to each of its
 * tables; the add and save calls and getNetworkTables give the caller further ones to release.
 * Tables go out to a host through a replaceable sender, and their loaded and sent marks decide
 * what verifyTablesSent still has to pass on. Two free functions flatten the list into fixed-size
 * records and rebuild tables from them; they share one byte layout and must change together.
 */
#include "startd/network/KzSwitchTableList.h"

#include <atomic>
#include <cstring>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "startd/network/NetworkTableTransactions.h"

namespace {

// Atomic because the send methods load it without holding a lock; each loads it once, so one pass
// over the tables uses the same sender throughout.
std::atomic<KzSwitchTableList::Sender> g_sender{&queue_network_table};

}  // namespace

// Null brings back the default sender, so the stored pointer is never null and the send methods
// call it without a test.
void KzSwitchTableList::setSender(Sender sender) {
    g_sender.store(sender != nullptr ? sender : &queue_network_table);
}

KzSwitchTableList::KzSwitchTableList() = default;

// The copy shares the table objects and takes its own reference to each, so a later change to a
// table shows in both lists, while adding or clearing entries affects only one. The const_cast is
// there because locking the source modifies its lock.
KzSwitchTableList::KzSwitchTableList(const KzSwitchTableList& other) {
    static const char* fn = "KzSwitchTableList::KzSwitchTableList(const KzSwitchTableList&)";
    auto& src = const_cast<KzSwitchTableList&>(other);
    NamedReadLock lock(src.lock_, fn, kLock);
    forwarded = src.forwarded;
    for (KzSwitchTable* t : src.tables_) {
        t->get_ref(fn);
        tables_.push_back(t);
    }
}

KzSwitchTableList::~KzSwitchTableList() {
    clearNetworkTableList();
}

int KzSwitchTableList::size() {
    NamedReadLock lock(lock_, "int KzSwitchTableList::size()", kLock);
    return static_cast<int>(tables_.size());
}

// An index out of range gives null. The pointer comes without a reference, so it is good only as
// long as the list, or someone else, keeps the table; getNetworkTables is the way to hold tables
// beyond that.
KzSwitchTable* KzSwitchTableList::getSwitchTable(int index) {
    NamedReadLock lock(lock_, "KzSwitchTable* KzSwitchTableList::getSwitchTable(int)", kLock);
    return index >= 0 && index < static_cast<int>(tables_.size()) ? tables_[index] : nullptr;
}

// Returns the first table that matches, without adding a reference. It takes no lock itself:
// getMatchedTable and markLoaded call it under the read lock, insertNetworkTable under the write
// lock.
KzSwitchTable* KzSwitchTableList::find(KzSwitchTable* table) {
    for (KzSwitchTable* t : tables_) {
        if (t->matches(*table) == 1) {
            return t;
        }
    }
    return nullptr;
}

KzSwitchTable* KzSwitchTableList::getMatchedTable(KzSwitchTable* table) {
    if (table == nullptr) {
        return nullptr;
    }
    NamedReadLock lock(lock_, "KzSwitchTable* KzSwitchTableList::getMatchedTable(KzSwitchTable*)", kLock);
    return find(table);
}

// Lists the caller's own object rather than a copy and takes a reference for the list; the caller
// keeps its own. Returns 1 when the table was added, 0 when it is null or matches a listed one,
// which is then left as it was, with nothing merged.
int KzSwitchTableList::insertNetworkTable(KzSwitchTable* table) {
    static const char* fn = "Boolean KzSwitchTableList::insertNetworkTable(KzSwitchTable*)";
    if (table == nullptr) {
        return 0;
    }
    {
        NamedWriteLock lock(lock_, fn, kLock);
        dprintfx(D_STEP, "%s: The _network_tables_size ()  %d.\n", fn, static_cast<int>(tables_.size()));
        table->displaySwitchTable();
        if (find(table) == nullptr) {
            table->get_ref(fn);
            tables_.push_back(table);
            // Null now means inserted, which lets the outcome be tested and logged after the lock
            // is released.
            table = nullptr;
        }
    }
    if (table != nullptr) {
        dprintfx(D_STEP, "%s: The above Table is matched with existing Table.\n", fn);
        return 0;
    }
    dprintfx(D_STEP, "%s: The  above new Table is inserted .\n", fn);
    return 1;
}

// Appends a new table with the model's identity and usage fields. The reference taken here is the
// list's own. The rows aren't copied; merge brings in the model's content with add afterwards.
KzSwitchTable* KzSwitchTableList::allocateTable(KzSwitchTable* model) {
    auto* t = new KzSwitchTable();
    t->get_ref("KzSwitchTable* KzSwitchTableList::allocateTable(KzSwitchTable*)");
    tables_.push_back(t);
    t->networkId = model->networkId;
    t->tableClass = model->tableClass;
    t->tableNumber = model->tableNumber;
    t->built = model->built;
    t->stepId = model->stepId;
    t->jobKey = model->jobKey;
    t->usageText = model->usageText;
    t->instance = model->instance;
    t->usageFlagOff = model->usageFlagOff;
    t->usageFlagOn = model->usageFlagOn;
    return t;
}

// Finds the listed table that matches, or allocates one, and adds the given table's content to it.
// The given table itself is never listed, so the caller may go on using or release it.
KzSwitchTable* KzSwitchTableList::merge(KzSwitchTable* table, const string* host, int tasks, bool init) {
    static const char* fn = "KzSwitchTable* KzSwitchTableList::addNetworkTable(KzSwitchTable*)";
    KzSwitchTable* found = find(table);
    if (found == nullptr) {
        found = allocateTable(table);
        // Only a newly allocated table is sized; for a table already listed the task count is
        // ignored, since initialising it again would disturb what earlier calls added.
        if (init) {
            found->initTable(tasks);
        }
    }
    if (host != nullptr) {
        found->add(*table, *host);
    } else {
        found->add(*table);
    }
    // This reference is the caller's, on top of the list's, so the result outlives a clearing of
    // the list until the caller releases it.
    found->get_ref(fn);
    return found;
}

KzSwitchTable* KzSwitchTableList::addNetworkTable(KzSwitchTable* table, int tasks) {
    static const char* fn = "KzSwitchTable* KzSwitchTableList::addNetworkTable(KzSwitchTable*, int)";
    if (table == nullptr) {
        return nullptr;
    }
    KzSwitchTable* found;
    {
        NamedWriteLock lock(lock_, fn, kLock);
        found = merge(table, nullptr, tasks, true);
    }
    table->displaySwitchTable();
    dprintfx(D_STEP, "%s: The  above Table is added to existing Table .\n", fn);
    return found;
}

KzSwitchTable* KzSwitchTableList::addNetworkTable(KzSwitchTable* table, const string& host) {
    static const char* fn = "KzSwitchTable* KzSwitchTableList::addNetworkTable(KzSwitchTable*, string&)";
    if (table == nullptr) {
        return nullptr;
    }
    KzSwitchTable* found;
    {
        NamedWriteLock lock(lock_, fn, kLock);
        found = merge(table, &host, 0, false);
    }
    table->displaySwitchTable();
    dprintfx(D_STEP, "%s: The  above Table is added to existing Table .\n", fn);
    return found;
}

KzSwitchTable* KzSwitchTableList::saveNetworkTable(KzSwitchTable* table) {
    if (table == nullptr) {
        return nullptr;
    }
    string none;
    KzSwitchTable* found = merge(table, &none, 0, false);
    dprintfx(D_STEP, "%s: The Network Table is saved.\n",
             "KzSwitchTable* KzSwitchTableList::saveNetworkTable(KzSwitchTable*)");
    return found;
}

std::vector<KzSwitchTable*>& KzSwitchTableList::getNetworkTables(std::vector<KzSwitchTable*>& out) {
    static const char* fn =
        "vector<KzSwitchTable*>& KzSwitchTableList::getNetworkTables(vector<KzSwitchTable*>&)";
    // Pointers already in the vector are dropped without a release, so references from an earlier
    // call must be given back first. Each table put in below carries a reference that the caller
    // must release.
    out.clear();
    NamedReadLock lock(lock_, fn, kLock);
    for (KzSwitchTable* t : tables_) {
        t->get_ref(fn);
        out.push_back(t);
    }
    return out;
}

void KzSwitchTableList::clearNetworkTableList() {
    static const char* fn = "void KzSwitchTableList::clearNetworkTableList()";
    std::vector<KzSwitchTable*> gone;
    {
        NamedWriteLock lock(lock_, fn, kLock);
        // The tables are moved out under the lock and released after it, so no table is destroyed
        // while the list is locked, and other threads see either the full list or an empty one.
        gone.swap(tables_);
    }
    for (KzSwitchTable* t : gone) {
        t->rel_ref(fn);
    }
}

void KzSwitchTableList::sendAllTables(const string& host) {
    static const char* fn = "void KzSwitchTableList::sendAllTables(string&)";
    Sender send = g_sender.load();
    // An unknown host ends the call before anything is sent, and forwarded keeps its value.
    if (!known_host(host)) {
        dprintfx(D_ALWAYS, "NTBL:%s: The Network Table can not be sent to host (%s).\n", fn, host.data());
        return;
    }
    for (KzSwitchTable* t : tables_) {
        if (send(host, t) == 1) {
            dprintfx(D_STEP, "NTBL:%s: The Network Table is sent to host (%s).\n", fn, host.data());
        }
    }
    forwarded = 1;
}

void KzSwitchTableList::verifyTablesSent(const string& host) {
    static const char* fn = "void KzSwitchTableList::verifyTablesSent(string&)";
    Sender send = g_sender.load();
    if (!known_host(host)) {
        dprintfx(D_ALWAYS, "NTBL:%s: The Network Table can not be sent to host (%s).\n", fn, host.data());
        return;
    }
    NamedWriteLock lock(lock_, fn, kLock);
    for (KzSwitchTable* t : tables_) {
        // Only tables that are loaded and not yet marked sent go out. The mark is set under the
        // write lock, so a later call passes the table over. The sender runs with the lock held,
        // so a slow one holds up the list's other users.
        if (t->isLoaded() == 1 && t->isSent() == 0) {
            t->isSent(1);
            if (send(host, t) == 1) {
                dprintfx(D_STEP, "NTBL:%s: The Network Table is sent to host (%s).\n", fn, host.data());
            }
        }
    }
}

void KzSwitchTableList::markLoaded(KzSwitchTable* table) {
    if (table == nullptr) {
        return;
    }
    NamedReadLock lock(lock_, "void KzSwitchTableList::markLoaded(KzSwitchTable*)", kLock);
    if (KzSwitchTable* t = find(table)) {
        t->isLoaded(1);
    }
}

int KzSwitchTableList::areAllTablesLoaded() {
    NamedReadLock lock(lock_, "Boolean KzSwitchTableList::areAllTablesLoaded()", kLock);
    // Starts at 1, so an empty list counts as loaded. The loop stops at the first table that
    // isn't.
    int all = 1;
    for (size_t i = 0; all == 1 && i < tables_.size(); ++i) {
        all = tables_[i]->isLoaded();
    }
    return all;
}

void KzSwitchTableList::displaySwitchTables() {
    NamedReadLock lock(lock_, "void KzSwitchTableList::displaySwitchTables()", kLock);
    for (KzSwitchTable* t : tables_) {
        t->displaySwitchTable();
    }
}

namespace {

// Copying bytes avoids any alignment demand on the block. The values stay in the machine's own
// byte order, so a block can be read back only where that order is the same.
void put_int(unsigned char* at, int v) {
    std::memcpy(at, &v, sizeof v);
}

int get_int(const unsigned char* at) {
    int v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

}  // namespace

// Writes each table as one header entry followed by one entry for each row, and sets entries to
// the total. Two tables with 3 and 0 rows give 4 + 1 = 5 entries. The references from
// getNetworkTables keep the tables alive while they are copied, and each is released once its
// table is written.
std::vector<unsigned char> network_table_records(KzSwitchTableList& list, int& entries) {
    static const char* fn = "network_table_records";
    std::vector<KzSwitchTable*> held;
    list.getNetworkTables(held);
    size_t count = 0;
    for (KzSwitchTable* t : held) {
        count += 1 + t->rows.size();
    }
    // The zero fill gives the unwritten bytes a fixed value: 4 to 7 of a header, and whatever
    // follows the 40 bytes of a header or the 32 of a row. An entry must therefore hold at least
    // 40 bytes.
    std::vector<unsigned char> block(count * kNetworkTableEntry, 0);
    unsigned char* at = block.data();
    for (KzSwitchTable* t : held) {
        put_int(at, t->jobKey);
        uint64_t net = t->networkId;
        std::memcpy(at + 8, &net, sizeof net);
        put_int(at + 16, t->tableClass);
        put_int(at + 20, t->tableNumber);
        put_int(at + 24, t->usageFlagOn);
        put_int(at + 28, t->usageFlagOff);
        put_int(at + 32, t->adapterFamily);
        // The row count tells the reader where the next header is, as headers and rows carry no
        // mark of their own.
        put_int(at + 36, static_cast<int>(t->rows.size()));
        at += kNetworkTableEntry;
        for (const KzSwitchTable::Row& r : t->rows) {
            // The order is that of the record, not of the usage numbers;
            // restore_network_table_records reads the same fields at offsets 0, 4, 8 and so on up
            // to 28.
            const int words[8] = {r.taskInstanceId, r.usageInt6, r.usageInt1, r.usageInt2,
                                  r.adapterId,      r.usageInt5, r.usageInt4, r.usageInt3};
            for (int w = 0; w < 8; ++w) {
                put_int(at + 4 * w, words[w]);
            }
            at += kNetworkTableEntry;
        }
        t->rel_ref(fn);
    }
    entries = static_cast<int>(count);
    return block;
}

// Returns 1 when the block was read, 0 when its size doesn't fit the entry count, and -1 when a
// row count is impossible. Zero entries with an empty block count as read. Fields outside the
// record, such as stepId and usageText, keep the values of a new table.
int restore_network_table_records(const std::vector<unsigned char>& block, int entries,
                                  KzSwitchTableList& list) {
    static const char* fn = "restore_network_table_records";
    if (entries < 0 || block.size() != static_cast<size_t>(entries) * kNetworkTableEntry) {
        return 0;
    }
    const size_t total = static_cast<size_t>(entries);
    // A damaged block (a row count that is negative or runs past the block's end) gives nothing back.
    for (size_t at = 0; at < total;) {
        const int rows = get_int(block.data() + at * kNetworkTableEntry + 36);
        // The whole chain of headers is checked before any table is built, so a damaged block
        // leaves the list untouched. With 5 entries, a first count of 3 passes (at most 5 - 0 - 1
        // = 4) and moves on to entry 4, where only 0 fits; a first count of 5 fails. The
        // subtraction can't wrap, because at is below total.
        if (rows < 0 || static_cast<size_t>(rows) > total - at - 1) {
            return -1;
        }
        at += 1 + static_cast<size_t>(rows);
    }
    size_t e = 0;
    while (e < total) {
        const unsigned char* h = block.data() + e * kNetworkTableEntry;
        Ref<KzSwitchTable> t(new KzSwitchTable(), fn);
        t->jobKey = get_int(h);
        uint64_t net;
        std::memcpy(&net, h + 8, sizeof net);
        t->networkId = net;
        t->tableClass = get_int(h + 16);
        t->tableNumber = get_int(h + 20);
        t->usageFlagOn = get_int(h + 24);
        t->usageFlagOff = get_int(h + 28);
        t->adapterFamily = get_int(h + 32);
        const int rows = get_int(h + 36);
        ++e;
        for (int j = 0; j < rows && e < total; ++j, ++e) {
            const unsigned char* r = block.data() + e * kNetworkTableEntry;
            KzSwitchTable::Row row;
            row.taskInstanceId = get_int(r);
            row.usageInt6 = get_int(r + 4);
            row.usageInt1 = get_int(r + 8);
            row.usageInt2 = get_int(r + 12);
            row.adapterId = get_int(r + 16);
            row.usageInt5 = get_int(r + 20);
            row.usageInt4 = get_int(r + 24);
            row.usageInt3 = get_int(r + 28);
            t->appendRow(row);
        }
        // The list takes its own reference, and the local one goes at the end of this pass. A
        // table that matches a listed one is not added and disappears with that local reference.
        list.insertNetworkTable(t.get());
    }
    return 1;
}
