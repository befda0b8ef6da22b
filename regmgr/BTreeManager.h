// BTreeManager<Element, Key>: an ordered index of reference-counted elements over the framework's BTree,
// with the index lock that guards it.
//
// The index holds one reference on every element in it (taken by enqueue or do_enqueue, released when the
// element is taken out); a lookup answers the element with one more reference, which the caller releases.
// At most one element per key. find takes the lock itself; do_find, do_enqueue and do_dequeue take no lock
// and are called with it held (do_find shared or exclusive, the others exclusive). Each lookup and walk
// uses a search path of its own, so lookups under the shared lock may run at once.
#pragma once

#include <functional>

#include "kzrapi/base/BTree.h"
#include "kzrapi/thread/Semaphore.h"

template <class Element, class Key>
class BTreeManager {
public:
    // lock_name names the index's lock in the traces and is its lock class.
    BTreeManager(BTree::Compare compare, const char* lock_name)
        : lock_(LockClass::named(lock_name)), tree_(compare), cursor_(&tree_), lock_name_(lock_name) {}
    ~BTreeManager() {
        for (;;) {
            BT_Path::PathVector path;
            auto* e = static_cast<Element*>(cursor_.locate_first(path));
            if (e == nullptr) {
                break;
            }
            cursor_.delete_element(path);
            e->rel_ref(nullptr);
        }
    }
    BTreeManager(const BTreeManager&) = delete;
    BTreeManager& operator=(const BTreeManager&) = delete;

    Semaphore& lock() { return lock_; }
    const char* lockName() const { return lock_name_; }

    // Puts the element in under the lock taken for writing: 1, or 0 (nothing changed) when an element of
    // that key is there already.
    int enqueue(Element* element, const Key* key, const char* fn) {
        NamedWriteLock held(lock_, fn, lock_name_);
        return do_enqueue(element, key);
    }
    int do_enqueue(Element* element, const Key* key) {
        BT_Path::PathVector path;
        if (cursor_.locate_value(path, key) != nullptr) {
            return 0;
        }
        if (!cursor_.insert_element(path, element)) {
            return 0;
        }
        element->get_ref(nullptr);
        return 1;
    }
    // The element of that key with a reference for the caller, or null; find under the lock taken shared.
    Element* find(const Key* key, const char* fn) {
        NamedReadLock held(lock_, fn, lock_name_);
        return do_find(key);
    }
    Element* do_find(const Key* key) {
        BT_Path::PathVector path;
        auto* e = static_cast<Element*>(cursor_.locate_value(path, key));
        if (e != nullptr) {
            e->get_ref(nullptr);
        }
        return e;
    }
    // Takes the element of that key out and releases the index's reference: 1, or 0 when absent.
    int do_dequeue(const Key* key) {
        BT_Path::PathVector path;
        auto* e = static_cast<Element*>(cursor_.locate_value(path, key));
        if (e == nullptr || !cursor_.delete_element(path)) {
            return 0;
        }
        e->rel_ref(nullptr);
        return 1;
    }
    // Calls fn on every element in key order; the caller holds the lock.
    void do_walk(const std::function<void(Element&)>& fn) {
        BT_Path::PathVector path;
        for (void* e = cursor_.locate_first(path); e != nullptr; e = cursor_.locate_next(path)) {
            fn(*static_cast<Element*>(e));
        }
    }
    int count() const { return tree_.count(); }

private:
    Semaphore lock_;
    BTree tree_;
    BT_Path cursor_;
    const char* lock_name_;
};
