// The switch adapter stand-in: windows allocated and held in its state file (read back by a new adapter,
// edited from outside), the control file's failures, and its wire form inside an aggregate adapter.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/KzAggregateAdapter.h"
#include "kzrapi/model/KzNetworkReq.h"
#include "kzrapi/model/KzSwitchAdapter.h"
#include "kzrapi/model/KzSwitchTable.h"
#include "machine_test_util.h"

using namespace machine_test;

namespace {

// Every test works on two files in a temporary directory of its own. The state file carries the
// windows from one adapter object to the next, and the control file is how a test orders failures.
class SwitchStandIn : public MachineFamilyTest {
protected:
    void SetUp() override {
        MachineFamilyTest::SetUp();
        // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/kelda-switch-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        state = dir + "/switch.sn0.state";
        control = dir + "/switch.sn0.control";
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
        MachineFamilyTest::TearDown();
    }
    // Each call builds a new adapter over the same two files, which is how the tests play a
    // restart. An existing state file is read back; without one, a file with four free windows, 0
    // to 3, is written.
    Ref<KzSwitchAdapter> adapter() {
        Ref<KzSwitchAdapter> a(new KzSwitchAdapter("sn0"), "test");
        a->configure(4, 7, 11);
        a->networkId(7);
        a->switchAdapterId(11);
        // An ASSERT cannot be used here, because it needs a function that returns void.
        EXPECT_EQ(a->setFiles(state, control), 0);
        return a;
    }
    // A file that is missing reads as an empty text, so a comparison fails visibly instead of
    // throwing.
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the next adapter call reads it. Former content is replaced.
    static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    // Returns the window number, or -1 when none was given. allocateResources reports success with
    // a nonzero value, unlike the switch table calls below, where 0 is success.
    static int allocate(KzSwitchAdapter& a, const char* step, int task) {
        KzNetworkReq req;
        req.stepId = step;
        req.taskInstanceId = task;
        req.networkId = 7;
        KzAdapterUsage usage;
        return a.allocateResources(req, usage) != 0 ? usage.usageInt1 : -1;
    }
    // A table of the step holding the given windows on adapter 11.
    static Ref<KzSwitchTable> table(std::vector<int> windows) {
        Ref<KzSwitchTable> t(new KzSwitchTable(), "test");
        t->networkId = 7;
        for (int w : windows) {
            KzSwitchTable::Row r;
            r.adapterId = 11;
            r.usageInt1 = w;
            t->rows.push_back(r);
        }
        return t;
    }
    std::string dir, state, control;
};

TEST_F(SwitchStandIn, WindowsAreAllocatedHeldInTheStateFileAndReadBackAfterARestart) {
    {
        // The inner block ends the first adapter before the second is made, so the second can know
        // the held windows only from the state file.
        Ref<KzSwitchAdapter> a = adapter();
        EXPECT_EQ(read(state), "0 free -\n1 free -\n2 free -\n3 free -\n");
        EXPECT_EQ(allocate(*a, "s1", 1), 0);
        EXPECT_EQ(allocate(*a, "s1", 2), 1);
        EXPECT_EQ(allocate(*a, "s2", 1), 2);
        EXPECT_EQ(read(state), "0 held s1\n1 held s1\n2 held s2\n3 free -\n");
        // The ".new" file beside the state file must not outlast an update.
        EXPECT_FALSE(std::filesystem::exists(state + ".new"));
    }
    // A new adapter (the daemon restarted) reads the windows held: only window 3 is left.
    Ref<KzSwitchAdapter> a = adapter();
    EXPECT_EQ(a->windowHolder(1), string("s1"));
    EXPECT_EQ(allocate(*a, "s3", 1), 3);
    EXPECT_EQ(allocate(*a, "s3", 2), -1);
    EXPECT_NE(std::string(a->lastError().data()).find("no free window"), std::string::npos);
    // The step consumes its windows again, then unloads them; a preempted step's windows may be taken.
    string error;
    // Consuming windows the step already holds succeeds. The temporary table lives until the end
    // of the full statement, so passing its raw pointer is valid for the call.
    EXPECT_EQ(a->consumeSwitchTable("s1", table({0, 1}).get(), error), 0);
    EXPECT_EQ(a->unloadSwitchTable("s1", table({0, 1}).get(), error), 0);
    // No table is passed, and the step's window 2 is still found. It keeps its holder's name while
    // preempted.
    EXPECT_EQ(a->preemptSwitchTable("s2", nullptr, error), 0);
    EXPECT_EQ(read(state), "0 free -\n1 free -\n2 preempted s2\n3 held s3\n");
    a->clearPreemptedResources();
    // Window 0 was freed by the unload above and is the lowest one free, so s4 gets it.
    EXPECT_EQ(allocate(*a, "s4", 1), 0);
    EXPECT_EQ(a->freeSwitchTable("s2", table({2}).get(), error), 0);
    EXPECT_EQ(read(state), "0 held s4\n1 free -\n2 free -\n3 held s3\n");
}

TEST_F(SwitchStandIn, RefreshReadsTheStateFileSoAnEditFromOutsideIsSeen) {
    Ref<KzSwitchAdapter> a = adapter();
    string error;
    ASSERT_EQ(a->record_status(error), 0);
    EXPECT_EQ(a->availableWindows(), (std::vector<int>{0, 1, 2, 3}));
    // The adapter still has all four windows free in memory. After the refresh, window 1 is out
    // because it is held and window 2 because it failed, which leaves 0 and 3.
    write(state, "0 free -\n1 held s9\n2 failed -\n3 free -\n");
    ASSERT_EQ(a->record_status(error), 0);
    EXPECT_EQ(a->availableWindows(), (std::vector<int>{0, 3}));
    EXPECT_EQ(a->resourceValue(2), 0);
    EXPECT_EQ(a->failedWindows(), (std::vector<int>{2}));
    // A state file that went away cannot be read: the refresh fails and the state is kept.
    std::filesystem::remove(state);
    EXPECT_NE(a->record_status(error), 0);
    EXPECT_EQ(a->availableWindows(), (std::vector<int>{0, 3}));
}

TEST_F(SwitchStandIn, TheControlFileFailsTheNthOperationOfAKindAndMarksWindowsFailed) {
    Ref<KzSwitchAdapter> a = adapter();
    // A line names the kind of operation, which call of that kind fails, and optionally the error
    // text. Kinds are counted separately, so the allocate calls do not bring the load failure
    // nearer.
    write(control, "fail load 2 no route to the switch\nfail allocate 1\nfail disable 1 busy\n");
    string error;
    EXPECT_EQ(allocate(*a, "s1", 1), -1);
    EXPECT_NE(std::string(a->lastError().data()).find("allocate on adapter sn0 failed"), std::string::npos);
    // The refused call took no window: the next one still gets window 0.
    EXPECT_EQ(allocate(*a, "s1", 1), 0);
    EXPECT_EQ(a->loadSwitchTable("s1", table({0}).get(), error), 0);
    // Only the second load fails. The third succeeds without any change to the control file.
    EXPECT_EQ(a->loadSwitchTable("s1", table({0}).get(), error), 1);
    EXPECT_EQ(error, string("no route to the switch"));
    EXPECT_EQ(a->loadSwitchTable("s1", table({0}).get(), error), 0);
    Ref<KzSwitchTable> t = table({0});
    // Action 5 is counted as a disable, so its first call meets "fail disable 1" and the second
    // passes.
    EXPECT_EQ(a->actSwitchTable(*t, 5), 1);
    EXPECT_EQ(a->actSwitchTable(*t, 5), 0);
    EXPECT_EQ(a->actSwitchTable(*t, 3), 0);
    // A changed file starts the counts again; failed windows are marked once and kept in the state file.
    write(control, "fail unload 1 adapter gone\nfailed 0 3\n");
    EXPECT_EQ(a->unloadSwitchTable("s1", t.get(), error), 1);
    EXPECT_EQ(error, string("adapter gone"));
    // Window 0 keeps its holder s1 when it is marked failed, while window 3, which nobody held,
    // shows "-".
    EXPECT_EQ(read(state), "0 failed s1\n1 free -\n2 free -\n3 failed -\n");
    // The rule named only the first unload, yet the second fails too, now that window 0 is marked
    // failed. Freeing the table still works.
    EXPECT_EQ(a->unloadSwitchTable("s1", t.get(), error), 1);
    EXPECT_EQ(a->freeSwitchTable("s1", t.get(), error), 0);
    // The control file still lists windows 0 and 3, but each mark is applied once per file
    // content, so the restored windows stay free.
    EXPECT_EQ(a->restoreWindows(), 0);
    EXPECT_EQ(read(state), "0 free -\n1 free -\n2 free -\n3 free -\n");
}

TEST_F(SwitchStandIn, SwitchAdaptersTravelInsideTheirAggregateInBothForms) {
    for (bool fast : {false, true}) {
        Ref<KzMachine> m(new KzMachine("node1"), "test");
        auto* aggregate = new KzAggregateAdapter("network7");
        Ref<KzSwitchAdapter> sw = adapter();
        sw->switchAdapterType(32);
        string error;
        ASSERT_EQ(allocate(*sw, "s1", 1), 0);
        // The failed mark reaches the adapter with the record_status call that follows, which must
        // run before the machine is sent.
        write(control, "failed 2\n");
        ASSERT_EQ(sw->record_status(error), 0);
        aggregate->addMember(sw.get());
        UiLink<KzAdapter>* cursor = nullptr;
        m->adapters().insert_last(aggregate, cursor);
        Ref<KzMachine> copy = through_wire(*m, fast);
        ASSERT_TRUE(copy) << (fast ? "fast" : "slow");
        std::vector<KzSwitchAdapter*> got;
        // The copy's adapter list holds the aggregate, so the switch adapter has to be collected
        // from inside it.
        switch_adapters_of(copy->adapters(), got);
        ASSERT_EQ(got.size(), 1u) << (fast ? "fast" : "slow");
        EXPECT_EQ(got[0]->adapterName(), string("sn0"));
        EXPECT_EQ(got[0]->networkId(), 7u);
        EXPECT_EQ(got[0]->switchAdapterId(), 11);
        EXPECT_EQ(got[0]->switchAdapterType(), 32);
        // The states travel without the holder: window 0 arrives as "0 held", with no mention of
        // s1.
        EXPECT_EQ(got[0]->windowStates(),
                  (std::vector<std::string>{"0 held", "1 free", "2 failed", "3 free"}));
        // Both files must go before the second pass. Otherwise its new adapter would read window 0
        // as held, and the allocation would not return 0.
        std::filesystem::remove(state);
        std::filesystem::remove(control);
    }
}

}  // namespace
