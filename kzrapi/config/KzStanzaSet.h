// KzStanzaSet: the stanzas of one configuration, one ordered tree per stanza kind.
//
// The process's configuration is one set held by KzConfig; readers and the parser build new sets aside
// and KzConfig installs a complete one in a single step, so a configuration is never half loaded. Each
// tree has a named read/write lock (for the process's set: held shared by walkers, exclusive while a new
// configuration is installed). The set holds one reference on every stanza of its trees.
#pragma once

#include <vector>

#include "kzrapi/base/BTree.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/thread/Semaphore.h"

struct KzStanzaTree {
    KzStanzaTree(int kind, const char* lock_name, BTree::Compare compare);
    KzStanzaTree(const KzStanzaTree&) = delete;
    KzStanzaTree& operator=(const KzStanzaTree&) = delete;

    const int kind;
    // The name of the lock in the lock traces ("KzClass", "KzUser" ...).
    const char* const lock_name;
    BTree tree;
    BT_Path path;
    Semaphore lock;
};

class KzStanzaSet {
public:
    // The kinds that have a tree, in the order they are written and installed.
    static constexpr int kKinds[] = {KZ_CLUSTER_STANZA, KZ_CLASS_STANZA,         KZ_USER_STANZA,
                                     KZ_GROUP_STANZA,   KZ_MACHINE_GROUP_STANZA, KZ_MULTICLUSTER_STANZA,
                                     KZ_MACHINE_STANZA, KZ_ADAPTER_STANZA,       KZ_REGION_STANZA};
    static constexpr int kKindCount = sizeof kKinds / sizeof kKinds[0];

    KzStanzaSet();
    ~KzStanzaSet();
    KzStanzaSet(const KzStanzaSet&) = delete;
    KzStanzaSet& operator=(const KzStanzaSet&) = delete;

    // The tree of a kind, null for a kind without one.
    KzStanzaTree* tree(int kind);
    const KzStanzaTree* tree(int kind) const;

    // The stanza of that name and kind, without a reference, or null. Machines match without regard to
    // case, by their short name (before the first '.') when the long one is unknown, and by their aliases.
    KzStanza* find(const char* name, int kind) const;
    // Adds a stanza (taking a reference): 1, or 0 when its tree already holds that name or its kind has
    // no tree.
    int add(KzStanza* stanza);
    int count(int kind) const;
    // Calls fn for each stanza of a kind in name order (no lock taken).
    template <class F>
    void for_each(int kind, F fn) const;

    // The cluster stanza: the one cluster stanza not named "default" (null when there is none).
    KzStanza* cluster() const;

    // Puts the nested stanzas of the cluster (machines, regions) and of the machines (adapters) into
    // their trees, and makes the cluster the fallback of the machines and machine groups. 1, or 0 when a
    // nested stanza's name is taken.
    int index_nested();

    // Moves every stanza of other into this set (each tree under its lock, exclusive), leaving other
    // empty; the stanzas this set held are appended to retired, each still with the set's reference.
    void take_from(KzStanzaSet& other, std::vector<KzStanza*>& retired);
    // Releases every stanza.
    void clear();

private:
    KzStanzaTree* trees_[kKindCount];
};

template <class F>
void KzStanzaSet::for_each(int kind, F fn) const {
    const KzStanzaTree* t = tree(kind);
    if (t == nullptr) {
        return;
    }
    BT_Path cursor(const_cast<BTree*>(&t->tree));
    BT_Path::PathVector path;
    for (void* e = cursor.locate_first(path); e != nullptr; e = cursor.locate_next(path)) {
        fn(static_cast<KzStanza*>(e));
    }
}
