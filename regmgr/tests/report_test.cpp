// The reports of heartbeat state changes (206) and the check of the region manager's own interfaces.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/model/HeartbeatStatusBody.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "regmgr/SendHeartbeatStatus.h"
#include "regmgr/tests/regmgr_test_util.h"

namespace {

using regmgr_unit::RegMgrTest;

// Stands in for the interface lister and for the two managers' queues, so that a test decides
// through down which own interfaces are down and reads each report as one line of text in reports.
class Reports : public RegMgrTest {
protected:
    void SetUp() override {
        // The base set-up creates the components in c, so it has to run before the lister and the
        // queues can be installed.
        RegMgrTest::SetUp();
        c->localCheck.setLister([this](std::vector<KzAdapterConfig::DownInterface>& out) {
            ++listings;
            // The lister copies down at the moment of the call, so a test changes what the next
            // check sees just by assigning to it.
            out = down;
            return static_cast<int>(down.size());
        });
        c->reporter.setQueues(keep(KIND_CENTRAL_MANAGER), keep(KIND_RESOURCE_MANAGER));
    }
    // The returned function captures destination by value because it runs long after keep has
    // returned.
    StatusReporter::Queue keep(int destination) {
        return [this, destination](OutboundTransAction* t) {
            auto* r = dynamic_cast<SendHeartbeatStatus*>(t);
            EXPECT_EQ(t->destination_kind, destination);
            string text;
            describe_heartbeat_status(r->body(), text);
            reports.push_back(std::string(r->destinationName().data()) + ": " + text.data());
            // The Ref lets go of the transaction when the function returns, by which time its body
            // has already been turned into text.
            Ref<OutboundTransAction> held(t, "test queue");
            return 1;
        };
    }
    void beat(const char* address, const char* to) {
        // The length 6 counts the five letters and the newline, without the terminating zero.
        c->receiver.received(reinterpret_cast<const unsigned char*>("KZ_HB\n"), 6, address, to);
        c->receiver.applyBatch();
    }

