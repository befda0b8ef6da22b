/*
 * Keeps decaying CPU usage per user or group in memory and writes additions and decay through to a
 * queue file when one is attached. Entries from another table, from a stream or from a direct
 * caller all pass through addEntry, which merges them by key and hands the result to store.
 * Reading the queue file goes around that path, because its records replace those in memory. The
 * table owns its entries. The named lock is taken by add, clear, clear_db, clear_db_and_add, size
 * and copyOf; the other operations rely on the caller for it.
 */
#include "kzrapi/file/FairShareHashtable.h"

#include <atomic>
#include <cmath>
#include <vector>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/file/FairShareQueue.h"
#include "kzrapi/model/JobRoute.h"
#include "kzrapi/stream/KzStream.h"

namespace {

constexpr KZ_Specification kName = 108101;
constexpr KZ_Specification kKind = 108102;
constexpr KZ_Specification kCpu = 108103;
constexpr KZ_Specification kStamp = 108104;

// One value for all tables of the process, atomic because it is read and set without a table's
// lock. At 0 decayTo leaves the usage as it is.
std::atomic<int> decay_interval{0};

}  // namespace

// ---- FairShareData

int FairShareData::encode(KzStream& stream) {
    static const KZ_Specification specs[] = {kName, kKind, kCpu, kStamp};
    return route_variables(*this, stream, specs, 4, "virtual int FairShareData::encode(KzStream&)");
}

Element* FairShareData::fetch(KZ_Specification specification) {
    switch (specification) {
        case kName:
            return Element::allocate_string(name_);
        case kKind:
            return Element::allocate_int(kind_);
        case kCpu:
            return Element::allocate_float(cpu_);
        case kStamp:
            return Element::allocate_int64(stamp_);
        default:
            return nullptr;
    }
}

int FairShareData::do_insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case kName:
            return element_string(value, name_);
        case kKind:
            return element_int(value, kind_);
        case kCpu:
            return value != nullptr && value->to_float(cpu_);
        case kStamp:
            return element_int64(value, stamp_);
        default:
            // An unknown specification counts as success and leaves the entry unchanged.
            return 1;
    }
}

string FairShareData::keyOf(const string& name, int kind) {
    // A kind other than GROUP gets the USER prefix. The prefix keeps a user and a group of the
    // same name apart in the table and in the file.
    return string(kind == GROUP ? "GROUP:" : "USER:") + name;
}

string FairShareData::key() const {
    return keyOf(name_, kind_);
}

// The decay is continuous, not in whole steps: with interval 3600, a usage of 100 stamped 1000
// becomes 100 * 2^-2 = 25 at 8200, and half an interval would give about 70.7. A time at or before
// the stamp changes nothing, so usage never grows back.
void FairShareData::decayTo(long long now, int interval) {
    if (now <= stamp_) {
        return;
    }
    // A stamp of 0 means no time is known to decay from, so the usage is kept and only the stamp
    // moves.
    if (interval > 0 && stamp_ > 0) {
        cpu_ *= std::exp2(-static_cast<double>(now - stamp_) / interval);
    }
    stamp_ = now;
}

void FairShareData::add(const FairShareData& other, int interval) {
    // Works on a copy, since decaying would change other. With interval 100, 80 at stamp 100 plus
    // 10 at stamp 200 gives 40 + 10 = 50 at stamp 200.
    FairShareData o(other.name_, other.kind_, other.cpu_, other.stamp_);
    const long long at = stamp_ > o.stamp_ ? stamp_ : o.stamp_;
    decayTo(at, interval);
    o.decayTo(at, interval);
    cpu_ += o.cpu_;
    stamp_ = at;
}

// ---- FairShareHashtable

FairShareHashtable::FairShareHashtable(const char* name) : name_(name != nullptr ? name : "NewTable") {
    // Entries decoded from the file or a stream must be made as FairShareData, or the casts in
    // readFairShareQueue and routeTable reject them.
    ContextFactory::add_context_allocator(KZ_FAIRSHARE_DATA,
                                          []() -> Context* { return new FairShareData(); });
    dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareHashtable %s has been created.\n", name_.data());
}

FairShareHashtable::~FairShareHashtable() {
    // Frees the entries only; the queue file keeps its records for a later read.
    do_clear(nullptr);
}

