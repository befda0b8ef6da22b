// The fair-share usage a job manager keeps of its finished work: FairShareData, the usage of one user or
// group, and FairShareHashtable, the table of them by key ("USER:<name>" or "GROUP:<name>"), on the
// framework's hash table (lib/Hashtable.h), with a lock of its own and, for the job manager's global
// table, the fair_share_queue file it is written through to.
//
// The usage is CPU seconds that decay with the fair-share interval as their half-life: an entry's usage
// is brought up to a time by halving it once per interval passed since its time stamp (update_all and
// every addition). Wire forms in kzrapi/stream/WIRE.md ("Fair share").
#pragma once

#include <mutex>

#include "kzrapi/model/Context.h"
#include "kzrapi/lib/Hashtable.h"

class FairShareQueue;
class JobQueue;
class KzStream;

class FairShareData : public Context {
public:
    enum Kind : int { USER = 0, GROUP = 1 };

    FairShareData() = default;
    FairShareData(const string& name, int kind, double cpu, long long stamp)
        : name_(name), kind_(kind), cpu_(cpu), stamp_(stamp) {}

    int sub_type() const override { return KZ_FAIRSHARE_DATA; }
    const char* type_name() const override { return "FairShareData"; }

    using Context::fetch;
    int encode(KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;

    // The table's key of the entry.
    string key() const;
    static string keyOf(const string& name, int kind);
    const string& name() const { return name_; }
    int kind() const { return kind_; }
    double cpu() const { return cpu_; }
    long long stamp() const { return stamp_; }
    // The usage decayed to now (interval in seconds; 0 or less: no decay); the stamp becomes now when later.
    void decayTo(long long now, int interval);
    // Adds other's usage, both brought to the later of the two time stamps first.
    void add(const FairShareData& other, int interval);

private:
    string name_;
    int kind_ = USER;
    double cpu_ = 0;
    long long stamp_ = 0;
};

class FairShareHashtable {
public:
    // The table's item on the wire: its name.
    static constexpr KZ_Specification TABLE_NAME = 108001;
    // The buckets asked for (the hash table takes the first prime not below it).
    static constexpr unsigned long REQUESTED_SIZE = 19;

    explicit FairShareHashtable(const char* name = "NewTable");
    ~FairShareHashtable();
    FairShareHashtable(const FairShareHashtable&) = delete;
    FairShareHashtable& operator=(const FairShareHashtable&) = delete;

    const string& name() const { return name_; }
    // The queue file the table is written through to (its holder's member, which may change or be null; a
    // queue that is no FairShareQueue is not used).
    void queue(JobQueue** member) { queue_ = member; }

    // The operations without the lock (the caller holds it, or the table is its own).
    // Adds other's entries into this table (entries of the same key are summed); written through.
    void do_add(FairShareHashtable* other, const char* label);
    // Forgets every entry.
    void do_clear(const char* label);
    // Forgets every entry and empties the queue file.
    void do_clear_db(const char* label);
    // Brings every entry's usage up to now and writes the table through.
    void update_all(long long now, const char* label);
    // Reads the queue file's entries into the table. The number read, -1 without a queue file.
    int readFairShareQueue();
    // Adds one entry (the table takes it; summed into an entry of the same key).
    void addEntry(FairShareData* entry);

    // The locked forms: each takes the table lock for its operation.
    void add(FairShareHashtable* other, const char* label);
    void clear(const char* label);
    void clear_db(const char* label);
    void clear_db_and_add(FairShareHashtable* other, const char* label);

    // The entries: count, and a copy of the one of a key (null when none; the caller owns it).
    int size();
    FairShareData* copyOf(const string& key);
    // The fair-share interval used for the decay (seconds; 0: none).
    static void interval(int seconds);
    static int interval();

    // Wire form (the caller holds the lock or owns the table): the name item (TABLE_NAME and the name as a
    // string Element), then the entry count (int) and each entry as a FairShareData Element. Decoding reads
    // them into this table (the name too).
    int routeTable(KzStream& stream);

    std::mutex& lock() { return lock_; }

private:
    using Table = Hashtable<string, FairShareData*, hashfunction<string>, std::equal_to<string>>;
    void lockFor(const char* op, const char* label);
    void unlockFor(const char* op, const char* label);
    void store(FairShareData& entry);
    FairShareQueue* file() const;

    string name_;
    Table table_{REQUESTED_SIZE};
    std::mutex lock_;
    JobQueue** queue_ = nullptr;
};
