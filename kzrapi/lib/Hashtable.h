// Hashtable<K,V,H,E>: a chained hash table (key, value, hash function object, equality function object).
//
// One slot per bucket; a slot stays null until its bucket is needed. A bucket is a doubly linked list of
// nodes, each holding its key by value and its value. The table owns its buckets, its nodes and the keys in
// them; it never frees what a pointer value points to.
//
// Operations: insert adds a key that is not yet in the table (an existing key keeps its value), find gives
// the address of a key's value, remove takes a key out and hands its value back, for_each visits every
// entry. An entry goes into bucket hash(key) % bucket count, at the end of the bucket's list. When an insert
// takes the entry count above the threshold (bucket count * 0.75), the table moves to the next bucket count
// of the prime table and relinks every node into its new bucket (nodes and keys are not copied); at the
// largest prime it stops growing. The position (a bucket and a place in its list) marks the last bucket with
// no place, as construction leaves it; growth puts it back there.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <vector>

#include "kzrapi/base/kzstring.h"

template <class K>
struct hashfunction {
    unsigned long operator()(const K& key) const { return static_cast<unsigned long>(std::hash<K>{}(key)); }
};

// FNV-1a over the text's bytes.
template <>
struct hashfunction<string> {
    unsigned long operator()(const string& key) const {
        unsigned long h = 14695981039346656037ul;
        const char* p = key.data();
        for (int k = 0; k < key.length(); ++k) {
            h ^= static_cast<unsigned char>(p[k]);
            h *= 1099511628211ul;
        }
        return h;
    }
};

template <class K, class V>
struct HashNode {
    K key;
    V value;
};

template <class K, class V>
struct HashBucket {
    std::list<HashNode<K, V>*> nodes;
};

template <class K, class V, class H = hashfunction<K>, class E = std::equal_to<K>>
class Hashtable {
public:
    using Node = HashNode<K, V>;
    using Bucket = HashBucket<K, V>;

    static constexpr unsigned long kPrimes[27] = {
        17ul,        47ul,        113ul,       383ul,       743ul,        1583ul,      3191ul,
        6113ul,      12281ul,     24499ul,     49019ul,     98507ul,      190063ul,    394981ul,
        787333ul,    1574393ul,   3148697ul,   6291431ul,   12382907ul,   26165849ul,  50131667ul,
        101131577ul, 203007929ul, 406572913ul, 811482053ul, 1624299623ul, 3246913403ul};

    // The first prime of the table that is not below the request; the largest for a larger request.
    static unsigned long bucket_count_for(unsigned long requested);

    explicit Hashtable(unsigned long requested = 19);
    Hashtable(const Hashtable&) = delete;
    Hashtable& operator=(const Hashtable&) = delete;
    ~Hashtable();

    // Adds the entry and returns true; false (and the table unchanged) when the key is already present.
    bool insert(const K& key, const V& value);
    // Address of the key's value, null when the key is absent. Valid until the entry is removed.
    V* find(const K& key);
    const V* find(const K& key) const;
    // Takes the key's entry out (its node and key are freed) and stores its value in *removed when given;
    // false when the key is absent.
    bool remove(const K& key, V* removed = nullptr);
    // Calls fn(const K&, V&) for every entry, bucket by bucket.
    template <class F>
    void for_each(F fn);

    unsigned long size() const { return entries_; }
    unsigned long bucket_count() const { return buckets_.size(); }
    unsigned long threshold() const { return threshold_; }
    float max_load_factor() const { return max_load_; }
    // The bucket in a slot, null while the slot has none.
    const Bucket* bucket(unsigned long slot) const { return buckets_[slot]; }
    // The bucket of the position, and whether the position has a place in that bucket's list.
    const Bucket* position_bucket() const { return pos_bucket_; }
    bool position_in_list() const { return pos_bucket_ != nullptr && pos_node_ != pos_bucket_->nodes.end(); }

private:
    unsigned long slot_of(const K& key) const { return hash_(key) % buckets_.size(); }
    Bucket* bucket_at(unsigned long slot);
    void reset_position();
    void grow();

    std::vector<Bucket*> buckets_;
    unsigned long entries_ = 0;
    float max_load_ = 0.75f;
    unsigned long threshold_ = 0;
    H hash_;
    E equal_;
    Bucket* pos_bucket_ = nullptr;
    typename std::list<Node*>::iterator pos_node_{};
};

