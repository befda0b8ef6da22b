// Steps and their parts: states, flags, nodes and tasks, task variables, usage records.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "job_test_util.h"
#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"

using namespace job_test;

namespace {

using StepTest = JobModelTest;

// Codes 0 to 22 have names; values outside that range, on either side, give "Unknown" rather than
// reading past the names.
TEST(StepStateTest, Names) {
    struct Case {
        int code;
        const char* name;
    } cases[] = {
        {0, "Idle"},
        {1, "Pending"},
        {2, "Starting"},
        {3, "Running"},
        {4, "Complete Pending"},
        {5, "Reject Pending"},
        {6, "Remove Pending"},
        {7, "Vacate Pending"},
        {8, "Completed"},
        {9, "Rejected"},
        {10, "Removed"},
        {11, "Vacated"},
        {12, "Canceled"},
        {13, "Not Run"},
        {14, "Terminated"},
        {15, "Unexpanded"},
        {16, "Submission Error"},
        {17, "Hold"},
        {18, "Deferred"},
        {19, "Not Queued"},
        {20, "Preempted"},
        {21, "Preempt Pending"},
        {22, "Resume Pending"},
        {23, "Unknown"},
        {-1, "Unknown"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(Step::stateName(static_cast<Step::state_code>(c.code)), c.name) << c.code;
    }
    Step s;
    EXPECT_STREQ(s.stateName(), "Idle");
    EXPECT_STREQ(specification_name(40006), "STEP_STATE");
}

TEST(StepStateTest, ChangeAndRestore) {
    // The clock is set in microseconds but advanced in seconds: advance(5) moves the change time
    // from 1700000000 to 1700000005.
    TestClock clock(1700000000LL * 1000000);
    kz_set_clock(&clock);
    Step s;
    s.changeState(Step::STATE_PENDING);
    clock.advance(5);
    s.changeState(Step::STATE_RUNNING);
    EXPECT_EQ(s.state(), Step::STATE_RUNNING);
    EXPECT_EQ(s.stateCopy(), Step::STATE_RUNNING);
    // Only the state just before the last change is kept, so Pending has replaced the initial
    // Idle.
    EXPECT_EQ(s.previousState(), Step::STATE_PENDING);
    EXPECT_EQ(s.stateChangeTime(), 1700000005);
    EXPECT_STREQ(s.stateName(), "Running");
    // Sets the state, its copy, the previous state and the time from the arguments and does not
    // ask the clock, which is why the time is 42.
    s.restoreState(Step::STATE_COMPLETED, Step::STATE_RUNNING, 42);
    EXPECT_EQ(s.state(), Step::STATE_COMPLETED);
    EXPECT_EQ(s.stateCopy(), Step::STATE_COMPLETED);
    EXPECT_EQ(s.previousState(), Step::STATE_RUNNING);
    EXPECT_EQ(s.stateChangeTime(), 42);
    // Has to happen before the local clock goes out of scope, or the global pointer would dangle.
    kz_set_clock(nullptr);
}

TEST(StepStateTest, FlagsAndHolds) {
    Step s;
    EXPECT_FALSE(s.isHeld());
    EXPECT_EQ(s.jobKey(), -1);
    EXPECT_EQ(s.ckptApiPort(), -1);
    // Any one of these four bits is enough to hold the step; NO_ALLOCATE is added to show that
    // other bits do not disturb the check.
    for (int bit : {0x2, 0x8, 0x10, 0x8000}) {
        s.setFlags(bit | Step::NO_ALLOCATE, 1, 2, 3);
        EXPECT_TRUE(s.isHeld()) << bit;
    }
    // setFlags replaces the whole word, so the hold bit left by the loop is gone and the step is
    // no longer held.
    s.setFlags(Step::NO_ALLOCATE | Step::CHECKPOINTING, 4, 5, 6);
    EXPECT_FALSE(s.isHeld());
    EXPECT_EQ(s.flagValue(0), 4);
    EXPECT_EQ(s.flagValue(2), 6);
    // There are three values, at indexes 0 to 2; an index past them gives 0.
    EXPECT_EQ(s.flagValue(3), 0);
}

TEST(StepVarsTest, Defaults) {
    StepVars v;
    EXPECT_EQ(v.flags(), 16);
    EXPECT_EQ(v.checkpoint(), StepVars::CKPT_NOT_ENABLED);
    EXPECT_EQ(v.holdKind(), 0);
    EXPECT_EQ(v.userPriority(), 50);
    EXPECT_EQ(v.wallClockHard(), StepVars::NO_LIMIT);
    EXPECT_EQ(v.ckptTimeSoft(), StepVars::NO_LIMIT);
    EXPECT_FALSE(v.flagIsSet(StepVars::SCALE_ACROSS));
    v.flags(v.flags() | StepVars::SCALE_ACROSS);
    EXPECT_TRUE(v.flagIsSet(StepVars::SCALE_ACROSS | StepVars::MPICH));
    // A new step has variables; a step list has none.
    Step s;
    EXPECT_NE(s.stepVars(), nullptr);
    StepList l;
    // Code that handles a step list through the same interface must therefore check for null.
    EXPECT_EQ(l.stepVars(), nullptr);
}

TEST_F(StepTest, NodesAndTasks) {
    std::unique_ptr<Step> s(full_step(0, nullptr));
    Task* master = s->masterTask();
    ASSERT_NE(master, nullptr);
    EXPECT_TRUE(master->isMaster());
    Task* other = s->getAnyNonMasterTask();
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(other->isMaster());
    // Two nodes, two tasks each, two instances per task.
    EXPECT_EQ(s->taskInstanceCount(), 8);
    // A null cursor starts the walk at the first node. Its two tasks with two instances each give
    // the count of 4 below, and the two nodes together give 8.
    UiLink<Node>* cursor = nullptr;
    Node* node = s->nodes().next(cursor);
    EXPECT_EQ(node->initiatorCount(0), 4);
    EXPECT_EQ(node->initiatorCount(1), 2);

    // A step without nodes answers with null and 0, so callers need no separate check for
    // emptiness.
    Step empty;
    EXPECT_EQ(empty.masterTask(), nullptr);
    EXPECT_EQ(empty.getAnyNonMasterTask(), nullptr);
    EXPECT_EQ(empty.taskInstanceCount(), 0);
}

TEST_F(StepTest, ResourceRequirementsByName) {
    Task t;
    t.addResourceReq("ConsumableCpus", 1);
    t.addResourceReq("ConsumableMemory", 512);
    // Adding a name that is already there overwrites its value: ConsumableCpus goes from 1 to 4,
    // not to 5, and the list stays at two entries.
    t.addResourceReq("ConsumableCpus", 4);
    ASSERT_EQ(t.resourceReqs().count(), 2);
    UiLink<KzResourceReq>* cursor = nullptr;
    KzResourceReq* cpus = t.resourceReqs().next(cursor);
    EXPECT_STREQ(cpus->name().data(), "ConsumableCpus");
    EXPECT_EQ(cpus->value(), 4);
    EXPECT_EQ(cpus->mplCount(), 1);
    // The key is handed over to the caller, who has to release it with deallocate().
    Element* key = cpus->key();
    EXPECT_TRUE(cpus->matches(key));
    key->deallocate();
    t.removeResourceReqs();
    EXPECT_EQ(t.resourceReqs().count(), 0);
}

// The path is split at its last slash. Without a slash the directory is empty, with a trailing
// slash the name is empty, and a file directly under the root keeps "/" as its directory.
TEST(TaskVarsTest, SettersDeriveAndTheCopyDerivesAgain) {
    struct Case {
        const char* path;
        const char* dir;
        const char* name;
    } cases[] = {
        {"/usr/bin/sim", "/usr/bin", "sim"},
        {"/sim", "/", "sim"},
        {"sim", "", "sim"},
        {"", "", ""},
        {"dir/", "dir", ""},
    };
    for (const Case& c : cases) {
        TaskVars v;
        v.executable(c.path);
        v.taskExecutable(c.path);
        EXPECT_STREQ(v.executableDir().data(), c.dir) << c.path;
        EXPECT_STREQ(v.executableName().data(), c.name) << c.path;
        EXPECT_STREQ(v.taskExecutableDir().data(), c.dir) << c.path;
        EXPECT_STREQ(v.taskExecutableName().data(), c.name) << c.path;
    }
    TaskVars source;
    fill(source);
    TaskVars copy(source);
    // Comparing the full text covers the derived directories and names as well as the fields that
    // were set.
    EXPECT_EQ(text_of(copy), text_of(source));
    EXPECT_EQ(copy.executableNumber(), 3);
    EXPECT_EQ(copy.executableSize(), 0x123456789LL);
}

TEST(UsageTest, UpdateRusage) {
    rusage64 sum{};
    sum.ru_utime_sec = 1;
    sum.ru_utime_usec = 900000;
    sum.ru_maxrss = 50;
    sum.ru_minflt = 3;
    rusage64 add{};
    add.ru_utime_sec = 2;
    add.ru_utime_usec = 200000;
    add.ru_stime_usec = 5;
    add.ru_maxrss = 40;
    add.ru_minflt = 4;
    add.ru_nivcsw = 9;
    // Times are added with a carry: 900000 + 200000 microseconds is 1100000, so 100000 stays and
    // the seconds become 1 + 2 + 1 = 4. Counters such as ru_minflt are summed, but ru_maxrss keeps
    // the larger value, 50 rather than 90.
    EXPECT_EQ(update_rusage(&sum, &add), 0);
    EXPECT_EQ(sum.ru_utime_sec, 4);
    EXPECT_EQ(sum.ru_utime_usec, 100000);
    EXPECT_EQ(sum.ru_stime_usec, 5);
    EXPECT_EQ(sum.ru_maxrss, 50);
    EXPECT_EQ(sum.ru_minflt, 7);
    EXPECT_EQ(sum.ru_nivcsw, 9);

    rusage64 before = sum;
    rusage64 bad{};
    // One bad field per round: negative seconds, microseconds at 1000000, which is one past the
    // largest legal value, and negative microseconds.
    for (int which = 0; which < 3; ++which) {
        bad = {};
        if (which == 0) {
            bad.ru_utime_sec = -1;
        } else if (which == 1) {
            bad.ru_stime_usec = 1000000;
        } else {
            bad.ru_utime_usec = -5;
        }
        // The valid counter would show up in sum if anything were added before the times had been
        // checked.
        bad.ru_minflt = 100;
        EXPECT_EQ(update_rusage(&sum, &bad), -4) << which;
        EXPECT_EQ(Rusage(sum), Rusage(before));
    }
}

TEST(UsageTest, DispatchUsageEventsAssignAndDup) {
    TestClock clock(1700000000LL * 1000000);
    kz_set_clock(&clock);
    DispatchUsage d;
    // update_event takes its time from the caller, while update_usage stamps its event from the
    // clock; hence 123 and 1700000000 below.
    d.update_event(1, "started", 123);
    Rusage job(usage_numbered(9));
    // The null starter usage leaves that total at its default. The job usage is recorded both in
    // the new event and as the current total.
    d.update_usage(2, "checkpointed", nullptr, &job);
    ASSERT_EQ(d.events().size(), 2);
    EXPECT_EQ(d.events()[0]->time, 123);
    EXPECT_EQ(d.events()[1]->time, 1700000000);
    EXPECT_STREQ(d.events()[1]->name.data(), "checkpointed");
    EXPECT_EQ(d.events()[1]->jobUsage, job);
    EXPECT_EQ(d.jobUsage(), job);
    EXPECT_EQ(d.starterUsage(), Rusage());

    DispatchUsage stored;
    stored.update_event(7, "old", 1);
    // assign copies from d into its argument, the reverse of the usual direction, and replaces the
    // old event there. The check that d still has two events depends on this.
    d.assign(&stored);
    EXPECT_EQ(text_of(stored), text_of(d));
    // dup gives the caller a copy with no references, so a unique_ptr may own it.
    std::unique_ptr<DispatchUsage> copy(d.dup());
    EXPECT_EQ(text_of(*copy), text_of(d));
    EXPECT_EQ(copy->display_ref(), 0);
    d.assign(&d);  // no effect
    EXPECT_EQ(d.events().size(), 2);
    kz_set_clock(nullptr);
}

TEST_F(StepTest, MachineUsagesHoldTheirDispatchUsages) {
    auto* d = new DispatchUsage();
    d->get_ref("status");
    // The size is exact for a 14-character pointer such as 0x55d0c1a2b3c0: 63 characters and the
    // null byte. A longer message needs a larger buffer.
    char text[64];
    std::snprintf(text, sizeof text, "DispatchUsage(%p) reference count incremented to 2\n",
                  static_cast<void*>(d));
    {
        // Declared before the step so that it outlives it.
        LogCapture log(D_REFCOUNT);
        Step s;
        EXPECT_EQ(s.findMachineUsage("m1"), nullptr);
        // getMachineUsage creates the entry on first use and returns the same one afterwards;
        // findMachineUsage never creates.
        MachineUsage* mu = s.getMachineUsage("m1");
        EXPECT_EQ(s.getMachineUsage("m1"), mu);
        EXPECT_EQ(s.findMachineUsage("m1"), mu);
        // The cast picks the overload that takes a machine, since a bare nullptr could also mean a
        // name.
        EXPECT_EQ(s.findMachineUsage(static_cast<const KzMachine*>(nullptr)), nullptr);
        mu->addDispatchUsage(d);
        EXPECT_EQ(d->display_ref(), 2);
        EXPECT_TRUE(log.contains(text));
        EXPECT_TRUE(log.contains("void MachineUsage::addDispatchUsage(DispatchUsage*): "));
    }
    // The step's machine usage released its reference.
    EXPECT_EQ(d->display_ref(), 1);
    // Gives back the "status" reference, the last one left.
    d->rel_ref("status");
}

TEST_F(StepTest, MachineStatusList) {
    std::unique_ptr<Step> s(full_step(0));
    Step::MachineStatusList::cursor_t cursor = nullptr;
    KzMachine* first = s->getFirstMachine(cursor);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->name().data(), "m1.example");
    EXPECT_EQ(s->getNextMachine(cursor), nullptr);
    ASSERT_NE(s->machineStatus(*first), nullptr);
    EXPECT_EQ(s->machineStatus(*first)->state(), Status::STATE_RUNNING);
    // Looking up by machine and by name must reach the same usage record.
    EXPECT_EQ(s->findMachineUsage(first), s->findMachineUsage("m1.example"));

    // A received step's machines are the process's own machine objects.
    auto got = decode<Step>(encode(*s, false), false);
    ASSERT_NE(got, nullptr);
    // The cursor was left at the end by the walk above; getFirstMachine starts over whatever it
    // holds.
    EXPECT_EQ(got->getFirstMachine(cursor), first);
    Step empty;
    EXPECT_EQ(empty.getFirstMachine(cursor), nullptr);
}

}  // namespace