void FairShareHashtable::interval(int seconds) {
    decay_interval.store(seconds);
}

int FairShareHashtable::interval() {
    return decay_interval.load();
}

FairShareQueue* FairShareHashtable::file() const {
    // The holder's pointer is read afresh on each call, so a queue opened, replaced or set to null
    // later takes effect at once.
    return queue_ != nullptr ? dynamic_cast<FairShareQueue*>(*queue_) : nullptr;
}

void FairShareHashtable::store(FairShareData& entry) {
    // A failed write is only logged, and the entry in memory stays as it is.
    if (FairShareQueue* q = file(); q != nullptr && q->store(entry.key(), entry) < 0) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: Cannot store %s of %s in the fair share queue.\n",
                 entry.key().data(), name_.data());
    }
}

// The entry belongs to the table from here on and may already be deleted on return, so the caller
// must not use it again. The merged total is what gets stored, because a store replaces the record
// of that key.
void FairShareHashtable::addEntry(FairShareData* entry) {
    const string key = entry->key();
    if (FairShareData** have = table_.find(key)) {
        (*have)->add(*entry, interval());
        delete entry;
        store(**have);
        return;
    }
    table_.insert(key, entry);
    store(*entry);
}

void FairShareHashtable::do_add(FairShareHashtable* other, const char* label) {
    if (other == nullptr || other == this) {
        return;
    }
    // Copies are needed because addEntry takes ownership while other keeps its own entries.
    std::vector<FairShareData*> copies;
    other->table_.for_each([&copies](const string&, FairShareData*& d) {
        copies.push_back(new FairShareData(d->name(), d->kind(), d->cpu(), d->stamp()));
    });
    for (FairShareData* c : copies) {
        addEntry(c);
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Added %d entries of %s to %s.\n",
             label != nullptr ? label : "do_add", static_cast<int>(copies.size()), other->name_.data(),
             name_.data());
}

void FairShareHashtable::do_clear(const char*) {
    // The keys are collected first so that the table is not changed while for_each walks it.
    std::vector<string> keys;
    table_.for_each([&keys](const string& k, FairShareData*& d) {
        keys.push_back(k);
        delete d;
        d = nullptr;
    });
    for (const string& k : keys) {
        table_.remove(k);
    }
}

void FairShareHashtable::do_clear_db(const char* label) {
    do_clear(label);
    if (FairShareQueue* q = file(); q != nullptr && q->clear() < 0) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Cannot empty the fair share queue of %s.\n",
                 label != nullptr ? label : "do_clear_db", name_.data());
    }
}

void FairShareHashtable::update_all(long long now, const char*) {
    // Read once, so that all entries decay by the same interval even if it is set meanwhile.
    const int seconds = interval();
    std::vector<FairShareData*> all;
    table_.for_each([&](const string&, FairShareData*& d) {
        d->decayTo(now, seconds);
        all.push_back(d);
    });
    for (FairShareData* d : all) {
        store(*d);
    }
}

