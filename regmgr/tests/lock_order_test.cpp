// The intake of adapter lists (a node's machine lock, then the adapter status path) and the status
// management run (the path, then the machines of the interfaces that went down) at once, with heartbeats
// and reports beside them: the locks are always taken in one order, so they all finish.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "regmgr/tests/regmgr_test_util.h"

namespace {

using regmgr_unit::RegMgrTest;

class LockOrder : public RegMgrTest {};

TEST_F(LockOrder, IntakeAndStatusRunsTogetherNeverDeadlock) {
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

    std::thread intake_thread([&] {
        for (int k = 0; k < kRounds; ++k) {
            intake("node1", {{"eth0", "10.0.1.11"}, {"eth1", "10.0.2.11"}});
            intake("node2", {{"eth0", "10.0.1.12"}});
        }
        ++finished;
    });
    std::thread status_thread([&] {
        // Every run finds the interfaces overdue (retries 0): it marks them down on their machines.
        for (int k = 0; k < kRounds; ++k) {
            clock.advance(2);
            c->status.run();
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

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (finished.load() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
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

}  // namespace
