// The network tables of a step: a table through the wire and through the status file's records, the list's
// lookups, merges and sends, and the windows that a switch adapter gives a table and takes back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include <fstream>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/file/StatusFile.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/KzSwitchAdapter.h"
#include "kzrapi/model/KzSwitchTable.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/thread/Thread.h"
#include "kzrapi/lib/SimpleVector.h"
#include "startd/network/KzSwitchTableList.h"
#include "startd/RemoveDir.h"
#include "startd/network/SwitchTableFunctors.h"
#include "tests/harness/harness.h"

namespace {

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

KzSwitchTable::Row row(int task, int adapter, int window) {
    KzSwitchTable::Row r;
    r.taskInstanceId = task;
    r.adapterId = adapter;
    r.usageInt1 = window;
    r.usageInt2 = task * 10 + 2;
    r.usageInt3 = task * 10 + 3;
    r.usageInt4 = task * 10 + 4;
    r.usageInt5 = task * 10 + 5;
    r.usageInt6 = task * 10 + 6;
    r.usageLong = 0x1234567890ULL + task;
    r.usageName = "sn0";
    r.interfaceAddress = "10.0.0.1";
    return r;
}

// A new table (one reference, the caller's) of step node1.7.0.
KzSwitchTable* table(int number, std::vector<KzSwitchTable::Row> rows = {}, uint64_t network = 7) {
    auto* t = new KzSwitchTable();
    t->get_ref("test");
    t->stepId = "node1.7.0";
    t->jobKey = 42;
    t->networkId = network;
    t->tableClass = 1;
    t->tableNumber = number;
    t->usageText = "sn_all,US";
    t->adapterFamily = 3;
    t->usageFlagOn = 1;
    t->usageFlagOff = 0;
    t->rows = std::move(rows);
    return t;
}

class NetworkTables : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        register_model_allocators();
        if (Thread::current() == nullptr) {
            Thread::adopt("test");
        }
    }
    void TearDown() override {
        KzSwitchTableList::setSender(nullptr);
        Machine::clear_table();
    }
};

std::vector<std::string> g_sent;
int record_send(const string& host, KzSwitchTable* t) {
    g_sent.push_back(std::string(host.data()) + " " + std::string(t->label().data()));
    return 1;
}

TEST_F(NetworkTables, ATableCrossesTheWireWhole) {
    Ref<KzSwitchTable> sent(table(3, {row(0, 5, 11), row(1, 6, 12)}, 0xFFFFFFFF00000001ULL), "test");
    sent->rel_ref("test");
    sent->instance = 2;
    sent->built = 1;
    MemoryStream out;
    Element* e = sent.get();
    ASSERT_TRUE(out.route(e));
    ASSERT_TRUE(out.endofrecord(1));
    MemoryStream in(out.bytes());
    Element* got = nullptr;
    ASSERT_TRUE(Element::route_decode(in, got));
    Ref<KzSwitchTable> t(dynamic_cast<KzSwitchTable*>(got), "test");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->matches(*sent), 1);
    EXPECT_EQ(t->networkId, 0xFFFFFFFF00000001ULL);
    EXPECT_STREQ(t->usageText.data(), "sn_all,US");
    EXPECT_EQ(t->instance, 2);
    EXPECT_EQ(t->built, 1);
    EXPECT_EQ(t->jobKey, 42);
    EXPECT_EQ(t->usageFlagOn, 1);
    EXPECT_EQ(t->usageFlagOff, 0);
    EXPECT_EQ(t->adapterFamily, 3);
    ASSERT_EQ(t->rows.size(), 2u);
    EXPECT_TRUE(t->rows[0] == sent->rows[0]);
    EXPECT_TRUE(t->rows[1] == sent->rows[1]);
    EXPECT_STREQ(t->label().data(), "(1,3)");

    // A row count beyond the limit is refused, not allocated.
    MemoryStream bad;
    int words[] = {KZ_SWITCH_TABLE, KZ_SWITCH_TABLE_ROWS, KzSwitchTable::kMaxRows + 1};
    for (int& w : words) {
        ASSERT_TRUE(bad.route(w));
    }
    ASSERT_TRUE(bad.endofrecord(1));
    MemoryStream bad_in(bad.bytes());
    Element* none = nullptr;
    EXPECT_FALSE(Element::route_decode(bad_in, none));
    EXPECT_EQ(none, nullptr);
}

