// The resource manager's declared lock orders: a lock of the machine table's order or of the mirror's
// taken out of its place aborts naming both classes; the daemon's own paths (the monitor's pass, a step's
// update in the mirror) run in order under the check in the other tests of this program.
#include <gtest/gtest.h>

#include "kzrapi/model/Model.h"
#include "resmgr/JobMirror.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/rmdSchedulerRegistrationManager.h"

namespace {

// Takes the lock and keeps it: the death tests end holding what they took.
void take(Semaphore& lock) KZ_NO_THREAD_SAFETY_ANALYSIS {
    lock.p();
}

class ResMgrLockOrderTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!LockOrder::checked) {
            GTEST_SKIP() << "the lock order is checked in debug and sanitizer builds only";
        }
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

using ResMgrLockOrderDeathTest = ResMgrLockOrderTest;

TEST_F(ResMgrLockOrderDeathTest, LocksTakenOutOfTheirPlaceAbortNamingBoth) {
    EXPECT_DEATH(
        {
            ResMgrMachine machine("nodeA");
            UpdateQueues queues;
            machine.writeLock("test");
            queues.lock("test");
        },
        "Lock order violated: taking Update Queues while holding ResMgrMachine");
    EXPECT_DEATH(
        {
            rmdSchedulerRegistrationManager registry;
            registry.writeLock("test");
            take(Machine::MachineSync);
        },
        "Lock order violated: taking MachineSync while holding scheduler_registrations");
    EXPECT_DEATH(
        {
            register_model_allocators();
            JobMirror mirror;
            Step* step = Step::_allocFcn();
            mirror.steps().readLock("test");
            take(step->stepLock());
        },
        "Lock order violated: taking Step while holding steppath");
}

TEST_F(ResMgrLockOrderTest, TheMachineTableOrderAndTheMirrorsOrderAreInOrder) {
    register_model_allocators();
    ResMgrMachine machine("nodeA");
    UpdateQueues queues;
    rmdSchedulerRegistrationManager registry;
    queues.lock("test");
    Machine::MachineSync.pr();
    machine.writeLock("test");
    registry.writeLock("test");
    registry.unlock("test");
    machine.unlock("test");
    Machine::MachineSync.v();
    queues.unlock("test");

    Ref<Job> job(Job::_allocFcn(), "test");
    Ref<Step> step(Step::_allocFcn(), "test");
    JobMirror mirror;
    job->jobLock().p();
    step->stepLock().p();
    mirror.steps().writeLock("test");
    mirror.steps().unlock("test");
    mirror.jobs().writeLock("test");
    mirror.jobs().unlock("test");
    step->stepLock().v();
    job->jobLock().v();
    EXPECT_EQ(LockOrder::holds(), 0);
}

}  // namespace
