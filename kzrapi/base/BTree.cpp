/*
 * Keeps untyped element pointers in order in a balanced tree whose nodes hold many elements each.
 * The work is done through a search path: a locate call records the way from the root to an
 * element or to an insertion point, and insert_element, delete_element and locate_next then act on
 * that path. Each insertion or deletion raises the tree's version, which makes every path recorded
 * before it unusable, so a new locate must come before the next operation. The nodes belong to the
 * tree, the elements do not.
 */
#include "kzrapi/base/BTree.h"

#include <vector>

#include "kzrapi/base/dprintf.h"

// Elements sit in inner nodes as well as in leaves. kids[i] holds what comes before elems[i], and
// the last kid what comes after the last element.
struct BTreeNode {
    std::vector<void*> elems;
    std::vector<BTreeNode*> kids;  // empty for a leaf, else elems.size() + 1
    bool leaf() const { return kids.empty(); }
    int n() const { return static_cast<int>(elems.size()); }
};

namespace {
// Releases the nodes only; what the element pointers lead to is left alone.
void free_nodes(BTreeNode* node) {
    if (node == nullptr) {
        return;
    }
    for (BTreeNode* k : node->kids) {
        free_nodes(k);
    }
    delete node;
}
}  // namespace

BTree::BTree(int max_elements, int min_elements, int split, Compare compare)
    : root_(new BTreeNode), compare_(compare) {
    setup(max_elements, min_elements, split);
}

BTree::BTree(int max_elements, int min_elements, int split, MutableCompare compare)
    : root_(new BTreeNode), mutable_compare_(compare) {
    setup(max_elements, min_elements, split);
}

void BTree::setup(int max_elements, int min_elements, int split) {
    // A full node of max + 1 elements splits into split, one that moves up, and the rest: both halves must
    // hold at least min; a node below min merges with a sibling at min, which must fit in max.
    bool ok = max_elements >= 3 && min_elements >= 1 && 2 * min_elements <= max_elements &&
              split >= min_elements && max_elements - split >= min_elements;
    // Unsuitable limits are replaced as a set, not one by one. With 64, 32 and 32 an overfull node
    // of 65 splits into 32, one that moves up, and 32; a merge of 31 and 32 with their separator
    // gives exactly 64.
    if (ok) {
        max_ = max_elements;
        min_ = min_elements;
        split_ = split;
    } else {
        max_ = 64;
        min_ = 32;
        split_ = 32;
    }
    // Room for one more than the maximum, because an insertion first overfills a node and split()
    // repairs it afterwards.
    root_->elems.reserve(max_ + 1);
}

BTree::~BTree() {
    free_nodes(root_);
}

// Negative when the element comes before the key, 0 when they match. The constructor stored one of
// the two function kinds, and the second needs the const cast away.
int BTree::compare(const void* element, const void* key) const {
    if (compare_ != nullptr) {
        return compare_(element, key);
    }
    return mutable_compare_(const_cast<void*>(element), const_cast<void*>(key));
}

int BTree::depth() const {
    int d = 1;
    // Following the first kids is enough, since all leaves lie at the same depth. A tree of a
    // single leaf has depth 1.
    for (const BTreeNode* n = root_; !n->leaf(); n = n->kids[0]) {
        ++d;
    }
    return d;
}

namespace {
// Walks the tree in order and carries the last element seen from node to node, so the order is
// tested across node borders too.
struct Checker {
    const BTree* tree;
    int (*less)(const void*, const void*);
    int leaf_depth = -1;
    int elements = 0;
    const void* last = nullptr;
    bool have_last = false;

    bool walk(const BTreeNode* node, int depth, bool is_root) {
        int n = node->n();
        // The root may hold fewer than the minimum, as a small tree has no other node to share
        // with.
        if (n > tree->max_elements() || (!is_root && n < tree->min_elements())) {
            return false;
        }
        if (!node->leaf() && static_cast<int>(node->kids.size()) != n + 1) {
            return false;
        }
        if (node->leaf()) {
            if (leaf_depth < 0) {
                leaf_depth = depth;
            } else if (leaf_depth != depth) {
                return false;
            }
        }
        // One round more than there are elements: the kid before each element, the element, and at
        // the end the last kid.
        for (int i = 0; i <= n; ++i) {
            if (!node->leaf() && !walk(node->kids[i], depth + 1, false)) {
                return false;
            }
            if (i < n) {
                // Equal neighbours fail as well, so a sound tree holds no duplicates. Without a
                // comparison function only the shape and the count are tested.
                if (less != nullptr && have_last && less(last, node->elems[i]) >= 0) {
                    return false;
                }
                last = node->elems[i];
                have_last = true;
                ++elements;
            }
        }
        return true;
    }
};
}  // namespace

bool BTree::check(int (*less)(const void* a, const void* b)) const {
    Checker c{this, less};
    if (!c.walk(root_, 0, true)) {
        return false;
    }
    if (!root_->leaf() && root_->n() == 0) {
        return false;
    }
    return c.elements == count_;
}