TEST_F(NetworkTables, TheListFindsMergesAndCountsContributions) {
    KzSwitchTableList list;
    EXPECT_EQ(list.areAllTablesLoaded(), 1);
    EXPECT_EQ(list.getMatchedTable(nullptr), nullptr);
    EXPECT_EQ(list.insertNetworkTable(nullptr), 0);

    Ref<KzSwitchTable> first(table(0, {row(0, 5, 1)}), "test");
    first->rel_ref("test");
    Ref<KzSwitchTable> same(table(0, {row(9, 5, 9)}), "test");
    same->rel_ref("test");
    EXPECT_EQ(list.insertNetworkTable(first.get()), 1);
    EXPECT_EQ(list.insertNetworkTable(same.get()), 0);
    EXPECT_EQ(list.size(), 1);
    EXPECT_EQ(list.getSwitchTable(0)->rows.size(), 1u);
    EXPECT_EQ(list.getSwitchTable(-1), nullptr);
    EXPECT_EQ(list.getSwitchTable(1), nullptr);
    EXPECT_EQ(list.areAllTablesLoaded(), 0);
    list.markLoaded(same.get());
    EXPECT_EQ(first->isLoaded(), 1);
    EXPECT_EQ(list.areAllTablesLoaded(), 1);

    // Two matching tables merge into one listed table, returned both times with a reference each.
    KzSwitchTableList partial;
    Ref<KzSwitchTable> mine(table(4, {row(0, 5, 1), row(1, 5, 2)}), "test");
    mine->rel_ref("test");
    Ref<KzSwitchTable> child(table(4, {row(1, 5, 2), row(2, 6, 3)}), "test");
    child->rel_ref("test");
    KzSwitchTable* a = partial.addNetworkTable(mine.get(), string("node1"));
    KzSwitchTable* b = partial.addNetworkTable(child.get(), string("node2"));
    // The same child's table again (its acknowledgement was lost) is not a new contribution.
    KzSwitchTable* c = partial.addNetworkTable(child.get(), string("node2"));
    EXPECT_EQ(a, b);
    EXPECT_EQ(b, c);
    EXPECT_EQ(partial.size(), 1);
    EXPECT_EQ(a->reportedChildren(), 2);
    EXPECT_EQ(a->tasksUpdated(), 3);
    EXPECT_EQ(a->display_ref(), 4);
    for (KzSwitchTable* t : {a, b, c}) {
        t->rel_ref("test");
    }

    // A copy holds the same tables, each with one more reference, and the forwarded mark.
    partial.forwarded = 1;
    {
        KzSwitchTableList copy(partial);
        EXPECT_EQ(copy.forwarded, 1);
        EXPECT_EQ(copy.getSwitchTable(0), partial.getSwitchTable(0));
        EXPECT_EQ(partial.getSwitchTable(0)->display_ref(), 2);
    }
    EXPECT_EQ(partial.getSwitchTable(0)->display_ref(), 1);
}

TEST_F(NetworkTables, TablesAreSentOnlyToKnownHostsAndOnceUntilAcknowledged) {
    g_sent.clear();
    KzSwitchTableList::setSender(&record_send);
    KzSwitchTableList list;
    list.writeLock();
    list.sendAllTables(string("node9"));
    list.unlock();
    EXPECT_EQ(list.forwarded, 0);
    Machine::find_machine("node2", 1)->rel_ref("test");
    list.writeLock();
    list.sendAllTables(string("node2"));
    list.unlock();
    EXPECT_EQ(list.forwarded, 1);
    EXPECT_TRUE(g_sent.empty());

    for (int n : {0, 1}) {
        Ref<KzSwitchTable> t(table(n), "test");
        t->rel_ref("test");
        list.insertNetworkTable(t.get());
    }
    list.getSwitchTable(1)->isLoaded(1);
    list.verifyTablesSent(string("node2"));
    list.verifyTablesSent(string("node2"));
    EXPECT_EQ(g_sent, std::vector<std::string>{"node2 (1,1)"});
    // The receiver did not know the step: the table goes again.
    list.getSwitchTable(1)->isSent(0);
    list.verifyTablesSent(string("node2"));
    EXPECT_EQ(g_sent.size(), 2u);
}

