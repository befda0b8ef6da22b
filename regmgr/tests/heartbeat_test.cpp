// Heartbeat reception and status management: the datagrams the listen thread takes, heartbeats applied in
// batches, missed heartbeats counted against the clock, interfaces, machines and subnets going down and up,
// the subnet mail, and the reset to HB_UNKNOWN.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/net/KzNetProcess.h"
#include "tests/harness/harness.h"
#include "regmgr/tests/regmgr_test_util.h"

namespace {

using regmgr_unit::RegMgrTest;

class Heartbeats : public RegMgrTest {
protected:
    // One heartbeat from address to the region manager's address to, applied at once.
    int beat(const char* address, const char* to) {
        const char text[] = "KZ_HB\nnode";
        c->receiver.received(reinterpret_cast<const unsigned char*>(text), sizeof text - 1, address, to);
        return c->receiver.applyBatch();
    }
    int missed(const char* address) { return c->path.findAdapterByIpAddress(address)->missedHeartbeats; }
};

TEST_F(Heartbeats, OnlyDatagramsWithThePrefixAreQueued) {
    struct Case {
        std::string bytes;
        bool queued;
    } cases[] = {
        {"KZ_HB\n", true},
        {"KZ_HB\nnode1 and more", true},
        {"KZ_HB\n" + std::string(58, 'x'), true},
        {"KZ_HB\n" + std::string(100, 'y'), true},
        {"KZ_HB", false},
        {"KZ_HB\r\n", false},
        {"", false},
        {"XKZ_HB\n", false},
    };
    int queued = 0;
    for (const Case& k : cases) {
        LogCapture log;
        EXPECT_EQ(c->receiver.received(reinterpret_cast<const unsigned char*>(k.bytes.data()),
                                       static_cast<int>(k.bytes.size()), "10.0.1.11", "10.0.1.9"),
                  k.queued)
            << k.bytes;
        queued += k.queued ? 1 : 0;
        EXPECT_EQ(log.contains("Unknown string"), !k.queued) << k.bytes;
    }
    EXPECT_EQ(c->receiver.queued(), queued);
    // The text of a refused datagram is logged on one line, at most the 64 bytes read.
    LogCapture log;
    std::string bad = "BAD\nLINE" + std::string(80, 'z');
    c->receiver.received(reinterpret_cast<const unsigned char*>(bad.data()), static_cast<int>(bad.size()),
                         "10.0.9.9", "");
    EXPECT_TRUE(
        log.contains(("Unknown string \"BAD\\nLINE" + std::string(56, 'z') + "\" from 10.0.9.9").c_str()))
        << log.text();
}

TEST_F(Heartbeats, AHeartbeatOfAPairedInterfaceBringsItAndItsMachineUpOnce) {
    ASSERT_EQ(intake("node1", {{"eth0", "10.0.1.11"}, {"eth1", "10.0.2.11"}, {"eth2", "10.0.3.11"}}), 1);
    const char text[] = "KZ_HB\n";
    for (int k = 0; k < 2; ++k) {
        c->receiver.received(reinterpret_cast<const unsigned char*>(text), 6, "10.0.1.11", "10.0.1.9");
    }
    // Two heartbeats of one interface in a batch: one change.
    EXPECT_EQ(c->receiver.applyBatch(), 1);
    EXPECT_EQ(state("10.0.1.11"), HB_UP);
    EXPECT_EQ(machine("node1")->machineHeartbeatStatusValue(), HB_UP);
    UiLink<KzAdapter>* cursor = nullptr;
    EXPECT_EQ(machine("node1")->adapters().next(cursor)->adapterHeartbeatStatusValue(), HB_UP);
    EXPECT_EQ(tracker("10.0.1.0").upCount, 1);
    EXPECT_EQ(tracker("10.0.1.0").unknownCount, 0);
    std::vector<StatusChangeQueue::Change> changes = c->changes.take("test");
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_STREQ(changes[0].first.data(), "node1");
    EXPECT_STREQ(changes[0].second.data(), "10.0.1.11");

    // Up already: refreshed, nothing queued.
    clock.advance(5);
    EXPECT_EQ(beat("10.0.1.11", "10.0.1.9"), 0);
    EXPECT_EQ(c->path.findAdapterByIpAddress("10.0.1.11")->lastHeartbeat(), kz_time());
    EXPECT_EQ(c->changes.size("test"), 0);

    // An address nobody has, a paired interface at an address it was not paired with, an interface without
    // a pair: unknown, nothing changes.
    for (auto [from, to] :
         {std::pair{"10.0.9.9", "10.0.1.9"}, {"10.0.2.11", "10.0.1.9"}, {"10.0.3.11", "10.0.1.9"}}) {
        LogCapture log;
        EXPECT_EQ(beat(from, to), 0) << from;
        EXPECT_TRUE(log.contains((std::string("unknown interface ") + from + " at").c_str())) << log.text();
        EXPECT_NE(state(from), HB_UP) << from;
    }
    EXPECT_EQ(c->changes.size("test"), 0);
}

TEST_F(Heartbeats, MissedHeartbeatsAreCountedOncePerRunAgainstTheNextExpectedTime) {
    struct Case {
        int retries;
        std::vector<int> runs;    // seconds after the intake
        std::vector<int> missed;  // the missed count after each run
        int down_at;              // the run (index) that marks the interface down, -1: none
    } cases[] = {
        {3, {100, 130, 160}, {1, 2, 3}, 2},
        // The next expected time moves one interval further per miss: T+60 is not past at T+60.
        {3, {40, 50, 60, 61}, {1, 1, 1, 2}, -1},
        {0, {30, 31}, {0, 1}, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.retries);
        c->settings.setHeartbeat(30, k.retries, 9681);
        ASSERT_EQ(intake("node1", {{"eth0", "10.0.1.11"}}), 1);
        const time_t start = kz_time();
        for (size_t r = 0; r < k.runs.size(); ++r) {
            clock.set_us((start + k.runs[r]) * 1000000LL);
            c->status.run();
            EXPECT_EQ(missed("10.0.1.11"), k.missed[r]) << "run " << r;
            EXPECT_EQ(state("10.0.1.11"),
                      static_cast<int>(r) >= k.down_at && k.down_at >= 0 ? HB_DOWN : HB_UNKNOWN)
                << "run " << r;
        }
        c->changes.take("test");
    }
}

TEST_F(Heartbeats, SubnetsAndMachinesFollowTheirInterfaces) {
    c->settings.setHeartbeat(30, 0, 9681);
    ASSERT_EQ(intake("node1", {{"eth0", "10.0.1.11"}, {"eth1", "10.0.2.11"}}), 1);
    ASSERT_EQ(beat("10.0.1.11", "10.0.1.9"), 1);
    ASSERT_EQ(beat("10.0.2.11", "10.0.2.9"), 1);
    const time_t start = kz_time();
    clock.set_us((start + 20) * 1000000LL);
    ASSERT_EQ(intake("node2", {{"eth0", "10.0.1.12"}}), 1);
    EXPECT_EQ(machine("node1")->machineHeartbeatStatusValue(), HB_UP);
    c->changes.take("test");

    // node1's 10.0.1.11 goes down (10.0.2.11 beats on): its subnet keeps node2's unknown interface and stays
    // up; the machine stays up with its other interface.
    clock.set_us((start + 40) * 1000000LL);
    ASSERT_EQ(beat("10.0.2.11", "10.0.2.9"), 0);
    c->status.run();
    EXPECT_EQ(state("10.0.1.11"), HB_DOWN);
    EXPECT_EQ(state("10.0.1.12"), HB_UNKNOWN);
    EXPECT_EQ(tracker("10.0.1.0").isUp, 1);
    EXPECT_EQ(machine("node1")->machineHeartbeatStatusValue(), HB_UP);
    EXPECT_TRUE(mails.empty());
    EXPECT_EQ(c->changes.size("test"), 1);

    // Everything silent: both subnets down, node1 down in the run that took its last interface, one mail per
    // subnet however many runs find them down.
    for (int run = 0; run < 3; ++run) {
        clock.advance(40);
        c->status.run();
    }
    EXPECT_EQ(tracker("10.0.1.0").isUp, 0);
    EXPECT_EQ(tracker("10.0.2.0").isUp, 0);
    EXPECT_EQ(machine("node1")->machineHeartbeatStatusValue(), HB_DOWN);
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_NE(mails[0].find("To: root \n"), std::string::npos) << mails[0];
    EXPECT_NE(mails[0].find("Failure report from region manager daemon on machine: regmgr"),
              std::string::npos);
    EXPECT_NE(mails[0].find("The subnet 10.0.1.0 is down."), std::string::npos) << mails[0];
    EXPECT_NE(mails[1].find("The subnet 10.0.2.0 is down."), std::string::npos) << mails[1];

    // A heartbeat brings the subnet and the machine up again; the next silence mails again.
    EXPECT_EQ(beat("10.0.1.11", "10.0.1.9"), 1);
    EXPECT_EQ(tracker("10.0.1.0").isUp, 1);
    EXPECT_EQ(machine("node1")->machineHeartbeatStatusValue(), HB_UP);
    clock.advance(40);
    c->status.run();
    EXPECT_EQ(mails.size(), 3u);
}

TEST_F(Heartbeats, TheResetMovesTheSubnetCounts) {
    ASSERT_EQ(intake("node1", {{"eth0", "10.0.1.11"}, {"eth1", "10.0.1.12"}}), 1);
    ASSERT_EQ(beat("10.0.1.11", "10.0.1.9"), 1);
    SubnetTable::SubnetTracker before = tracker("10.0.1.0");
    EXPECT_EQ(before.upCount, 1);
    EXPECT_EQ(before.unknownCount, 1);
    c->path.resetAllAdaptersHeartbeatStatus();
    EXPECT_EQ(state("10.0.1.11"), HB_UNKNOWN);
    EXPECT_EQ(tracker("10.0.1.0").upCount, 0);
    EXPECT_EQ(tracker("10.0.1.0").unknownCount, 2);
    // The next heartbeat moves one count from unknown to up again.
    ASSERT_EQ(beat("10.0.1.11", "10.0.1.9"), 1);
    EXPECT_EQ(tracker("10.0.1.0").upCount, before.upCount);
    EXPECT_EQ(tracker("10.0.1.0").unknownCount, before.unknownCount);
}

TEST_F(Heartbeats, TheListenThreadBacksOffWhileItsPortIsTakenAndReceivesOnceItIsFree) {
    // The frame opens the socket; one frame object serves this test program.
    static KzNetProcess* frame = new KzNetProcess();
    ASSERT_NE(frame, nullptr);
    int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int port = ntohs(a.sin_port);

    LogCapture log;
    std::thread listener([&] { c->receiver.adapterHeartbeatListen(port); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // 100 + 200 + 400 ms of pauses fit into the second: a few attempts, not a busy loop.
    int attempts = log.count("Cannot open the heartbeat socket");
    EXPECT_GE(attempts, 3);
    EXPECT_LE(attempts, 5);
    ::close(blocker);
    ASSERT_TRUE(harness::eventually([&] { return c->receiver.boundPort() == port; }, 15000));
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(::sendto(sender, "KZ_HB\n", 6, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 6);
    ::close(sender);
    EXPECT_TRUE(harness::eventually([&] { return c->receiver.queued() == 1; }, 5000));
    c->receiver.stop();
    listener.join();
}

}  // namespace