// Neither locks nor writes back. Entries in memory whose key is not in the file stay.
int FairShareHashtable::readFairShareQueue() {
    FairShareQueue* q = file();
    if (q == nullptr) {
        return -1;
    }
    int n = 0;
    for (Context* c : q->scan_all()) {
        auto* d = dynamic_cast<FairShareData*>(c);
        if (d == nullptr) {
            delete c;
            continue;
        }
        const string key = d->key();
        if (FairShareData** have = table_.find(key)) {
            // The file's record replaces the entry instead of being summed: it holds the
            // written-through total, and adding it would count the usage twice.
            delete *have;
            *have = d;
        } else {
            table_.insert(key, d);
        }
        ++n;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %d entries of %s read from the fair share queue.\n", n, name_.data());
    return n;
}

void FairShareHashtable::lockFor(const char* op, const char* label) {
    // Without a label the log names the operation's signature. The logged values are constants,
    // not the state of the mutex.
    const char* who = label != nullptr ? label : op;
    dprintfx(D_LOCKING, "FAIRSHARE: %s: Attempting to lock FairShareHashtable %s for write, value = %d\n",
             who, name_.data(), 1);
    lock_.lock();
    dprintfx(D_LOCKING, "FAIRSHARE: %s: Got FairShareHashtable write lock, value = %d\n", who, 0);
}

void FairShareHashtable::unlockFor(const char* op, const char* label) {
    const char* who = label != nullptr ? label : op;
    dprintfx(D_LOCKING, "FAIRSHARE: %s: Releasing lock on FairShareHashtable %s , value = %d\n", who,
             name_.data(), 0);
    lock_.unlock();
}

void FairShareHashtable::add(FairShareHashtable* other, const char* label) {
    lockFor("void FairShareHashtable::add(FairShareHashtable*, const char*)", label);
    do_add(other, label);
    unlockFor("void FairShareHashtable::add(FairShareHashtable*, const char*)", label);
}

void FairShareHashtable::clear(const char* label) {
    lockFor("void FairShareHashtable::clear(const char*)", label);
    do_clear(label);
    unlockFor("void FairShareHashtable::clear(const char*)", label);
}

void FairShareHashtable::clear_db(const char* label) {
    lockFor("void FairShareHashtable::clear_db(const char*)", label);
    do_clear_db(label);
    unlockFor("void FairShareHashtable::clear_db(const char*)", label);
}

// Both steps run under one hold of the lock, so no other locked call sees the table empty in
// between. They use the do_ forms because the mutex is not recursive and calling clear_db here
// would block.
void FairShareHashtable::clear_db_and_add(FairShareHashtable* other, const char* label) {
    lockFor("void FairShareHashtable::clear_db_and_add(FairShareHashtable*, const char*)", label);
    do_clear_db(label);
    do_add(other, label);
    unlockFor("void FairShareHashtable::clear_db_and_add(FairShareHashtable*, const char*)", label);
}

int FairShareHashtable::size() {
    std::lock_guard<std::mutex> g(lock_);
    return static_cast<int>(table_.size());
}

FairShareData* FairShareHashtable::copyOf(const string& key) {
    std::lock_guard<std::mutex> g(lock_);
    FairShareData** d = table_.find(key);
    // A copy stays valid after the lock is released, when the table may delete its own entry.
    return d == nullptr ? nullptr : new FairShareData((*d)->name(), (*d)->kind(), (*d)->cpu(), (*d)->stamp());
}

int FairShareHashtable::routeTable(KzStream& stream) {
    static const char* fn = "int FairShareHashtable::routeTable(KzStream&)";
    if (stream.encoding()) {
        int tag = TABLE_NAME;
        Element* name = Element::allocate_string(name_);
        int ok = stream.route(tag) && name->route(stream);
        name->deallocate();
        if (!ok) {
            dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
                     "table_name", static_cast<long>(TABLE_NAME), fn);
            return 0;
        }
        dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", dprintf_command(), "table_name",
                 static_cast<long>(TABLE_NAME), fn);
        std::vector<FairShareData*> all;
        table_.for_each([&all](const string&, FairShareData*& d) { all.push_back(d); });
        // Counted from the collected list, so the count sent matches the entries that follow.
        int count = static_cast<int>(all.size());
        if (!stream.route(count)) {
            return 0;
        }
        for (FairShareData* d : all) {
            Element* e = d;
            if (!stream.route(e)) {
                return 0;
            }
        }
        return 1;
    }
    int tag = 0;
    Element* name = nullptr;
    if (!stream.route(tag) || tag != TABLE_NAME || !Element::route_decode(stream, name) || name == nullptr) {
        // A name can have been decoded even though the condition failed, and is then released
        // here.
        if (name != nullptr) {
            kz_discard_received(name);
        }
        dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(), "table_name",
                 static_cast<long>(TABLE_NAME), fn);
        return 0;
    }
    name->to_string(name_);
    kz_discard_received(name);
    dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", dprintf_command(), "table_name",
             static_cast<long>(TABLE_NAME), fn);
    int count = 0;
    // A count of 0 is valid and gives success without entries; a negative one is refused.
    if (!stream.route(count) || count < 0) {
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        Element* e = nullptr;
        if (!Element::route_decode(stream, e) || e == nullptr) {
            return 0;
        }
        auto* d = dynamic_cast<FairShareData*>(e);
        if (d == nullptr) {
            kz_discard_received(e);
            return 0;
        }
        // Decoding adds to what the table holds: an entry with a known key is summed, and each one
        // is written through if a queue is attached.
        addEntry(d);
    }
    return 1;
}