// A step's final table is merged into by the thread of each table that comes in while another logs it:
// every listing shows whole rows, in order, as many as its header says (a listing that read the rows
// while a merge moved them showed freed rows, or the daemon died).
TEST_F(NetworkTables, ATableLoggedWhileRowsAreMergedIntoItShowsWholeRows) {
    LogCapture log(D_STEP);
    Ref<KzSwitchTable> shared(table(0), "test");
    shared->rel_ref("test");
    constexpr int kRows = 500;
    std::atomic<bool> done{false};
    std::thread merger([&] {
        for (int i = 0; i < kRows; ++i) {
            Ref<KzSwitchTable> one(table(0, {row(i, 5, i % 28)}), "test");
            one->rel_ref("test");
            shared->add(*one, string("node2"));
        }
        done = true;
    });
    int listings = 0;
    while (!done.load()) {
        shared->displaySwitchTable();
        ++listings;
        // A pause between listings lets the merger take the table's lock (readers back to back would keep a
        // writer waiting, and under a sanitizer a listing of thousands of rows is slow).
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    merger.join();
    EXPECT_EQ(shared->tasksUpdated(), kRows);
    // Each listing: a header "..., N rows." then rows for task instances 0 .. N-1.
    int expected = 0;
    int next = 0;
    int checked = 0;
    for (const std::string& line : log.lines()) {
        const size_t at = line.find(" rows.");
        if (line.rfind("Network Table (1,0) of step node1.7.0", 0) == 0 && at != std::string::npos) {
            ASSERT_EQ(next, expected) << "a listing ended short";
            expected = std::stoi(line.substr(line.rfind(", ", at) + 2));
            next = 0;
            ++checked;
        } else if (line.rfind("    task instance ", 0) == 0) {
            ASSERT_EQ(line.rfind("    task instance " + std::to_string(next) + " adapter 5 window ", 0), 0u)
                << line;
            ++next;
        }
    }
    EXPECT_EQ(next, expected);
    EXPECT_EQ(checked, listings);
}

TEST_F(NetworkTables, TheStatusFileRecordsKeepTheHeadersAndEightColumns) {
    KzSwitchTableList list;
    Ref<KzSwitchTable> three(table(0, {row(0, 5, 1), row(1, 5, 2), row(2, 6, 3)}), "test");
    three->rel_ref("test");
    Ref<KzSwitchTable> empty(table(1), "test");
    empty->rel_ref("test");
    list.insertNetworkTable(three.get());
    list.insertNetworkTable(empty.get());
    int entries = 0;
    std::vector<unsigned char> block = network_table_records(list, entries);
    EXPECT_EQ(entries, 5);
    EXPECT_EQ(block.size(), 200u);

    harness::TempDir dir("kelda-ntbl");
    StatusFile f(string(dir.path().c_str()), string("node1.7.0"));
    ASSERT_EQ(f.create(), StatusFile::OK);
    ASSERT_EQ(f.save(StatusFile::NETWORK_TABLE_COUNT, entries), StatusFile::OK);
    ASSERT_EQ(f.save(StatusFile::NETWORK_TABLE_DATA, block.data(), block.size()), StatusFile::OK);
    int read_entries = 0;
    std::vector<unsigned char> read_block;
    ASSERT_EQ(f.restore(StatusFile::NETWORK_TABLE_COUNT, read_entries), StatusFile::OK);
    ASSERT_EQ(f.restore(StatusFile::NETWORK_TABLE_DATA, read_block), StatusFile::OK);

    KzSwitchTableList back;
    ASSERT_EQ(restore_network_table_records(read_block, read_entries, back), 1);
    ASSERT_EQ(back.size(), 2);
    for (int i = 0; i < 2; ++i) {
        KzSwitchTable* want = list.getSwitchTable(i);
        KzSwitchTable* got = back.getSwitchTable(i);
        SCOPED_TRACE(i);
        EXPECT_EQ(got->jobKey, want->jobKey);
        EXPECT_EQ(got->networkId, want->networkId);
        EXPECT_EQ(got->tableClass, want->tableClass);
        EXPECT_EQ(got->tableNumber, want->tableNumber);
        EXPECT_EQ(got->usageFlagOn, want->usageFlagOn);
        EXPECT_EQ(got->usageFlagOff, want->usageFlagOff);
        EXPECT_EQ(got->adapterFamily, want->adapterFamily);
        EXPECT_EQ(got->stepId.length(), 0);
        EXPECT_EQ(got->usageText.length(), 0);
        ASSERT_EQ(got->rows.size(), want->rows.size());
        for (size_t j = 0; j < got->rows.size(); ++j) {
            const KzSwitchTable::Row& g = got->rows[j];
            const KzSwitchTable::Row& w = want->rows[j];
            EXPECT_EQ(std::vector<int>({g.taskInstanceId, g.usageInt6, g.usageInt1, g.usageInt2, g.adapterId,
                                        g.usageInt4, g.usageInt5, g.usageInt3}),
                      std::vector<int>({w.taskInstanceId, w.usageInt6, w.usageInt1, w.usageInt2, w.adapterId,
                                        w.usageInt4, w.usageInt5, w.usageInt3}));
            EXPECT_EQ(g.usageLong, 0u);
        }
    }
    // A damaged block gives nothing back, not even the tables before the damage: a header that promises more
    // rows than there are, or a negative row count. A block of the wrong length is refused.
    std::vector<unsigned char> damaged(block.begin(), block.begin() + 80);
    KzSwitchTableList short_list;
    EXPECT_EQ(restore_network_table_records(damaged, 2, short_list), -1);
    EXPECT_EQ(short_list.size(), 0);
    std::vector<unsigned char> negative = block;
    const int minus = -1;
    std::memcpy(negative.data() + 4 * kNetworkTableEntry + 36, &minus, sizeof minus);
    EXPECT_EQ(restore_network_table_records(negative, 5, short_list), -1);
    EXPECT_EQ(short_list.size(), 0);
    EXPECT_EQ(restore_network_table_records(damaged, 3, short_list), 0);
}

std::vector<std::pair<std::string, int>> g_reports;
void record_report(KzSwitchAdapter* a, int failed) {
    g_reports.emplace_back(std::string(a->adapterName().data()), failed);
}

TEST_F(NetworkTables, AdapterWindowsAreGivenHeldAndFreed) {
    g_reports.clear();
    KzSwitchAdapter::setFailureListener(&record_report);
    Ref<KzSwitchAdapter> sw(new KzSwitchAdapter("sn0"), "test");
    sw->switchAdapterId(5);
    sw->networkId(7);
    sw->setWindows({1, 2, 3, 4});
    Ref<KzSwitchTable> a(table(0, {row(0, 5, 1), row(1, 5, 2), row(2, 6, 3)}), "test");
    a->rel_ref("test");
    Ref<KzSwitchTable> b(table(0, {row(0, 5, 2)}), "test");
    b->rel_ref("test");
    Ref<KzSwitchTable> outside(table(0, {row(0, 5, 9)}), "test");
    outside->rel_ref("test");
    string error;
    std::vector<int> free_windows;

    // Row 2 is another adapter's: only windows 1 and 2 are this one's.
    EXPECT_EQ(sw->loadSwitchTable(string("s1"), a.get(), error), 0) << error.data();
    sw->getAvailableWidList(free_windows);
    EXPECT_EQ(free_windows, std::vector<int>({3, 4}));
    EXPECT_STREQ(sw->windowHolder(2).data(), "s1");
    // Window 2 is held: another step cannot load it, a window the adapter does not have neither.
    EXPECT_NE(sw->loadSwitchTable(string("s2"), b.get(), error), 0);
    EXPECT_NE(std::string(error.data()).find("window 2 of adapter sn0 is held by step s1"),
              std::string::npos);
    EXPECT_NE(sw->loadSwitchTable(string("s2"), outside.get(), error), 0);
    // Preempted, its windows may be taken by the preempting step.
    sw->preemptSwitchTable(string("s1"), a.get(), error);
    EXPECT_EQ(sw->loadSwitchTable(string("s2"), b.get(), error), 0);
    sw->clearPreemptedResources();
    EXPECT_STREQ(sw->windowHolder(2).data(), "s2");
    EXPECT_EQ(sw->freeSwitchTable(string("s2"), b.get(), error), 0);
    EXPECT_EQ(sw->unloadSwitchTable(string("s1"), a.get(), error), 0);
    sw->getAvailableWidList(free_windows);
    EXPECT_EQ(free_windows, std::vector<int>({1, 2, 3, 4}));
    EXPECT_TRUE(g_reports.empty());

    // A failed window refuses its load and its unload: the failure is reported; once its step freed it,
    // restoring the windows reports the recovery.
    EXPECT_EQ(sw->loadSwitchTable(string("s3"), a.get(), error), 0);
    SimpleVector<int> failed(0, 2);
    failed.insert(2);
    sw->windowFailure(failed, string());
    EXPECT_EQ(sw->actSwitchTable(*a, 5), 1);
    EXPECT_NE(sw->unloadSwitchTable(string("s3"), a.get(), error), 0);
    EXPECT_EQ(sw->restoreWindows(), 1);
    EXPECT_EQ(sw->freeSwitchTable(string("s3"), a.get(), error), 0);
    EXPECT_NE(sw->loadSwitchTable(string("s4"), b.get(), error), 0);
    EXPECT_EQ(sw->restoreWindows(), 0);
    EXPECT_EQ(sw->loadSwitchTable(string("s4"), b.get(), error), 0);
    using R = std::pair<std::string, int>;
    EXPECT_EQ(g_reports, std::vector<R>({R{"sn0", 1}, R{"sn0", 1}, R{"sn0", 0}}));
    KzSwitchAdapter::setFailureListener(nullptr);
}

TEST_F(NetworkTables, FunctorsGoOnOrStopAsTheirOperationNeeds) {
    Ref<KzSwitchAdapter> sw(new KzSwitchAdapter("sn0"), "test");
    sw->switchAdapterId(5);
    Ref<KzSwitchTable> t(table(0, {row(0, 5, 1)}), "test");
    t->rel_ref("test");
    KzAdapter* adapter = sw.get();
    DisableSWT disable(string("test: Disable Switch Table"));
    LoadSWT load(string("test: Load Switch Table"));
    EXPECT_EQ(disable(adapter, nullptr, t.get()), 1);
    EXPECT_EQ(load(adapter, nullptr, t.get()), 1);
    EXPECT_EQ(load.textLoaded, std::vector<int>({1}));
    SimpleVector<int> failed(0, 2);
    failed.insert(1);
    sw->recordWindowFailure(failed, string());
    // A failing disable stops the traversal; a failing load stops it too (every table is required).
    EXPECT_EQ(disable(adapter, nullptr, t.get()), 0);
    EXPECT_EQ(disable.result, 1);
    LoadSWT again(string("test: Load Switch Table"));
    EXPECT_EQ(again(adapter, nullptr, t.get()), 0);
    EXPECT_NE(again.errorText.length(), 0);
    EXPECT_EQ(again.textLoaded, std::vector<int>({0}));
    // A failing enable stops it as well: the resume fails at the first adapter that cannot enable.
    EnableSWT enable(string("test: Enable Switch Table"));
    EXPECT_EQ(enable(adapter, nullptr, t.get()), 0);
    EXPECT_EQ(enable.result, 1);
}

TEST(RemoveDir, RemovesTheTreeButNoLinkTarget) {
    harness::TempDir dir("kelda-rmdir");
    const std::string top = dir.path() + "/step";
    const std::string outside = dir.path() + "/outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    write_file(outside + "/keep", "kept\n");
    ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((top + "/a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((top + "/a/b").c_str(), 0755), 0);
    write_file(top + "/a/b/file", "x");
    write_file(top + "/top_file", "y");
    ASSERT_EQ(::symlink(outside.c_str(), (top + "/a/link_to_dir").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/keep").c_str(), (top + "/link_to_file").c_str()), 0);
    EXPECT_EQ(removeDir(top.c_str()), 0);
    EXPECT_EQ(::access(top.c_str(), F_OK), -1);
    EXPECT_EQ(harness::read_file(outside + "/keep"), "kept\n");

    // A link in place of the tree is not followed.
    const std::string link = dir.path() + "/linked";
    ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
    EXPECT_EQ(removeDir(link.c_str()), -1);
    EXPECT_EQ(harness::read_file(outside + "/keep"), "kept\n");
    EXPECT_EQ(removeDir((dir.path() + "/missing").c_str()), -1);
}

// Of the threads that find a final table complete at once, one alone may load it; an incomplete table, and
// a table loaded or claimed before, is claimed by none.
TEST_F(NetworkTables, ACompleteTableIsClaimedForItsLoadOnce) {
    Ref<KzSwitchTable> shared(table(0), "test");
    shared->rel_ref("test");
    Ref<KzSwitchTable> rows(table(0, {row(0, 5, 1), row(1, 5, 2)}), "test");
    rows->rel_ref("test");
    shared->add(*rows, string("node2"));
    ASSERT_EQ(shared->tasksUpdated(), 2);
    EXPECT_EQ(shared->claimLoad(3), 0);
    std::atomic<int> claims{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] { claims += shared->claimLoad(2); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(claims.load(), 1);
    Ref<KzSwitchTable> loaded(table(1), "test");
    loaded->rel_ref("test");
    loaded->add(*rows, string("node2"));
    loaded->isLoaded(1);
    EXPECT_EQ(loaded->claimLoad(2), 0);
}

}  // namespace