void BT_Path::PathVector::clear() {
    steps_.clear();
    at_element_ = false;
    version_ = 0;
    tree_ = nullptr;
}

bool BT_Path::usable(PathVector& path, const char* operation) const {
    // A path serves only the tree and the version it was recorded for. A stale one would hold
    // nodes that a split or merge may have changed or deleted, so it is reported, cleared and
    // refused.
    if (path.tree_ == tree_ && path.version_ == tree_->version_ && !path.steps_.empty()) {
        return true;
    }
    if (path.tree_ == tree_ && path.version_ != 0 && path.version_ != tree_->version_) {
        dprintfx(D_ALWAYS, "%s: BT_Path::%s: the search path was made before the tree last changed.\n",
                 dprintf_command(), operation);
    }
    path.clear();
    return false;
}

// Goes to the smallest element below node. Each step's index is the kid taken, which is also the
// index of the element that follows that kid's subtree; locate_next relies on this when it climbs.
void BT_Path::descend_first(PathVector& path, BTreeNode* node) {
    while (!node->leaf()) {
        path.steps_.push_back(PList{node, 0});
        node = node->kids[0];
    }
    path.steps_.push_back(PList{node, 0});
    path.at_element_ = true;
}

void* BT_Path::locate_value(PathVector& path, const void* key) {
    path.clear();
    path.tree_ = tree_;
    path.version_ = tree_->version_;
    BTreeNode* node = tree_->root_;
    for (;;) {
        // First element not before the key.
        int lo = 0;
        int hi = node->n();
        // Belongs to elems[hi]: it stays 1 while hi is still past the end, and otherwise holds the
        // comparison that last moved hi.
        int cmp_at = 1;
        // Elements before lo come before the key, those from hi on do not. For 10, 20, 30 and key
        // 25, the probe at 20 sets lo to 2, the probe at 30 sets hi to 2, and the search goes on
        // in kids[2].
        while (lo < hi) {
            int mid = (lo + hi) / 2;
            int c = tree_->compare(node->elems[mid], key);
            if (c < 0) {
                lo = mid + 1;
            } else {
                hi = mid;
                cmp_at = c;
            }
        }
        path.steps_.push_back(PList{node, lo});
        if (lo < node->n() && cmp_at == 0) {
            path.at_element_ = true;
            return node->elems[lo];
        }
        // The path now ends in a leaf at the place where the key belongs, with at_element_ false;
        // insert_element needs exactly this state.
        if (node->leaf()) {
            return nullptr;
        }
        node = node->kids[lo];
    }
}

void* BT_Path::locate_first(PathVector& path) {
    path.clear();
    path.tree_ = tree_;
    path.version_ = tree_->version_;
    if (tree_->count_ == 0) {
        // An empty tree still gets a step, so that insert_element can use this path directly.
        path.steps_.push_back(PList{tree_->root_, 0});
        return nullptr;
    }
    descend_first(path, tree_->root_);
    return tree_->root_ ? path.steps_.back().node->elems[0] : nullptr;
}

void* BT_Path::locate_next(PathVector& path) {
    if (!usable(path, "locate_next")) {
        return nullptr;
    }
    PList& last = path.steps_.back();
    BTreeNode* node = last.node;
    if (!path.at_element_) {
        // After a failed locate: the element at the insertion point comes next.
        path.at_element_ = true;
        if (last.index < node->n()) {
            return node->elems[last.index];
        }
    } else if (!node->leaf()) {
        // After an element of an inner node comes the smallest one in the kid to its right. The
        // index moves first, so that a later climb out of that kid finds the following element.
        last.index += 1;
        descend_first(path, node->kids[last.index]);
        return path.steps_.back().node->elems[0];
    } else if (last.index + 1 < node->n()) {
        last.index += 1;
        return node->elems[last.index];
    }
    // Past the end of this leaf: climb to the first ancestor with an element to the right.
    path.steps_.pop_back();
    // Steps whose index equals the element count came from a last kid and have nothing to the
    // right. When no step is left the walk is over, and the emptied path is refused by further
    // calls.
    while (!path.steps_.empty()) {
        PList& up = path.steps_.back();
        if (up.index < up.node->n()) {
            return up.node->elems[up.index];
        }
        path.steps_.pop_back();
    }
    path.at_element_ = false;
    return nullptr;
}

// Works upwards from an overfull node until one fits. With a maximum of 3 and a split of 1, the
// elements 1 2 3 4 become 1 on the left, 2 moved to the parent, and 3 4 on the right.
void BT_Path::split(PathVector& path, int depth) {
    while (depth >= 0) {
        BTreeNode* node = path.steps_[depth].node;
        if (node->n() <= tree_->max_) {
            return;
        }
        int s = tree_->split_;
        BTreeNode* right = new BTreeNode;
        right->elems.reserve(tree_->max_ + 1);
        right->elems.assign(node->elems.begin() + s + 1, node->elems.end());
        void* median = node->elems[s];
        node->elems.resize(s);
        if (!node->leaf()) {
            right->kids.assign(node->kids.begin() + s + 1, node->kids.end());
            node->kids.resize(s + 1);
        }
        // Only a split of the root makes the tree deeper, and it does so for all leaves at once,
        // which keeps them level.
        if (depth == 0) {
            BTreeNode* root = new BTreeNode;
            root->elems.reserve(tree_->max_ + 1);
            root->elems.push_back(median);
            root->kids.push_back(node);
            root->kids.push_back(right);
            tree_->root_ = root;
            return;
        }
        BTreeNode* parent = path.steps_[depth - 1].node;
        // The step's index is the kid that was split, so the median goes in just there and the new
        // right half directly behind the old node.
        long c = path.steps_[depth - 1].index;
        parent->elems.insert(parent->elems.begin() + c, median);
        parent->kids.insert(parent->kids.begin() + c + 1, right);
        --depth;
    }
}