template <class K, class V, class H, class E>
unsigned long Hashtable<K, V, H, E>::bucket_count_for(unsigned long requested) {
    const unsigned long* end = std::end(kPrimes);
    const unsigned long* p = std::lower_bound(std::begin(kPrimes), end, requested);
    return p == end ? *(end - 1) : *p;
}

template <class K, class V, class H, class E>
Hashtable<K, V, H, E>::Hashtable(unsigned long requested) : buckets_(bucket_count_for(requested), nullptr) {
    threshold_ = static_cast<unsigned long>(static_cast<float>(buckets_.size()) * max_load_);
    reset_position();
}

template <class K, class V, class H, class E>
Hashtable<K, V, H, E>::~Hashtable() {
    for (Bucket* b : buckets_) {
        if (b != nullptr) {
            for (Node* n : b->nodes) {
                delete n;
            }
            b->nodes.clear();
        }
    }
    entries_ = 0;
    for (Bucket*& b : buckets_) {
        if (b != nullptr) {
            delete b;
            b = nullptr;
        }
    }
}

template <class K, class V, class H, class E>
typename Hashtable<K, V, H, E>::Bucket* Hashtable<K, V, H, E>::bucket_at(unsigned long slot) {
    if (buckets_[slot] == nullptr) {
        buckets_[slot] = new Bucket;
    }
    return buckets_[slot];
}

template <class K, class V, class H, class E>
void Hashtable<K, V, H, E>::reset_position() {
    pos_bucket_ = bucket_at(buckets_.size() - 1);
    pos_node_ = pos_bucket_->nodes.end();
}

template <class K, class V, class H, class E>
bool Hashtable<K, V, H, E>::insert(const K& key, const V& value) {
    if (find(key) != nullptr) {
        return false;
    }
    bucket_at(slot_of(key))->nodes.push_back(new Node{key, value});
    ++entries_;
    if (entries_ > threshold_) {
        grow();
    }
    return true;
}

template <class K, class V, class H, class E>
V* Hashtable<K, V, H, E>::find(const K& key) {
    Bucket* b = buckets_[slot_of(key)];
    if (b == nullptr) {
        return nullptr;
    }
    for (Node* n : b->nodes) {
        if (equal_(n->key, key)) {
            return &n->value;
        }
    }
    return nullptr;
}

template <class K, class V, class H, class E>
const V* Hashtable<K, V, H, E>::find(const K& key) const {
    return const_cast<Hashtable*>(this)->find(key);
}

template <class K, class V, class H, class E>
bool Hashtable<K, V, H, E>::remove(const K& key, V* removed) {
    Bucket* b = buckets_[slot_of(key)];
    if (b == nullptr) {
        return false;
    }
    for (auto it = b->nodes.begin(); it != b->nodes.end(); ++it) {
        Node* n = *it;
        if (equal_(n->key, key)) {
            if (b == pos_bucket_ && it == pos_node_) {
                pos_node_ = b->nodes.end();
            }
            if (removed != nullptr) {
                *removed = n->value;
            }
            b->nodes.erase(it);
            delete n;
            --entries_;
            return true;
        }
    }
    return false;
}

template <class K, class V, class H, class E>
template <class F>
void Hashtable<K, V, H, E>::for_each(F fn) {
    for (Bucket* b : buckets_) {
        if (b != nullptr) {
            for (Node* n : b->nodes) {
                fn(static_cast<const K&>(n->key), n->value);
            }
        }
    }
}

template <class K, class V, class H, class E>
void Hashtable<K, V, H, E>::grow() {
    unsigned long target = bucket_count_for(buckets_.size() + 1);
    if (target <= buckets_.size()) {
        return;
    }
    std::vector<Bucket*> old(target, nullptr);
    old.swap(buckets_);
    threshold_ = static_cast<unsigned long>(static_cast<float>(buckets_.size()) * max_load_);
    for (Bucket* b : old) {
        if (b != nullptr) {
            for (Node* n : b->nodes) {
                bucket_at(slot_of(n->key))->nodes.push_back(n);
            }
            delete b;
        }
    }
    reset_position();
}
