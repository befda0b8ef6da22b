/*
 * Tests a hash table whose bucket count comes from a list of primes, which starts with only its
 * last bucket made and grows once the entries pass 0.75 of the bucket count. Two counting types
 * record constructions and destructions, so a test can tell what the table frees: its own keys,
 * but not the objects its value pointers lead to. The counters are static and shared by the tests,
 * so Usage::destroyed is reset before it is measured.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <vector>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/lib/Hashtable.h"

namespace {

// A key that counts the live copies of itself.
struct CountedKey {
    static int live;
    int id;
    explicit CountedKey(int i) : id(i) { ++live; }
    // Copies count too, so a stored key that is never destroyed leaves live above 0.
    CountedKey(const CountedKey& o) : id(o.id) { ++live; }
    ~CountedKey() { --live; }
    bool operator==(const CountedKey& o) const { return id == o.id; }
};
int CountedKey::live = 0;

struct CountedKeyHash {
    unsigned long operator()(const CountedKey& k) const { return static_cast<unsigned long>(k.id); }
};

// A value record that counts its destructions.
struct Usage {
    static int destroyed;
    double shares = 0;
    ~Usage() { ++destroyed; }
};
int Usage::destroyed = 0;

using FairShareTable = Hashtable<string, Usage*, hashfunction<string>, std::equal_to<string>>;

}  // namespace

TEST(Hashtable, ConstructionPicksThePrimeAndMakesOnlyTheLastBucket) {
    FairShareTable table(19);
    ASSERT_EQ(table.bucket_count(), 47u);
    // The bound slot + 1 < 47 covers slots 0 to 45 and leaves out 46, the one bucket made at
    // construction.
    for (unsigned long slot = 0; slot + 1 < 47; ++slot) {
        EXPECT_EQ(table.bucket(slot), nullptr) << slot;
    }
    ASSERT_NE(table.bucket(46), nullptr);
    EXPECT_TRUE(table.bucket(46)->nodes.empty());
    EXPECT_EQ(table.position_bucket(), table.bucket(46));
    EXPECT_FALSE(table.position_in_list());
    EXPECT_EQ(table.size(), 0u);
    // 47 * 0.75 is 35.25, cut down to 35.
    EXPECT_EQ(table.threshold(), 35u);
    EXPECT_FLOAT_EQ(table.max_load_factor(), 0.75f);
}

TEST(Hashtable, BucketCountIsTheLowerBoundOnThePrimes) {
    struct Case {
        unsigned long requested, buckets;
    };
    // A request equal to a prime keeps it and one above moves on: 17 gives 17, 18 gives 47.
    // Requests beyond the largest prime are clamped to it.
    const Case cases[] = {
        {0, 17},
        {17, 17},
        {18, 47},
        {19, 47},
        {384, 743},
        {3246913403ul, 3246913403ul},
        {3246913404ul, 3246913403ul},
        {ULONG_MAX, 3246913403ul},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FairShareTable::bucket_count_for(c.requested), c.buckets) << c.requested;
    }
}

TEST(Hashtable, DestructionFreesNodesAndKeysButNotValues) {
    std::vector<Usage*> values;
    Usage::destroyed = 0;
    {
        Hashtable<CountedKey, Usage*, CountedKeyHash, std::equal_to<CountedKey>> table(19);
        for (int id = 0; id < 60; ++id) {  // enough to grow once
            values.push_back(new Usage);
            ASSERT_TRUE(table.insert(CountedKey(id), values.back()));
        }
        // The temporary key of each insert is already gone, so 60 means one stored copy per entry
        // and none left behind by the growth.
        EXPECT_EQ(CountedKey::live, 60);
    }
    EXPECT_EQ(CountedKey::live, 0);
    EXPECT_EQ(Usage::destroyed, 0);
    for (Usage* u : values) {
        delete u;
    }
}

TEST(Hashtable, InsertFindRemove) {
    FairShareTable table(19);
    Usage alice, bob, other;
    EXPECT_TRUE(table.insert("alice", &alice));
    EXPECT_TRUE(table.insert("bob", &bob));
    // A duplicate key is refused and the first value stays, as the find below shows.
    EXPECT_FALSE(table.insert("alice", &other));
    EXPECT_EQ(table.size(), 2u);
    ASSERT_NE(table.find("alice"), nullptr);
    EXPECT_EQ(*table.find("alice"), &alice);
    EXPECT_EQ(table.find("carol"), nullptr);

    Usage* removed = nullptr;
    EXPECT_TRUE(table.remove("alice", &removed));
    EXPECT_EQ(removed, &alice);
    EXPECT_FALSE(table.remove("alice"));
    EXPECT_EQ(table.find("alice"), nullptr);
    EXPECT_EQ(*table.find("bob"), &bob);
    EXPECT_EQ(table.size(), 1u);
}

TEST(Hashtable, GrowsPastTheThresholdKeepingEveryEntry) {
    FairShareTable table(19);
    // Sized once and never resized, so the addresses stored in the table stay valid.
    std::vector<Usage> records(200);
    for (int k = 0; k < 200; ++k) {
        ASSERT_TRUE(table.insert(string("user") + to_string(k), &records[k]));
        if (k == 34) {
            EXPECT_EQ(table.bucket_count(), 47u);  // 35 entries: at the threshold
        }
        // The 36th entry passes the threshold of 35; the new one is 113 * 0.75 = 84.75, cut to 84.
        if (k == 35) {
            EXPECT_EQ(table.bucket_count(), 113u);
            EXPECT_EQ(table.threshold(), 84u);
        }
    }
    EXPECT_EQ(table.bucket_count(), 383u);
    EXPECT_NE(table.bucket(382), nullptr);
    EXPECT_EQ(table.position_bucket(), table.bucket(382));
    int visited = 0;
    table.for_each([&](const string& key, Usage*& value) {
        ++visited;
        // Skips the four letters of "user", so "user37" gives 37, the index of its record.
        EXPECT_EQ(value, &records[atoi(key.data() + 4)]);
    });
    EXPECT_EQ(visited, 200);
    for (int k = 0; k < 200; ++k) {
        const Usage* const* v = table.find(string("user") + to_string(k));
        ASSERT_NE(v, nullptr) << k;
        EXPECT_EQ(*v, &records[k]);
    }
}