int BT_Path::insert_element(PathVector& path, void* element) {
    // A path that stands on an element means the key is already present; the insertion is refused
    // with 0, which keeps duplicates out.
    if (!usable(path, "insert_element") || path.at_element_) {
        return 0;
    }
    PList& last = path.steps_.back();
    BTreeNode* leaf = last.node;
    if (!leaf->leaf() || last.index < 0 || last.index > leaf->n()) {
        return 0;
    }
    leaf->elems.insert(leaf->elems.begin() + last.index, element);
    split(path, path.size() - 1);
    tree_->count_ += 1;
    tree_->version_ += 1;  // every search path of the tree, this one too, is now out of date
    return 1;
}

// Repairs a node below the minimum, going up as long as merges take elements from the parents.
// Borrowing is tried first because it leaves the parent's count unchanged and ends the work.
void BT_Path::rebalance(PathVector& path, int depth) {
    const int min = tree_->min_;
    while (depth > 0) {
        BTreeNode* node = path.steps_[depth].node;
        if (node->n() >= min) {
            break;
        }
        BTreeNode* parent = path.steps_[depth - 1].node;
        long c = path.steps_[depth - 1].index;
        BTreeNode* left = c > 0 ? parent->kids[c - 1] : nullptr;
        BTreeNode* right = c < parent->n() ? parent->kids[c + 1] : nullptr;
        if (left != nullptr && left->n() > min) {
            // The borrowed element passes through the parent to keep the order. With a minimum of
            // 2, left 1 2 3, separator 4 and node 5 become left 1 2, separator 3 and node 4 5.
            node->elems.insert(node->elems.begin(), parent->elems[c - 1]);
            parent->elems[c - 1] = left->elems.back();
            left->elems.pop_back();
            if (!node->leaf()) {
                node->kids.insert(node->kids.begin(), left->kids.back());
                left->kids.pop_back();
            }
            break;
        }
        if (right != nullptr && right->n() > min) {
            node->elems.push_back(parent->elems[c]);
            parent->elems[c] = right->elems.front();
            right->elems.erase(right->elems.begin());
            if (!node->leaf()) {
                node->kids.push_back(right->kids.front());
                right->kids.erase(right->kids.begin());
            }
            break;
        }
        // Merge with a sibling at its minimum, taking the separating element down from the parent.
        long sep = left != nullptr ? c - 1 : c;
        BTreeNode* a = parent->kids[sep];
        BTreeNode* b = parent->kids[sep + 1];
        a->elems.push_back(parent->elems[sep]);
        a->elems.insert(a->elems.end(), b->elems.begin(), b->elems.end());
        a->kids.insert(a->kids.end(), b->kids.begin(), b->kids.end());
        parent->elems.erase(parent->elems.begin() + sep);
        parent->kids.erase(parent->kids.begin() + sep + 1);
        delete b;
        --depth;
    }
    // A merge of the root's last two kids leaves it without elements and with one kid, which
    // becomes the root; the tree loses a level.
    BTreeNode* root = tree_->root_;
    if (root->n() == 0 && !root->leaf()) {
        tree_->root_ = root->kids[0];
        root->kids.clear();
        delete root;
    }
}

int BT_Path::delete_element(PathVector& path) {
    if (!usable(path, "delete_element") || !path.at_element_) {
        return 0;
    }
    PList at = path.steps_.back();
    BTreeNode* node = at.node;
    if (at.index < 0 || at.index >= node->n()) {
        return 0;
    }
    if (node->leaf()) {
        node->elems.erase(node->elems.begin() + at.index);
    } else {
        // Replace the element by its predecessor, the last element of the left subtree, and remove that.
        BTreeNode* child = node->kids[at.index];
        // The path is extended down to the predecessor's leaf, since that leaf loses an element
        // and rebalance() needs the steps above it. Taking the last kid each time makes child->n()
        // the right index.
        while (!child->leaf()) {
            path.steps_.push_back(PList{child, child->n()});
            child = child->kids[child->n()];
        }
        path.steps_.push_back(PList{child, child->n() - 1});
        node->elems[at.index] = child->elems.back();
        child->elems.pop_back();
    }
    rebalance(path, path.size() - 1);
    tree_->count_ -= 1;
    tree_->version_ += 1;  // every search path of the tree, this one too, is now out of date
    return 1;
}
