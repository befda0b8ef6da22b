// The intake of adapter lists (a node's machine lock, then the adapter status path) and the status
// management run (the path, then the machines of the interfaces that went down) at once, with heartbeats
// and reports beside them: the locks are always taken in one order, so they all finish. The declared
// order (regmgr/LockOrder.h) is the one the lock-order check holds the locks to.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "kzrapi/thread/ThreadSafety.h"
#include "regmgr/LockOrder.h"
#include "regmgr/tests/regmgr_test_util.h"

namespace {

using regmgr_unit::RegMgrTest;

class RegMgrLockOrder : public RegMgrTest {};

TEST_F(RegMgrLockOrder, IntakeAndStatusRunsTogetherNeverDeadlock) {
    c->settings.setHeartbeat(1, 0, 9681);
    c->reporter.setQueues(
        [](OutboundTransAction* t) {
            Ref<OutboundTransAction> held(t, "test");
            return 1;
        },
        [](OutboundTransAction* t) {
            Ref<OutboundTransAction> held(t, "test");
            return 1;
        });
    c->localCheck.setLister([](std::vector<KzAdapterConfig::DownInterface>&) { return 0; });
    constexpr int kRounds = 2000;
    std::atomic<int> finished{0};
    std::atomic<bool> stop{false};
    // Rounds done by the intake and the status run together: a deadlock is no round for a while, however
    // slowly a loaded machine (or a sanitizer build) runs them.
    std::atomic<int> rounds{0};

    std::thread intake_thread([&] {
        for (int k = 0; k < kRounds; ++k) {
            intake("node1", {{"eth0", "10.0.1.11"}, {"eth1", "10.0.2.11"}});
            intake("node2", {{"eth0", "10.0.1.12"}});
            ++rounds;
        }
        ++finished;
    });
    std::thread status_thread([&] {
        // Every run finds the interfaces overdue (retries 0): it marks them down on their machines.
        for (int k = 0; k < kRounds; ++k) {
            clock.advance(2);
            c->status.run();
            ++rounds;
        }
        ++finished;
    });
    std::thread heartbeat_thread([&] {
        while (!stop.load()) {
            for (const char* a : {"10.0.1.11", "10.0.1.12"}) {
                c->receiver.received(reinterpret_cast<const unsigned char*>("KZ_HB\n"), 6, a, "10.0.1.9");
            }
            c->receiver.applyBatch();
        }
    });
    std::thread report_thread([&] {
        while (!stop.load()) {
            c->reporter.reportOnce();
        }
    });

    int seen = -1;
    auto last_progress = std::chrono::steady_clock::now();
    while (finished.load() < 2 &&
           std::chrono::steady_clock::now() - last_progress < std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (rounds.load() != seen) {
            seen = rounds.load();
            last_progress = std::chrono::steady_clock::now();
        }
    }
    if (finished.load() < 2) {
        // Threads stuck on each other's locks cannot be joined: the test ends the process.
        std::fprintf(stderr, "LockOrder: the intake and the status run are deadlocked\n");
        std::_Exit(1);
    }
    stop.store(true);
    intake_thread.join();
    status_thread.join();
    heartbeat_thread.join();
    report_thread.join();
    // The counters still match what the index holds.
    EXPECT_EQ(c->path.size(), 3);
    EXPECT_EQ(tracker("10.0.1.0").interfaceCount, 2);
    EXPECT_EQ(tracker("10.0.2.0").interfaceCount, 1);
    SubnetTable::SubnetTracker t = tracker("10.0.1.0");
    EXPECT_EQ(t.unknownCount + t.upCount + t.downCount, t.interfaceCount);
}

class RegMgrDeclaredOrder : public ::testing::Test {
protected:
    void SetUp() override {
        if (!LockOrder::checked) {
            GTEST_SKIP() << "the lock order is checked in debug and sanitizer builds only";
        }
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

using RegMgrDeclaredOrderDeathTest = RegMgrDeclaredOrder;

// The status run's former order: a machine's lock while an interface's lock is held (the locks are left
// held: the check aborts first).
void takeAMachineLockUnderAnInterfaceLock() KZ_NO_THREAD_SAFETY_ANALYSIS {
    Semaphore adapter(LockClass::named(regmgr_lock::kAdapter));
    Semaphore machine(LockClass::named(regmgr_lock::kMachine));
    adapter.p();
    machine.p();
}

TEST_F(RegMgrDeclaredOrderDeathTest, AMachineLockUnderAnInterfaceLockAbortsNamingBoth) {
    EXPECT_DEATH(takeAMachineLockUnderAnInterfaceLock(),
                 "Lock order violated: taking RegMgrMachine while holding RegMgrAdapter");
}

// The locks are taken and released in loops, which the static analysis cannot follow.
void takeTheRanksInOrder() KZ_NO_THREAD_SAFETY_ANALYSIS {
    std::vector<std::unique_ptr<Semaphore>> locks;
    for (const char* name :
         {regmgr_lock::kConfiguration, regmgr_lock::kStatusChangeQueue, regmgr_lock::kMachine,
          regmgr_lock::kAdapterStatusPath, regmgr_lock::kAdapter, regmgr_lock::kSubnets,
          regmgr_lock::kRegionMachineList, regmgr_lock::kHeartbeatStatusQueue}) {
        locks.push_back(std::make_unique<Semaphore>(LockClass::named(name)));
        locks.back()->p();
    }
    EXPECT_EQ(LockOrder::holds(), static_cast<int>(locks.size()));
    for (auto it = locks.rbegin(); it != locks.rend(); ++it) {
        (*it)->v();
    }
    EXPECT_EQ(LockOrder::holds(), 0);
}

TEST_F(RegMgrDeclaredOrder, TheRanksOutermostFirstAreInOrder) {
    takeTheRanksInOrder();
}

}  // namespace
