// An ordered index: a B-tree of element pointers, ordered by the caller's comparison of an element with a
// key. The tree does not own its elements.
//
// All access goes through a BT_Path over the tree and a search path (BT_Path::PathVector) that records the
// nodes from the root to the current position:
//     BT_Path cursor(&tree);
//     BT_Path::PathVector path;
//     if (cursor.locate_value(path, key) == nullptr) cursor.insert_element(path, element);
//     for (void* e = cursor.locate_first(path); e; e = cursor.locate_next(path)) ...
// A search path stays valid until the tree changes; insert_element and delete_element change it, so a walk
// that deletes must start again with locate_first or locate_value. Using a path after the tree changed is
// refused (and logged). The tree has no lock of its own: callers guard it, and each concurrent reader uses a
// search path of its own.
#pragma once

#include <vector>

struct BTreeNode;

class BTree {
public:
    // The sign of the element's order against the key: < 0 the element sorts before the key.
    using Compare = int (*)(const void* element, const void* key);
    using MutableCompare = int (*)(void* element, void* key);

    // max_elements per node, min_elements per node but the root, split: elements that stay in the left
    // half when a full node splits. Values that cannot form a B-tree are replaced by max 64, min 32,
    // split 32.
    BTree(int max_elements, int min_elements, int split, Compare compare);
    BTree(int max_elements, int min_elements, int split, MutableCompare compare);
    explicit BTree(Compare compare) : BTree(64, 32, 32, compare) {}
    ~BTree();
    BTree(const BTree&) = delete;
    BTree& operator=(const BTree&) = delete;

    int count() const { return count_; }
    bool empty() const { return count_ == 0; }
    int depth() const;
    int max_elements() const { return max_; }
    int min_elements() const { return min_; }

    int compare(const void* element, const void* key) const;

    // Checks the shape of the tree (node sizes, equal leaf depth, element count) and, when less is given,
    // that the elements are in order (less(a, b) < 0 for each element a before b). For tests.
    bool check(int (*less)(const void* a, const void* b) = nullptr) const;

private:
    friend class BT_Path;
    void setup(int max_elements, int min_elements, int split);

    BTreeNode* root_;
    int count_ = 0;
    unsigned long long version_ = 1;
    int max_ = 64;
    int min_ = 32;
    int split_ = 32;
    Compare compare_ = nullptr;
    MutableCompare mutable_compare_ = nullptr;
};

class BT_Path {
public:
    // One step of a search path: a node and the index of the element (or, above the last step, of the child)
    // the path goes through.
    struct PList {
        BTreeNode* node;
        long index;
    };

    class PathVector {
    public:
        void clear();
        int size() const { return static_cast<int>(steps_.size()); }
        const PList& operator[](int i) const { return steps_[i]; }
        // True when the path ends at an element (a successful locate, or a walk position).
        bool at_element() const { return at_element_; }

    private:
        friend class BT_Path;
        std::vector<PList> steps_;
        unsigned long long version_ = 0;
        const BTree* tree_ = nullptr;
        bool at_element_ = false;
    };

    explicit BT_Path(BTree* tree) : tree_(tree) {}
    BTree* tree() const { return tree_; }

    // The element equal to key, or null; either way path records where the key is or would be.
    void* locate_value(PathVector& path, const void* key);
    // The first element in order (null for an empty tree).
    void* locate_first(PathVector& path);
    // The element after the path's position (after a failed locate_value: the first element after the key);
    // null at the end.
    void* locate_next(PathVector& path);
    // Inserts element where a failed locate_value of its key left path: 1, or 0 when path is not such a path
    // of the current tree (nothing is inserted).
    int insert_element(PathVector& path, void* element);
    // Removes the element that a successful locate_value (or a walk) left path at: 1, or 0 when path is not
    // at an element of the current tree.
    int delete_element(PathVector& path);

private:
    bool usable(PathVector& path, const char* operation) const;
    void descend_first(PathVector& path, BTreeNode* node);
    void split(PathVector& path, int depth);
    void rebalance(PathVector& path, int depth);

    BTree* tree_;
};

static_assert(sizeof(BT_Path::PList) == 16, "a search-path step is a 16-byte record");
