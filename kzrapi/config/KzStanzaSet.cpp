/*
 * Keeps the stanzas of a configuration in one name-ordered tree per kind and moves them between
 * sets by reference. A set is filled with add, then index_nested enters the cluster's nested
 * stanzas in their own trees and links the fallbacks, and take_from moves the result into another
 * set. Only take_from takes the tree locks; callers of the other methods must see to it themselves
 * that no tree changes under them.
 */
#include "kzrapi/config/KzStanzaSet.h"

#include <strings.h>

namespace {

int compare_name(const void* element, const void* key) {
    return strcmpx(static_cast<const KzStanza*>(element)->name().data(), static_cast<const char*>(key));
}

// Host names are compared without regard to case.
int compare_host(const void* element, const void* key) {
    return strcasecmp(static_cast<const KzStanza*>(element)->name().data(), static_cast<const char*>(key));
}

const char* lock_name_of(int kind) {
    switch (kind) {
        case KZ_CLUSTER_STANZA:
            return "KzCluster";
        case KZ_CLASS_STANZA:
            return "KzClass";
        case KZ_USER_STANZA:
            return "KzUser";
        case KZ_GROUP_STANZA:
            return "KzGroup";
        case KZ_MACHINE_GROUP_STANZA:
            return "KzMachineGroupSync";
        case KZ_MULTICLUSTER_STANZA:
            return "KzMCluster";
        case KZ_MACHINE_STANZA:
            return "KzMachineStanza";
        case KZ_ADAPTER_STANZA:
            return "KzAdapterStanza";
        case KZ_REGION_STANZA:
            return "KzRegion";
        default:
            return "KzStanza";
    }
}

// "node7.lab" gives "node7"; a name without a dot comes back whole.
string short_name(const char* host) {
    string h(host);
    int dot = h.find('.');
    return dot < 0 ? h : h.substr(0, dot);
}

// The cursor and path are local to the call, so lookups running side by side share no position.
void* lookup(BTree& tree, const char* key) {
    BT_Path cursor(&tree);
    BT_Path::PathVector path;
    return cursor.locate_value(path, key);
}

}  // namespace

KzStanzaTree::KzStanzaTree(int k, const char* name, BTree::Compare compare)
    : kind(k), lock_name(name), tree(64, 32, 32, compare), path(&tree), lock(1, 0, 0) {}

KzStanzaSet::KzStanzaSet() {
    // trees_[i] belongs to kKinds[i]; tree() and take_from rely on the two arrays running in step.
    for (int i = 0; i < kKindCount; ++i) {
        int kind = kKinds[i];
        trees_[i] = new KzStanzaTree(kind, lock_name_of(kind),
                                     kind == KZ_MACHINE_STANZA ? compare_host : compare_name);
    }
}

KzStanzaSet::~KzStanzaSet() {
    clear();
    for (KzStanzaTree* t : trees_) {
        delete t;
    }
}

KzStanzaTree* KzStanzaSet::tree(int kind) {
    for (int i = 0; i < kKindCount; ++i) {
        if (kKinds[i] == kind) {
            return trees_[i];
        }
    }
    return nullptr;
}

const KzStanzaTree* KzStanzaSet::tree(int kind) const {
    return const_cast<KzStanzaSet*>(this)->tree(kind);
}

// Tries the name as given, then, for machines, its short form, and last a walk over all machines.
// With "node7" in the tree, "node7.lab" is found by the second lookup; with "node7.lab" in the
// tree, "node7" needs the walk.
KzStanza* KzStanzaSet::find(const char* name, int kind) const {
    const KzStanzaTree* t = tree(kind);
    if (t == nullptr || name == nullptr) {
        return nullptr;
    }
    BTree& bt = const_cast<BTree&>(t->tree);
    KzStanza* s = static_cast<KzStanza*>(lookup(bt, name));
    if (s != nullptr || kind != KZ_MACHINE_STANZA) {
        return s;
    }
    string wanted = short_name(name);
    s = static_cast<KzStanza*>(lookup(bt, wanted.data()));
    if (s != nullptr) {
        return s;
    }
    // A short name known by its long name, or an alias.
    KzStanza* found = nullptr;
    // for_each cannot be stopped early, so the test of found makes the first match in name order
    // win. An alias of an earlier machine therefore beats the short name of a later one.
    for_each(kind, [&](KzStanza* m) {
        if (found != nullptr) {
            return;
        }
        if (strcasecmp(short_name(m->name().data()).data(), wanted.data()) == 0) {
            found = m;
            return;
        }
        Vector<string> aliases(0, 5);
        m->get_list(KW_ALIAS, aliases);
        for (int i = 0; i < aliases.size(); ++i) {
            if (strcasecmp(aliases[i].data(), name) == 0 ||
                strcasecmp(aliases[i].data(), wanted.data()) == 0) {
                found = m;
                return;
            }
        }
    });
    return found;
}

