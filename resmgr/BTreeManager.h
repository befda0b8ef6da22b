// BTreeManager<T, K>: an index of reference-counted objects by a key, the resource manager's job tree and
// step tree. The tree holds one reference on each object in it. Its lock (a read/write lock) is taken for
// writing by enqueue, dequeue and find for the length of the call; callers that already hold it (writing)
// use the do_ forms, and readers walk under readLock with a search path of their own.
#pragma once

#include "kzrapi/base/BTree.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/thread/Semaphore.h"

template <class T, class K>
class BTreeManager {
public:
    using Compare = int (*)(const void* object, const void* key);

    BTreeManager(Compare compare, const char* lock_name)
        : tree_(64, 32, 32, compare), lock_(LockClass::named(lock_name)), lock_name_(lock_name) {}
    ~BTreeManager() {
        BT_Path walk(&tree_);
        BT_Path::PathVector path;
        while (T* o = static_cast<T*>(walk.locate_first(path))) {
            walk.delete_element(path);
            o->rel_ref(lock_name_);
        }
    }
    BTreeManager(const BTreeManager&) = delete;
    BTreeManager& operator=(const BTreeManager&) = delete;

    // The tree lock, taken here and released by the caller's unlock.
    void writeLock(const char* fn) KZ_NO_THREAD_SAFETY_ANALYSIS { lock_.lock_write(fn, lock_name_); }
    void readLock(const char* fn) KZ_NO_THREAD_SAFETY_ANALYSIS { lock_.lock_read(fn, lock_name_); }
    void unlock(const char* fn) KZ_NO_THREAD_SAFETY_ANALYSIS { lock_.release(fn, lock_name_); }

    // 1 inserted (the tree takes a reference), 0 when the key is present (the tree unchanged).
    int do_enqueue(T* object, const K& key) {
        BT_Path at(&tree_);
        BT_Path::PathVector path;
        if (at.locate_value(path, &key) != nullptr) {
            return 0;
        }
        object->get_ref(lock_name_);
        at.insert_element(path, object);
        return 1;
    }
    // 1 removed (its reference released), 0 when absent.
    int do_dequeue(const K& key) {
        BT_Path at(&tree_);
        BT_Path::PathVector path;
        T* o = static_cast<T*>(at.locate_value(path, &key));
        if (o == nullptr) {
            return 0;
        }
        at.delete_element(path);
        o->rel_ref(lock_name_);
        return 1;
    }
    // The object with a new reference for the caller, or null.
    T* do_find(const K& key) {
        BT_Path at(&tree_);
        BT_Path::PathVector path;
        T* o = static_cast<T*>(at.locate_value(path, &key));
        if (o != nullptr) {
            o->get_ref(lock_name_);
        }
        return o;
    }

    int enqueue(T* object, const K& key) {
        NamedWriteLock l(lock_, __PRETTY_FUNCTION__, lock_name_);
        return do_enqueue(object, key);
    }
    int dequeue(const K& key) {
        NamedWriteLock l(lock_, __PRETTY_FUNCTION__, lock_name_);
        return do_dequeue(key);
    }
    T* find(const K& key) {
        NamedWriteLock l(lock_, __PRETTY_FUNCTION__, lock_name_);
        return do_find(key);
    }

    // Calls fn for every object in key order; the caller holds the lock (read or write).
    template <class F>
    void forEach(F fn) {
        BT_Path walk(&tree_);
        BT_Path::PathVector path;
        for (void* e = walk.locate_first(path); e != nullptr; e = walk.locate_next(path)) {
            fn(static_cast<T*>(e));
        }
    }
    int count() const { return tree_.count(); }
    Semaphore& lockRef() { return lock_; }
    const char* lockName() const { return lock_name_; }

private:
    BTree tree_;
    Semaphore lock_;
    const char* lock_name_;
};
