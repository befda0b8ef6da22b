// The fair-share table: its buckets, the sums and decay of its entries, its wire form and its
// write-through to the fair_share_queue file, read back by a new table.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/file/FairShareHashtable.h"
#include "kzrapi/file/FairShareQueue.h"
#include "kzrapi/stream/MemoryStream.h"

namespace {

// Two tests drive the table through small helpers: one builds a table from literal entries,
// another reads a single entry's usage back. The first test merges tables in memory and checks
// their decay; the second passes a table through a memory stream and then through a queue file.
// The decay interval is set on the class, not on one table, so it carries over from test to test.
std::string temp_dir() {
    std::string pattern = ::testing::TempDir() + "kz_fairshare_XXXXXX";
    // mkdtemp replaces the X's in place, so pattern itself ends up holding the created path.
    char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    return pattern;
}

FairShareHashtable* table_of(const char* name, std::initializer_list<FairShareData> entries) {
    auto* t = new FairShareHashtable(name);
    for (const FairShareData& e : entries) {
        t->addEntry(new FairShareData(e.name(), e.kind(), e.cpu(), e.stamp()));
    }
    return t;
}

// Looks the entry up by name and kind together and frees the copy on return. A missing entry gives
// -1, which no usage in these tests equals.
double cpu_of(FairShareHashtable& t, const char* name, int kind) {
    std::unique_ptr<FairShareData> d(t.copyOf(FairShareData::keyOf(string(name), kind)));
    return d == nullptr ? -1 : d->cpu();
}

TEST(FairShare, EntriesOfOneUserOrGroupAddUpAndDecayByTheInterval) {
    FairShareHashtable::interval(0);
    std::unique_ptr<FairShareHashtable> global(
        table_of("global", {{string("alice"), FairShareData::USER, 10, 1000},
                            {string("staff"), FairShareData::GROUP, 4, 1000}}));
    std::unique_ptr<FairShareHashtable> step(table_of(
        "step",
        {{string("alice"), FairShareData::USER, 5, 1000}, {string("bob"), FairShareData::USER, 2, 1000}}));
    // alice is in both tables and becomes 10 + 5 = 15, while bob is new, so three entries remain.
    global->add(step.get(), "test");
    EXPECT_EQ(global->size(), 3);
    EXPECT_DOUBLE_EQ(cpu_of(*global, "alice", FairShareData::USER), 15);
    EXPECT_DOUBLE_EQ(cpu_of(*global, "bob", FairShareData::USER), 2);
    EXPECT_DOUBLE_EQ(cpu_of(*global, "staff", FairShareData::GROUP), 4);
    EXPECT_DOUBLE_EQ(cpu_of(*global, "alice", FairShareData::GROUP), -1) << "a user is no group";
    EXPECT_EQ(step->size(), 2) << "the added table keeps its entries";

    // With an interval of 100 s, usage halves every 100 s: an addition at a later time brings the older
    // entry to that time first.
    FairShareHashtable::interval(100);
    std::unique_ptr<FairShareHashtable> later(
        table_of("later", {{string("alice"), FairShareData::USER, 1, 1200}}));
    // alice goes from time 1000 to 1200, two halvings, so 15 becomes 3.75 before the 1 is added.
    global->add(later.get(), "test");
    EXPECT_DOUBLE_EQ(cpu_of(*global, "alice", FairShareData::USER), 15.0 / 4 + 1);
    // For bob 300 s have passed since time 1000, three halvings: 2 becomes 0.25.
    global->update_all(1300, "test");
    EXPECT_DOUBLE_EQ(cpu_of(*global, "bob", FairShareData::USER), 2.0 / 8);
    // Without this reset, later tests in the same process would run with decay switched on.
    FairShareHashtable::interval(0);

    global->clear("test");
    EXPECT_EQ(global->size(), 0);
}

TEST(FairShare, TheTableTravelsWithItsNameAndIsWrittenThroughToItsQueueFile) {
    std::unique_ptr<FairShareHashtable> sent(table_of(
        "sent",
        {{string("alice"), FairShareData::USER, 7.5, 50}, {string("staff"), FairShareData::GROUP, 3, 60}}));
    MemoryStream out;
    ASSERT_TRUE(sent->routeTable(out));
    ASSERT_TRUE(out.endofrecord(1));
    MemoryStream in(out.bytes());
    // Built without a name, so the "sent" checked below can only have come from the stream.
    FairShareHashtable got;
    ASSERT_TRUE(got.routeTable(in));
    EXPECT_STREQ(got.name().data(), "sent");
    EXPECT_EQ(got.size(), 2);
    EXPECT_DOUBLE_EQ(cpu_of(got, "alice", FairShareData::USER), 7.5);
    // A truncated body is refused.
    std::vector<unsigned char> bytes = out.bytes();
    bytes.resize(bytes.size() / 2);
    MemoryStream cut(bytes);
    FairShareHashtable partial;
    EXPECT_FALSE(partial.routeTable(cut));

    const std::string dir = temp_dir();
    const std::string path = dir + "/fair_share_queue";
    JobQueue* queue = new FairShareQueue(path.c_str(), O_RDWR | O_CREAT, 0660, JobQueue::SpoolErrorFn());
    {
        FairShareHashtable global("globalScheddFairShareHashtable");
        // The table takes the address of the queue pointer, so the pointer must outlive its use.
        global.queue(&queue);
        global.add(sent.get(), "test");
        // The second add doubles the stored usage, alice to 7.5 + 7.5 = 15, without adding
        // entries.
        global.add(sent.get(), "test");
    }
    {
        FairShareHashtable back("back");
        back.queue(&queue);
        EXPECT_EQ(back.readFairShareQueue(), 2);
        EXPECT_DOUBLE_EQ(cpu_of(back, "alice", FairShareData::USER), 15);
        // Empties the file as well as the table, which is why the next table reads 0 entries.
        back.clear_db("test");
        EXPECT_EQ(back.size(), 0);
    }
    FairShareHashtable empty("empty");
    empty.queue(&queue);
    EXPECT_EQ(empty.readFairShareQueue(), 0);
    JobQueue* none = nullptr;
    // A null queue reads as -1, distinct from 0 for an empty file. It also detaches this table
    // from the queue deleted below, which the table outlives.
    empty.queue(&none);
    EXPECT_EQ(empty.readFairShareQueue(), -1);
    delete queue;
}

}  // namespace
