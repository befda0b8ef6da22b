/*
 * Exercises BTree and its cursor BT_Path with integer and text keys. Changes follow one pattern:
 * locate_value searches for a key and fills a path, then insert_element or delete_element acts
 * through that path. Results are compared with sorted expectations or a std::map, and check is run
 * with an element-to-element comparison. Further tests cover stepping on from a failed lookup and
 * the refusal of paths made before a change.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "kzrapi/base/BTree.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzstring.h"

namespace {

// The tree hands back the same Item pointers it was given, so an Item must stay at its address
// while it is in a tree.
struct Item {
    int id;
};

// Compares an element with a bare int key, not with another Item; the two arguments are not
// interchangeable.
int item_compare(const void* element, const void* key) {
    int a = static_cast<const Item*>(element)->id;
    int b = *static_cast<const int*>(key);
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Despite the name this is a three-way result, negative, zero or positive, between two elements.
// The subtraction cannot overflow for the small ids used here.
int item_less(const void* a, const void* b) {
    return static_cast<const Item*>(a)->id - static_cast<const Item*>(b)->id;
}

// Inserts item unless its id is present; 1 when inserted.
int put(BT_Path& cursor, Item* item) {
    // The failed lookup leaves in path the place for the new id, so nothing may change the tree
    // between the lookup and the insert.
    BT_Path::PathVector path;
    if (cursor.locate_value(path, &item->id) != nullptr) {
        return 0;
    }
    return cursor.insert_element(path, item);
}

int remove(BT_Path& cursor, int id) {
    BT_Path::PathVector path;
    if (cursor.locate_value(path, &id) == nullptr) {
        return 0;
    }
    // Deletion acts on the element that the lookup just found; an absent id has already returned
    // 0, the same answer map::erase gives.
    return cursor.delete_element(path);
}

std::vector<int> walk(BT_Path& cursor) {
    std::vector<int> ids;
    BT_Path::PathVector path;
    // The path carries the position from one step to the next, so the tree must not change during
    // the walk.
    for (void* e = cursor.locate_first(path); e != nullptr; e = cursor.locate_next(path)) {
        ids.push_back(static_cast<Item*>(e)->id);
    }
    return ids;
}

}  // namespace

TEST(BTree, HundredThousandKeysInOrder) {
    const int n = 100000;
    std::vector<Item> items(n);
    std::vector<int> order(n);
    for (int i = 0; i < n; ++i) {
        // Multiples of 3 leave gaps, so keys such as 1 can be looked up as absent; the largest id
        // is 299997.
        items[i].id = i * 3;
        order[i] = i;
    }
    // The fixed seed repeats the same shuffled order on each run with a given library.
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    BTree tree(64, 32, 32, item_compare);
    BT_Path cursor(&tree);
    for (int i : order) {
        ASSERT_EQ(put(cursor, &items[i]), 1);
    }
    EXPECT_EQ(tree.count(), n);
    EXPECT_TRUE(tree.check(item_less));
    // Bounds the height, since a badly unbalanced tree could still pass the ordered walk.
    EXPECT_LE(tree.depth(), 4);

    std::vector<int> ids = walk(cursor);
    ASSERT_EQ(static_cast<int>(ids.size()), n);
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(ids[i], i * 3);
    }
    // Lookups of present and absent keys; a duplicate is refused.
    for (int k : {0, 3, 149997, 299997}) {
        BT_Path::PathVector path;
        Item* found = static_cast<Item*>(cursor.locate_value(path, &k));
        ASSERT_NE(found, nullptr) << k;
        EXPECT_EQ(found->id, k);
        // A path from a successful lookup refuses the insert even though items[0] has a different
        // id for most of these keys; the count below confirms nothing was added.
        EXPECT_EQ(cursor.insert_element(path, &items[0]), 0);
    }
    for (int k : {-1, 1, 299998}) {
        BT_Path::PathVector path;
        EXPECT_EQ(cursor.locate_value(path, &k), nullptr) << k;
    }
    EXPECT_EQ(tree.count(), n);
}

TEST(BTree, RandomInsertsAndDeletesMatchAMap) {
    struct Params {
        int max, min, split;
    } params[] = {{64, 32, 32}, {4, 2, 2}, {3, 1, 1}, {7, 3, 3}, {5, 2, 2}};
    // Runs the same random workload on large and very small nodes; with 3 or 4 as the maximum,
    // nodes fill up and run low far more often.
    for (const Params& pr : params) {
        BTree tree(pr.max, pr.min, pr.split, item_compare);
        BT_Path cursor(&tree);
        std::map<int, Item*> model;
        // Owns each Item made, including those refused as duplicates. Growing the vector moves the
        // unique_ptrs but not the Items, so pointers held by the tree stay valid.
        std::vector<std::unique_ptr<Item>> pool;
        std::mt19937 rng(pr.max * 31 + pr.min);
        // Only 2001 keys for 20000 steps, so duplicate inserts and deletes of absent keys both
        // occur often.
        std::uniform_int_distribution<int> key(0, 2000);
        for (int step = 0; step < 20000; ++step) {
            int k = key(rng);
            if (rng() % 100 < 55) {
                pool.push_back(std::make_unique<Item>(Item{k}));
                int inserted = put(cursor, pool.back().get());
                // emplace keeps the existing entry for a duplicate, so the model goes on holding
                // the same pointer as the tree.
                bool fresh = model.emplace(k, pool.back().get()).second;
                ASSERT_EQ(inserted, fresh ? 1 : 0) << "insert " << k;
            } else {
                ASSERT_EQ(remove(cursor, k), static_cast<int>(model.erase(k))) << "delete " << k;
            }
            if (step % 1000 == 0) {
                ASSERT_TRUE(tree.check(item_less)) << "max " << pr.max << " step " << step;
            }
        }
        ASSERT_TRUE(tree.check(item_less));
        ASSERT_EQ(tree.count(), static_cast<int>(model.size()));
        std::vector<int> expect;
        // A std::map iterates in ascending key order, which is the order the walk must give.
        for (auto& kv : model) {
            expect.push_back(kv.first);
        }
        EXPECT_EQ(walk(cursor), expect) << "max " << pr.max;
        // Lookups return the very element stored under each key.
        for (auto& kv : model) {
            BT_Path::PathVector path;
            ASSERT_EQ(cursor.locate_value(path, &kv.first), kv.second);
        }
        // Empty the tree completely.
        for (auto& kv : model) {
            // Removing in ascending order drains the tree from its low end until nothing is left.
            ASSERT_EQ(remove(cursor, kv.first), 1);
        }
        EXPECT_EQ(tree.count(), 0);
        EXPECT_TRUE(tree.check(item_less));
        EXPECT_TRUE(walk(cursor).empty());
    }
}

TEST(BTree, NextAfterAFailedLocateIsTheFollowingElement) {
    BTree tree(4, 2, 2, item_compare);
    BT_Path cursor(&tree);
    std::vector<Item> items;
    for (int i = 0; i < 50; ++i) {
        items.push_back(Item{i * 10});
    }
    // Inserting waits until the vector is complete, because push_back may reallocate and leave the
    // tree with dangling pointers.
    for (Item& it : items) {
        put(cursor, &it);
    }
    for (int k : {-5, 5, 95, 255, 485}) {
        BT_Path::PathVector path;
        ASSERT_EQ(cursor.locate_value(path, &k), nullptr);
        Item* next = static_cast<Item*>(cursor.locate_next(path));
        ASSERT_NE(next, nullptr) << k;
        // Rounds k up to the next multiple of 10: 95 gives (9 + 1) * 10 = 100. For -5 the division
        // truncates to 0 and nothing is added, giving 0.
        EXPECT_EQ(next->id, (k / 10 + (k < 0 ? 0 : 1)) * 10) << k;
    }
    // The largest id is 490, so nothing follows this key.
    int past = 500;
    BT_Path::PathVector path;
    EXPECT_EQ(cursor.locate_value(path, &past), nullptr);
    EXPECT_EQ(cursor.locate_next(path), nullptr);
    // A walk from the middle of the tree.
    int k = 250;
    ASSERT_NE(cursor.locate_value(path, &k), nullptr);
    int seen = 0;
    while (cursor.locate_next(path) != nullptr) {
        ++seen;
    }
    // The path stands on 250 and the first step moves off it, leaving 260 to 490, which is 24
    // elements.
    EXPECT_EQ(seen, 24);
}

TEST(BTree, PathFromBeforeAChangeIsRefused) {
    BTree tree(4, 2, 2, item_compare);
    BT_Path cursor(&tree);
    Item a{1}, b{2}, c{3};
    put(cursor, &a);
    put(cursor, &c);
    BT_Path::PathVector walk_path;
    ASSERT_EQ(cursor.locate_first(walk_path), &a);

    BT_Path::PathVector insert_path;
    int two = 2;
    ASSERT_EQ(cursor.locate_value(insert_path, &two), nullptr);
    // Copied before the insert, so it still describes the tree without element 2.
    BT_Path::PathVector stale = insert_path;
    ASSERT_EQ(cursor.insert_element(insert_path, &b), 1);

    LogCapture cap;
    EXPECT_EQ(cursor.insert_element(stale, &b), 0);  // would put a second element in
    EXPECT_EQ(cursor.locate_next(walk_path), nullptr);
    // Even the path that carried out the insert is out of date afterwards, because that insert
    // changed the tree.
    EXPECT_EQ(cursor.delete_element(insert_path), 0);
    // Each of the three refused calls logs the message once, and the count shows that none altered
    // the tree.
    EXPECT_EQ(cap.count("the search path was made before the tree last changed"), 3);
    EXPECT_EQ(tree.count(), 3);

    // A fresh path works; an empty one does nothing.
    BT_Path::PathVector fresh;
    EXPECT_EQ(cursor.delete_element(fresh), 0);
    int three = 3;
    // Only a new lookup makes the path usable for the delete that follows.
    ASSERT_EQ(cursor.locate_value(fresh, &three), &c);
    EXPECT_EQ(cursor.delete_element(fresh), 1);
    EXPECT_TRUE(tree.check(item_less));
}

namespace {
struct Job {
    string id;
};
// The daemons' shape of compare function: element against a key text, by strcmpx.
int job_compare(void* element, void* key) {
    // The key is plain text, not a Job, so lookups pass a char pointer.
    return strcmpx(static_cast<Job*>(element)->id.data(), static_cast<const char*>(key));
}
}  // namespace

TEST(BTree, TextKeysWithTheDaemonsCompareShape) {
    BTree tree(64, 32, 32, job_compare);
    BT_Path cursor(&tree);
    Job jobs[] = {{"node2.7"}, {"node1.10"}, {"node1.9"}, {"node3.1"}};
    for (Job& j : jobs) {
        BT_Path::PathVector path;
        ASSERT_EQ(cursor.locate_value(path, j.id.data()), nullptr);
        ASSERT_EQ(cursor.insert_element(path, &j), 1);
    }
    BT_Path::PathVector path;
    std::vector<std::string> order;
    for (void* e = cursor.locate_first(path); e; e = cursor.locate_next(path)) {
        order.push_back(static_cast<Job*>(e)->id.c_str());
    }
    // The order is that of the characters, not the numbers: "node1.10" precedes "node1.9" because
    // '1' sorts before '9'.
    EXPECT_EQ(order, (std::vector<std::string>{"node1.10", "node1.9", "node2.7", "node3.1"}));
    EXPECT_EQ(cursor.locate_value(path, "node1.9"), &jobs[2]);
}