    std::vector<KzAdapterConfig::DownInterface> down;
    int listings = 0;
    std::vector<std::string> reports;
};

TEST_F(Reports, EachWakeUpReportsEveryMachineOnceToBothManagers) {
    ASSERT_EQ(intake("node1", {{"eth0", "10.0.1.11"}, {"eth1", "10.0.2.11"}}), 1);
    ASSERT_EQ(intake("node2", {{"eth0", "10.0.1.12"}}), 1);
    beat("10.0.1.11", "10.0.1.9");
    beat("10.0.2.11", "10.0.2.9");
    beat("10.0.1.12", "10.0.1.9");
    c->changes.append("ghost", "10.0.7.7", "test");  // a machine nobody knows is left out
    // node1 was heard on two interfaces and still has to appear as one machine listing both
    // addresses.
    EXPECT_EQ(c->reporter.reportOnce(), 2);
    const std::string machines =
        "2 machine(s): node1 HB_UP [10.0.1.11=HB_UP 10.0.2.11=HB_UP]; node2 HB_UP [10.0.1.12=HB_UP]";
    // The order is part of the check: the central manager's report is queued first, and both carry
    // the same text.
    EXPECT_EQ(reports,
              (std::vector<std::string>{"central manager: " + machines, "resource manager: " + machines}));
    // The queue was emptied: the next wake-up reports nothing.
    EXPECT_EQ(c->reporter.reportOnce(), 0);
    EXPECT_EQ(reports.size(), 2u);
}

TEST_F(Reports, AReportThatCannotBeBuiltIsNotSent) {
    ASSERT_EQ(intake("node1", {{"eth0", "10.0.1.11"}}), 1);
    // A text the streams refuse (above 16 MiB) makes the machine's record fail to encode.
    machine("node1")->set_architecture(string(std::string(KzStream::kMaxTextLength + 1, 'x').c_str()));
    // The change is queued by hand, so the 0 below comes from the failed encoding and not from an
    // empty queue.
    c->changes.append("node1", "10.0.1.11", "test");
    LogCapture log;
    EXPECT_EQ(c->reporter.reportOnce(), 0);
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(log.contains("SendHeartbeatStatus: Failed to buffer machine node1.")) << log.text();
    EXPECT_TRUE(log.contains("The heartbeat status report for the central manager is not sent."));
}

TEST_F(Reports, TheReportGoesOutAndItsAnswerIsRead) {
    ASSERT_EQ(intake("node1", {{"eth0", "10.0.1.11"}}), 1);
    // The first round has the peer acknowledge the report, the second has it end its sending side
    // without a word.
    for (bool answered : {true, false}) {
        FileDesc* ends[2];
        ASSERT_EQ(FileDesc::socketpair(ends), 0);
        auto ours = std::make_unique<NetRecordStream>(ends[0]);
        auto peer = std::make_unique<NetRecordStream>(ends[1]);
        Ref<SendHeartbeatStatus> t(new SendHeartbeatStatus({{"node1", "10.0.1.11"}}, KIND_RESOURCE_MANAGER),
                                   "test");
        ASSERT_TRUE(t->built());
        // Both ends run on this one thread, so the answer must lie in the socket before the
        // command starts, or its read would wait for ever. In the other round, shutting down only
        // the sending half gives the command an end of file at once while the peer can still
        // receive the report.
        if (answered) {
            int one = 1;
            peer->encode();
            ASSERT_TRUE(peer->route(one) && peer->endofrecord(1));
        } else {
            ::shutdown(peer->get_fd(), SHUT_WR);
        }
        LogCapture log;
        t->executeCommand(ours.get());
        EXPECT_EQ(t->status != 0, answered);
        EXPECT_EQ(
            log.contains("SendHeartbeatStatus: Failed to receive acknowledgement from resource manager."),
            !answered);
        // The peer reads the report in both rounds: a missing acknowledgement makes the command
        // fail, but only after the report has gone out.
        peer->decode();
        datum body{nullptr, 0};
        ASSERT_TRUE(peer->skiprecord() && peer->route(&body));
        int count = 0;
        EXPECT_EQ(read_heartbeat_status(body, nullptr, &count), 1);
        EXPECT_EQ(count, 1);
        // The bytes that route stored in body belong to the test, which frees them in each round.
        std::free(body.dptr);
    }
}

TEST_F(Reports, AnOwnInterfaceIsMailedOncePerDownPeriodAndCheckedOncePerInterval) {
    const KzAdapterConfig::DownInterface lo2{"lo2", "lo2", "10.0.2.9", "255.255.255.0"};
    const time_t t0 = kz_time();
    down = {lo2};
    // The times are passed in as arguments, so the test clock stays where it is throughout this
    // test.
    c->localCheck.check(t0);
    c->localCheck.check(t0 + 10);  // within the interval: not checked
    EXPECT_EQ(listings, 1);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(mails[0].find("The region manager interface lo2 with IP address 10.0.2.9 connected to subnet "
                            "10.0.2.0 is down."),
              std::string::npos)
        << mails[0];
    c->localCheck.check(t0 + 30);  // still down: no second mail
    EXPECT_EQ(mails.size(), 1u);
    // An empty list ends the down period, which is why the same interface earns a second mail when
    // it fails again at t0 + 90.
    down.clear();
    LogCapture log(D_STEP);
    c->localCheck.check(t0 + 60);
    EXPECT_TRUE(log.contains("Region manager adapter lo2 has been Up now.")) << log.text();
    EXPECT_TRUE(c->localCheck.downLocalInterfaces().empty());
    down = {lo2};
    c->localCheck.check(t0 + 90);
    EXPECT_EQ(mails.size(), 2u);
    // The four listings are those at t0, +30, +60 and +90; the call at +10 falls within the 30
    // second interval and makes none.
    EXPECT_EQ(listings, 4);
}

TEST_F(Reports, AWakeUpWithAnEmptyQueueStillChecksTheOwnInterfacesWhenDue) {
    EXPECT_EQ(c->reporter.reportOnce(), 0);
    EXPECT_EQ(listings, 1);
    // The clock has not moved since the first call, so the interfaces are not listed again until
    // it advances by the full 30 seconds.
    EXPECT_EQ(c->reporter.reportOnce(), 0);
    EXPECT_EQ(listings, 1);
    clock.advance(30);
    c->reporter.reportOnce();
    EXPECT_EQ(listings, 2);
}

}  // namespace
