// BTreeManager: the references the index holds and hands out, one element per key, key order.
#include "kzrapi/thread/BTreeManager.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// An element that counts its references (the caller's own counts as the first).
struct Item {
    explicit Item(std::string k) : key(std::move(k)) {}
    int get_ref(const char*) { return ++refs; }
    int rel_ref(const char*) { return --refs; }
    std::string key;
    int refs = 1;
};

int compare(const void* element, const void* key) {
    return static_cast<const Item*>(element)->key.compare(*static_cast<const std::string*>(key));
}

using Index = BTreeManager<Item, std::string>;

std::vector<std::string> keys(Index& index) {
    std::vector<std::string> out;
    index.readLock("keys");
    index.do_walk([&](Item& i) { out.push_back(i.key); });
    index.unlock("keys");
    return out;
}

TEST(BTreeManager, HoldsOneReferencePerElementAndHandsOneMoreToEachLookup) {
    Item b("b"), a("a"), c("c"), other_b("b"), other_a("a");
    {
        Index index(&compare, "test_index");
        EXPECT_EQ(index.enqueue(&b, &b.key, "test"), 1);
        EXPECT_EQ(index.enqueue(&a, &a.key, "test"), 1);
        EXPECT_EQ(index.enqueue(&c, &c.key, "test"), 1);
        // A second element of a key in the index is refused and not referenced.
        EXPECT_EQ(index.enqueue(&other_b, &other_b.key, "test"), 0);
        EXPECT_EQ(other_b.refs, 1);
        EXPECT_EQ(index.count(), 3);
        EXPECT_EQ(keys(index), (std::vector<std::string>{"a", "b", "c"}));
        EXPECT_EQ(b.refs, 2);

        Item* found = index.find(&b.key, "test");
        ASSERT_EQ(found, &b);
        EXPECT_EQ(b.refs, 3);
        found->rel_ref("test");
        const std::string absent = "x";
        EXPECT_EQ(index.find(&absent, "test"), nullptr);

        EXPECT_EQ(index.dequeue(&a.key, "test"), 1);
        EXPECT_EQ(a.refs, 1);
        EXPECT_EQ(index.dequeue(&a.key, "test"), 0);
        EXPECT_EQ(a.refs, 1);
        // The key is free again for another element.
        EXPECT_EQ(index.enqueue(&other_a, &other_a.key, "test"), 1);
        EXPECT_EQ(other_a.refs, 2);
        EXPECT_EQ(keys(index), (std::vector<std::string>{"a", "b", "c"}));
    }
    // The index releases what it still holds when it goes.
    for (const Item* i : {&a, &b, &c, &other_a, &other_b}) {
        EXPECT_EQ(i->refs, 1) << i->key;
    }
}

}  // namespace
