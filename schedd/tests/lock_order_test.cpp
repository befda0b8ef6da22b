// The job manager's declared lock order: a step's lock taken while the job store's tree lock (or the step
// counters' lock) is held aborts naming both, and so does the tree lock under a component's value lock; the
// other way round is in order.
#include <gtest/gtest.h>

#include "kzrapi/model/Step.h"
#include "schedd/KwDaemon.h"

namespace {

KwDaemon& daemon_object() {
    static KwDaemon* d = new KwDaemon(1);
    return *d;
}

class ScheddLockOrderTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!LockOrder::checked) {
            GTEST_SKIP() << "the lock order is checked in debug and sanitizer builds only";
        }
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

using ScheddLockOrderDeathTest = ScheddLockOrderTest;

TEST_F(ScheddLockOrderDeathTest, AStepLockUnderTheTreeLockAbortsNamingBoth) {
    EXPECT_DEATH(
        {
            KwDaemon& d = daemon_object();
            Step* step = Step::_allocFcn();
            d.globalScheddTreeLock().pr();
            step->stepLock().p();
        },
        "Lock order violated: taking Step while holding globalScheddTreeLock");
}

TEST_F(ScheddLockOrderDeathTest, TheStoreOrAStepUnderAComponentsValueLockAbortsNamingBoth) {
    EXPECT_DEATH(
        {
            KwDaemon& d = daemon_object();
            d.spool().errorLock().p();
            d.globalScheddTreeLock().p();
        },
        "Lock order violated: taking globalScheddTreeLock while holding spoolErrorLock");
    EXPECT_DEATH(
        {
            KwDaemon& d = daemon_object();
            Step* step = Step::_allocFcn();
            d.countLock().p();
            step->stepLock().p();
        },
        "Lock order violated: taking Step while holding count_lock");
}

TEST_F(ScheddLockOrderTest, TheTreeLockUnderAStepLockAndTheCountersUnderItAreInOrder) {
    KwDaemon& d = daemon_object();
    Step* step = Step::_allocFcn();
    step->get_ref("test");
    step->stepLock().p();
    d.globalScheddTreeLock().p();
    d.globalScheddTreeLock().v();
    d.countLock().p();
    d.countLock().v();
    step->stepLock().v();
    EXPECT_EQ(LockOrder::holds(), 0);
    step->rel_ref("test");
}

}  // namespace
