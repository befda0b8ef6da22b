// BTreeManager<Element, Key>: an ordered index of reference-counted elements (get_ref/rel_ref) over the
// framework's BTree, with the read/write lock that guards it.
//
// The index holds one reference on every element in it (taken when the element goes in, released when it
// is taken out or the index is destroyed); a lookup answers the element with one more reference, which the
// caller releases. At most one element per key. Keys are passed by pointer, as the index's comparison
// (int compare(const void* element, const void* key)) reads them.
//
// enqueue, dequeue and find take the lock themselves for the length of the call (find shared, the others
// exclusive). The do_ forms take no lock: the caller holds it, shared for do_find and do_walk, exclusive for
// do_enqueue and do_dequeue. Every call uses a search path of its own, so lookups and walks under the shared
// lock may run at once. lock_name names the lock in the traces and is its lock class.
#pragma once

#include "kzrapi/base/BTree.h"
#include "kzrapi/thread/Semaphore.h"

template <class Element, class Key>
class BTreeManager {
public:
    BTreeManager(BTree::Compare compare, const char* lock_name)
        : lock_(LockClass::named(lock_name)), tree_(compare), lock_name_(lock_name) {}
    ~BTreeManager() {
        BT_Path at(&tree_);
        for (;;) {
            BT_Path::PathVector path;
            auto* e = static_cast<Element*>(at.locate_first(path));
            if (e == nullptr || !at.delete_element(path)) {
                break;
            }
            e->rel_ref(lock_name_);
        }
    }
    BTreeManager(const BTreeManager&) = delete;
    BTreeManager& operator=(const BTreeManager&) = delete;

    Semaphore& lock() { return lock_; }
    const char* lockName() const { return lock_name_; }
    // The lock taken here and released by the caller's unlock, for a hold that spans calls.
    void writeLock(const char* fn) KZ_NO_THREAD_SAFETY_ANALYSIS { lock_.lock_write(fn, lock_name_); }
    void readLock(const char* fn) KZ_NO_THREAD_SAFETY_ANALYSIS { lock_.lock_read(fn, lock_name_); }
    void unlock(const char* fn) KZ_NO_THREAD_SAFETY_ANALYSIS { lock_.release(fn, lock_name_); }

    // Puts the element in: 1, or 0 (nothing changed, no reference taken) when an element of that key is in.
    int enqueue(Element* element, const Key* key, const char* fn) {
        NamedWriteLock held(lock_, fn, lock_name_);
        return do_enqueue(element, key);
    }
    int do_enqueue(Element* element, const Key* key) {
        BT_Path at(&tree_);
        BT_Path::PathVector path;
        if (at.locate_value(path, key) != nullptr || !at.insert_element(path, element)) {
            return 0;
        }
        element->get_ref(lock_name_);
        return 1;
    }

    // Takes the element of that key out and releases the index's reference: 1, or 0 when absent.
    int dequeue(const Key* key, const char* fn) {
        NamedWriteLock held(lock_, fn, lock_name_);
        return do_dequeue(key);
    }
    int do_dequeue(const Key* key) {
        BT_Path at(&tree_);
        BT_Path::PathVector path;
        auto* e = static_cast<Element*>(at.locate_value(path, key));
        if (e == nullptr || !at.delete_element(path)) {
            return 0;
        }
        e->rel_ref(lock_name_);
        return 1;
    }

    // The element of that key with a reference for the caller, or null.
    Element* find(const Key* key, const char* fn) {
        NamedReadLock held(lock_, fn, lock_name_);
        return do_find(key);
    }
    Element* do_find(const Key* key) {
        BT_Path at(&tree_);
        BT_Path::PathVector path;
        auto* e = static_cast<Element*>(at.locate_value(path, key));
        if (e != nullptr) {
            e->get_ref(lock_name_);
        }
        return e;
    }

    // Calls fn(Element&) on every element in key order; the caller holds the lock.
    template <class Fn>
    void do_walk(Fn&& fn) {
        BT_Path at(&tree_);
        BT_Path::PathVector path;
        for (void* e = at.locate_first(path); e != nullptr; e = at.locate_next(path)) {
            fn(*static_cast<Element*>(e));
        }
    }

    int count() const { return tree_.count(); }

private:
    Semaphore lock_;
    BTree tree_;
    const char* lock_name_;
};
