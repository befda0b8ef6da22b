// ListMatchIndex<Entry>: finds, for a received key, the entry that a walk of a UiList from the head would
// find first (the first entry whose object's matches(key) holds), through a hash of the objects' keys
// instead of a walk, so that merging a received list of n elements costs n look-ups rather than n²/2
// comparisons.
//
// The element type says how its keys compare: a static
//     bool Object::indexText(const Element* key, string& text)
// gives the text under which the key is filed. It must give the same text for every pair that matches()
// could pair (a key and the object's own key()), and false for a key that no object of the type matches.
// Entries whose texts hash alike are only candidates: each is confirmed with matches(), in list order. A
// type without indexText is searched by the walk.
//
// One index serves one merge: it is built from the list at the first search (a short list is walked
// instead), the merge tells it of every entry it appends (appended) and of every object it decoded into
// (decoded: a body may change the object's key), and it is dropped at the end of the merge. Nothing else
// may change the list meanwhile.
//
// Like the walk, the index sees nothing past a null entry (it looks like the end of the list to next()),
// skips entries without an object, and finds the first of several entries holding one object.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/model/Context.h"
#include "kzrapi/model/Element.h"
#include "kzrapi/lib/UiList.h"

// The object an entry of a list holds: a ContextList's entries are the objects themselves.
template <class Entry>
struct ListEntryObject {
    static Entry* of(Entry* entry) { return entry; }
};

// An open-addressing table from 64-bit keys to int values, for the index: it only grows, and nothing is
// ever taken out of it.
class ListIndexTable {
public:
    // The value of key, or -1.
    int get(uint64_t key) const {
        if (slots_.empty()) {
            return -1;
        }
        for (size_t i = spread(key) & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.value < 0) {
                return -1;
            }
            if (s.key == key) {
                return s.value;
            }
        }
    }
    // Sets key's value (values are 0 or more).
    void put(uint64_t key, int value) {
        if ((used_ + 1) * 2 > slots_.size()) {
            grow();
        }
        for (size_t i = spread(key) & mask_;; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.value < 0) {
                s = Slot{key, value};
                ++used_;
                return;
            }
            if (s.key == key) {
                s.value = value;
                return;
            }
        }
    }
    void reserve(size_t n) {
        while (slots_.size() < n * 2) {
            grow();
        }
    }

private:
    struct Slot {
        uint64_t key;
        int value;  // -1: empty
    };
    static size_t spread(uint64_t key) {
        key ^= key >> 33;
        key *= 0xff51afd7ed558ccdULL;
        key ^= key >> 33;
        return static_cast<size_t>(key);
    }
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{0, -1});
        mask_ = slots_.size() - 1;
        used_ = 0;
        for (const Slot& s : old) {
            if (s.value >= 0) {
                put(s.key, s.value);
            }
        }
    }

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t used_ = 0;
};

template <class Entry, class Access = ListEntryObject<Entry>>
class ListMatchIndex {
public:
    using Object = std::remove_pointer_t<decltype(Access::of(static_cast<Entry*>(nullptr)))>;

    // Lists shorter than this are walked: filling the index costs more than the walk.
    static inline int indexFrom = 8;

    static constexpr bool indexed = requires(const Element* k, string& t) {
        { Object::indexText(k, t) } -> std::convertible_to<bool>;
    };

    explicit ListMatchIndex(const UiList<Entry>& list) : list_(list) {}
    ListMatchIndex(const ListMatchIndex&) = delete;
    ListMatchIndex& operator=(const ListMatchIndex&) = delete;

    // The first entry from the head whose object matches key, or null.
    Entry* find(Element* key) {
        if constexpr (indexed) {
            if (!built_ && list_.count() >= indexFrom) {
                build();
            }
            if (built_) {
                uint64_t hash = 0;
                if (!hashOf(key, hash)) {
                    return nullptr;
                }
                int chain = chains_.get(hash);
                for (int n = chain < 0 ? -1 : heads_[chain].first; n >= 0; n = nodes_[n].next) {
                    Entry* e = nodes_[n].entry;
                    if (Access::of(e)->matches(key)) {
                        return e;
                    }
                }
                return nullptr;
            }
        }
        return walk(key);
    }

    // The merge appended entry at the tail of the list.
    void appended(Entry* entry) {
        if constexpr (indexed) {
            if (built_ && !stopped_ && entry != nullptr && places_.get(address(entry)) < 0) {
                file(entry);
            }
        }
    }