int KzStanzaSet::add(KzStanza* stanza) {
    KzStanzaTree* t = tree(stanza->kind());
    if (t == nullptr) {
        return 0;
    }
    BT_Path cursor(&t->tree);
    BT_Path::PathVector path;
    // A failed search leaves path at the place where the name belongs, which insert_element then
    // uses.
    if (cursor.locate_value(path, stanza->name().data()) != nullptr) {
        return 0;
    }
    if (!cursor.insert_element(path, stanza)) {
        return 0;
    }
    // Taken after the insertion has succeeded, so a refused stanza keeps the caller's count
    // unchanged.
    stanza->get_ref("int KzStanzaSet::add(KzStanza*)");
    return 1;
}

int KzStanzaSet::count(int kind) const {
    const KzStanzaTree* t = tree(kind);
    return t == nullptr ? 0 : t->tree.count();
}

KzStanza* KzStanzaSet::cluster() const {
    KzStanza* found = nullptr;
    for_each(KZ_CLUSTER_STANZA, [&](KzStanza* c) {
        if (found == nullptr && c->name() != "default") {
            found = c;
        }
    });
    return found;
}

// Adapters of all machines share one tree, so two machines with an adapter of the same name make
// this answer 0. Stanzas added before the failure stay in their trees.
int KzStanzaSet::index_nested() {
    KzStanza* c = cluster();
    if (c == nullptr) {
        return 1;
    }
    for (int i = 0; i < c->child_count(); ++i) {
        KzStanza* n = c->child(i);
        if (n->kind() == KZ_MACHINE_STANZA) {
            n->set_fallback(c);
        }
        if (!add(n)) {
            return 0;
        }
        for (int j = 0; j < n->child_count(); ++j) {
            if (!add(n->child(j))) {
                return 0;
            }
        }
    }
    // Machine groups are not children of the cluster, so the loop above does not reach them.
    for_each(KZ_MACHINE_GROUP_STANZA, [&](KzStanza* g) { g->set_fallback(c); });
    return 1;
}

// The locks of other are not taken, so it must be private to the caller. References move along
// with the stanzas, without being counted up or down; the caller has to release those in retired.
void KzStanzaSet::take_from(KzStanzaSet& other, std::vector<KzStanza*>& retired) {
    for (int i = 0; i < kKindCount; ++i) {
        KzStanzaTree* mine = trees_[i];
        KzStanzaTree* theirs = other.trees_[i];
        static const char* fn = "void KzStanzaSet::take_from(KzStanzaSet&)";
        mine->lock.lock_write(fn, mine->lock_name);
        {
            BT_Path cursor(&mine->tree);
            BT_Path::PathVector path;
            for (void* e = cursor.locate_first(path); e != nullptr; e = cursor.locate_first(path)) {
                cursor.delete_element(path);
                retired.push_back(static_cast<KzStanza*>(e));
            }
        }
        {
            BT_Path from(&theirs->tree);
            BT_Path to(&mine->tree);
            BT_Path::PathVector path;
            BT_Path::PathVector at;
            for (void* e = from.locate_first(path); e != nullptr; e = from.locate_first(path)) {
                from.delete_element(path);
                KzStanza* s = static_cast<KzStanza*>(e);
                // This tree was just emptied, so a name can be taken only by a stanza moved
                // earlier in this loop. The second one goes to retired, so that its reference is
                // not lost.
                if (to.locate_value(at, s->name().data()) == nullptr) {
                    to.insert_element(at, s);
                } else {
                    retired.push_back(s);
                }
            }
        }
        mine->lock.release(fn, mine->lock_name);
    }
}

void KzStanzaSet::clear() {
    for (KzStanzaTree* t : trees_) {
        BT_Path cursor(&t->tree);
        BT_Path::PathVector path;
        for (void* e = cursor.locate_first(path); e != nullptr; e = cursor.locate_first(path)) {
            // Removed from the tree before the release, which may destroy the stanza. Nested
            // stanzas are also referenced by their parent, so clearing the cluster's tree first
            // does not destroy machines that are still in theirs.
            cursor.delete_element(path);
            static_cast<KzStanza*>(e)->rel_ref("void KzStanzaSet::clear()");
        }
    }
}
