// The lock order: locks of declared classes taken out of order abort naming both classes, through orders
// that add up; in-order, peer, unrelated and nested shared holds pass; a contradicting declaration aborts.
#include <gtest/gtest.h>

#include "kzrapi/thread/LockOrder.h"
#include "kzrapi/thread/Mutex.h"
#include "kzrapi/thread/Semaphore.h"

namespace {

// Orders of classes of these tests only; they add up with the framework's.
const LockOrder kOuterInner("the lock order test", {{"test.outer"}, {"test.middle", "test.peer"}});
const LockOrder kMiddleInner("the lock order test", {{"test.middle"}, {"test.inner"}});

LockClass* lock_class(const char* name) {
    return LockClass::named(name);
}

class LockOrderTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!LockOrder::checked) {
            GTEST_SKIP() << "the lock order is checked in debug and sanitizer builds only";
        }
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

using LockOrderDeathTest = LockOrderTest;

TEST_F(LockOrderDeathTest, TakingALockOutOfOrderAbortsNamingBothClasses) {
    // Directly declared, for semaphores held exclusive or shared and for a mutex.
    EXPECT_DEATH(
        {
            Semaphore outer(lock_class("test.outer"));
            Semaphore middle(lock_class("test.middle"));
            middle.pr();
            outer.p();
        },
        "Lock order violated: taking test.outer while holding test.middle");
    EXPECT_DEATH(
        {
            Mutex outer(lock_class("test.outer"));
            Semaphore peer(lock_class("test.peer"));
            peer.p();
            outer.lock();
        },
        "taking test.outer while holding test.peer");
    // Through two orders: outer before middle, middle before inner.
    EXPECT_DEATH(
        {
            Semaphore outer(lock_class("test.outer"));
            Semaphore inner(lock_class("test.inner"));
            inner.p();
            outer.pr();
        },
        "taking test.outer while holding test.inner");
}

TEST_F(LockOrderTest, InOrderPeerUnrelatedAndNestedReadHoldsPass) {
    Semaphore outer(lock_class("test.outer"));
    Semaphore middle(lock_class("test.middle"));
    Semaphore peer(lock_class("test.peer"));
    Semaphore inner(lock_class("test.inner"));
    Semaphore unrelated(lock_class("test.unrelated"));
    Semaphore signal(0, 0, 0);

    outer.pr();
    middle.p();
    inner.p();
    EXPECT_EQ(LockOrder::holds(), 3);
    inner.v();
    middle.v();
    // A nested read of the outer lock while a later lock is held is no wait and no violation.
    middle.pr();
    outer.pr();
    outer.v();
    middle.v();
    outer.v();

    // Peers of one level, and classes no order relates, in either order.
    peer.p();
    middle.p();
    middle.v();
    peer.v();
    unrelated.p();
    outer.p();
    outer.v();
    unrelated.v();
    // A signal has no class and is not counted.
    signal.post();
    inner.p();
    signal.wait();
    inner.v();
    EXPECT_EQ(LockOrder::holds(), 0);

    EXPECT_TRUE(LockOrder::before(lock_class("test.outer"), lock_class("test.inner")));
    EXPECT_FALSE(LockOrder::before(lock_class("test.inner"), lock_class("test.outer")));
    EXPECT_FALSE(LockOrder::before(lock_class("test.middle"), lock_class("test.peer")));
    // The framework's own order.
    EXPECT_TRUE(LockOrder::before(lock_class("Configuration"), lock_class("JobQueue")));
}

TEST_F(LockOrderDeathTest, ADeclarationAgainstTheOrdersInForceAbortsNamingBoth) {
    EXPECT_DEATH(LockOrder("a daemon", {{"test.inner"}, {"test.outer"}}),
                 "The lock order of a daemon puts test.inner before test.outer");
    EXPECT_DEATH(LockOrder("a daemon", {{"test.cycle"}, {"test.cycle"}}), "test.cycle before test.cycle");
}

}  // namespace