    // The merge decoded a body into entry's object: file it under its key as it is now.
    void decoded(Entry* entry) {
        if constexpr (indexed) {
            int n = built_ && entry != nullptr ? places_.get(address(entry)) : -1;
            if (n < 0) {
                return;
            }
            Node& node = nodes_[n];
            uint64_t hash = 0;
            bool has = ownHash(entry, hash);
            if (has == node.has_hash && (!has || hash == node.hash)) {
                return;
            }
            if (node.has_hash) {
                unlink(n);
            }
            node.has_hash = has;
            node.hash = hash;
            if (has) {
                linkInOrder(n);
            }
        }
    }

private:
    struct Node {
        Entry* entry;
        uint64_t hash;
        bool has_hash;
        int next;  // the next node of the same hash, later in the list; -1 at the end
    };
    struct Chain {
        int first;
        int last;
    };

    static uint64_t address(Entry* e) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(e)); }

    static bool hashOf(const Element* key, uint64_t& hash) {
        string text;
        if (!Object::indexText(key, text)) {
            return false;
        }
        hash =
            std::hash<std::string_view>{}(std::string_view(text.data(), static_cast<size_t>(text.length())));
        return true;
    }

    // The hash of the object's own key; false when it has none (a key of another kind, or no object).
    static bool ownHash(Entry* entry, uint64_t& hash) {
        Object* o = Access::of(entry);
        if (o == nullptr) {
            return false;
        }
        Element* own = o->key();
        bool has = own != nullptr && hashOf(own, hash);
        if (own != nullptr) {
            kz_discard_received(own);
        }
        return has;
    }

    Entry* walk(Element* key) const {
        UiLink<Entry>* cursor = nullptr;
        for (Entry* e = list_.next(cursor); e != nullptr; e = list_.next(cursor)) {
            Object* o = Access::of(e);
            if (o != nullptr && o->matches(key)) {
                return e;
            }
        }
        return nullptr;
    }

    void build() {
        built_ = true;
        size_t n = static_cast<size_t>(list_.count());
        nodes_.reserve(n + n / 2);
        places_.reserve(n + n / 2);
        chains_.reserve(n + n / 2);
        heads_.reserve(n + n / 2);
        UiLink<Entry>* cursor = nullptr;
        for (Entry* e = list_.next(cursor); e != nullptr; e = list_.next(cursor)) {
            if (places_.get(address(e)) < 0) {
                file(e);
            }
        }
        // next() answers null for a null entry as at the tail: nothing after it can be found, not even what
        // the merge appends.
        stopped_ = cursor != nullptr && cursor->elem == nullptr;
    }

    // A new node for an entry at the tail.
    void file(Entry* entry) {
        int n = static_cast<int>(nodes_.size());
        Node node{entry, 0, false, -1};
        node.has_hash = ownHash(entry, node.hash);
        nodes_.push_back(node);
        places_.put(address(entry), n);
        if (node.has_hash) {
            Chain& c = chainFor(node.hash);
            if (c.last < 0) {
                c.first = n;
            } else {
                nodes_[c.last].next = n;
            }
            c.last = n;
        }
    }

    Chain& chainFor(uint64_t hash) {
        int c = chains_.get(hash);
        if (c < 0) {
            c = static_cast<int>(heads_.size());
            heads_.push_back(Chain{-1, -1});
            chains_.put(hash, c);
        }
        return heads_[c];
    }

    void unlink(int n) {
        Chain& c = heads_[chains_.get(nodes_[n].hash)];
        int previous = -1;
        for (int m = c.first; m >= 0 && m != n; m = nodes_[m].next) {
            previous = m;
        }
        if (previous < 0) {
            c.first = nodes_[n].next;
        } else {
            nodes_[previous].next = nodes_[n].next;
        }
        if (c.last == n) {
            c.last = previous;
        }
        nodes_[n].next = -1;
    }

    // Node numbers follow the list's order, so a chain stays sorted by them.
    void linkInOrder(int n) {
        Chain& c = chainFor(nodes_[n].hash);
        int previous = -1;
        for (int m = c.first; m >= 0 && m < n; m = nodes_[m].next) {
            previous = m;
        }
        nodes_[n].next = previous < 0 ? c.first : nodes_[previous].next;
        if (previous < 0) {
            c.first = n;
        } else {
            nodes_[previous].next = n;
        }
        if (nodes_[n].next < 0) {
            c.last = n;
        }
    }

    const UiList<Entry>& list_;
    bool built_ = false;
    bool stopped_ = false;
    std::vector<Node> nodes_;  // in list order
    std::vector<Chain> heads_;
    ListIndexTable chains_;  // hash -> heads_ index
    ListIndexTable places_;  // entry address -> nodes_ index
};
