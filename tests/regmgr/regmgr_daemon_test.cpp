// Kelda_region_mgr as a real process in a region on loopback: its start-up announcements, the adapter
// lists of test execution daemons and the heartbeat maps they get back, heartbeats over UDP and the
// reports and mails when they stop, the master's notice of a new resource manager, and its signals.
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include <gtest/gtest.h>

#include "kzrapi/net/DaemonNames.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/MungeCredential.h"
#include "tests/frame/frame_client.h"
#include "tests/harness/datagram.h"
#include "tests/regmgr/regmgr_cluster.h"

namespace {

using regmgr_test::Cluster;
using regmgr_test::kWaitMs;

// Two interfaces on the region manager's subnets, one without an address, and one on a subnet the region
// manager has no interface on.
const char kNodeA[] =
    "adapter eth0 127.0.1.11 255.255.255.0\n"
    "adapter eth1 127.0.2.11 255.255.255.0\n"
    "adapter eth2 0.0.0.0 255.255.255.0\n"
    "adapter eth3 127.0.3.11 255.255.255.0\n";

class RegionManager : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::SuiteMunged::start(); }
    static void TearDownTestSuite() { harness::SuiteMunged::stop(); }
    void TearDown() override { MungeCredential::setLocalHost(nullptr); }

    void start(const std::string& region = "", const std::string& extra = "") {
        ASSERT_EQ(c.writeConfiguration(region, extra), "");
        c.startManagers();
        c.startRegionManager();
        ASSERT_TRUE(c.waitStarted()) << c.log("regmgr");
    }

    // RESDnotify (193) from host (its credential names it) with the master's kind: the new resource
    // manager's name.
    void notice(const char* host, const char* name) {
        MungeCredential::setLocalHost(host);
        frame_test::Client client;
        std::string why;
        ASSERT_TRUE(client.connectTcp(c.streamPort, KIND_MASTER, &why)) << why;
        string text(name);
        ASSERT_TRUE(client.begin(193, KIND_MASTER, KIND_REGION_MANAGER));
        ASSERT_TRUE(client.stream().route(text));
        ASSERT_TRUE(client.send());
        client.endTransmission();
        MungeCredential::setLocalHost(nullptr);
    }

    Cluster c;
};

TEST_F(RegionManager, StartsListensAndAnnouncesItself) {
    start("", "MACHINE_UPDATE_INTERVAL = 1\n");
    const std::string unix_path = c.dir.file("comm") + "/" + RegionalManagerUnixStreamFileName;
    EXPECT_TRUE(c.waitFor("regmgr", "Listening on path " + unix_path)) << c.log("regmgr");
    EXPECT_TRUE(c.waitFor("regmgr", "Dump the regional manager configuration:"));
    EXPECT_TRUE(c.waitFor("regmgr", "\tadapter_heartbeat_port: " + std::to_string(c.heartbeatPort)));
    EXPECT_TRUE(c.waitFor("regmgr", "\tadapter_heartbeat_retries: 3"));
    // The master learns that the region manager is up; the resource manager gets the region record and the
    // keep-alive.
    EXPECT_TRUE(c.waitFor("master", "Received transaction 189 from localhost.")) << c.log("master");
    EXPECT_TRUE(c.waitFor("rm", "Region r1 from localhost: active localhost, interval 1, retries 3."))
        << c.log("rm");
    EXPECT_TRUE(c.waitFor("rm", "Received transaction 208 from localhost."));
    // The keep-alive then goes once per machine update interval.
    EXPECT_TRUE(c.waitFor("rm", "Received transaction 208 from localhost.", 3)) << c.log("rm");
    EXPECT_EQ(c.count("rm", "Received transaction 189 from localhost."), 1);
}

TEST_F(RegionManager, AdapterListsPairWithTheRegionManagersSubnets) {
    start();
    c.startNode("127.0.1.11", kNodeA);
    // Each usable interface on one of the region manager's subnets is paired with the region manager's
    // interface there; the one without an address is left out, the one on another subnet has no pair.
    const std::string map_a = "TestStartd: heartbeat map: interval 1 port " +
                              std::to_string(c.heartbeatPort) +
                              " pairs 2: 127.0.1.11>127.0.1.1 127.0.2.11>127.0.2.1";
    ASSERT_TRUE(c.waitFor("127.0.1.11", map_a)) << c.log("127.0.1.11") << c.log("regmgr");

    // An aggregate stands for its members: one record and one pair per member, none for itself.
    c.startNode("127.0.1.21", "aggregate bond0 m0=127.0.1.21/255.255.255.0 m1=127.0.2.21/255.255.255.0\n");
    ASSERT_TRUE(c.waitFor("127.0.1.21", "pairs 2: 127.0.1.21>127.0.1.1 127.0.2.21>127.0.2.1"))
        << c.log("127.0.1.21");
    std::string d = c.dump();
    for (const char* a : {"127.0.1.11", "127.0.2.11", "127.0.3.11", "127.0.1.21", "127.0.2.21"}) {
        EXPECT_NE(d.find(std::string("IP Address        : ") + a + "\n"), std::string::npos) << a << d;
    }
    EXPECT_EQ(d.find("IP Address        : 0.0.0.0"), std::string::npos) << d;
    EXPECT_NE(d.find("machine[0]=127.0.1.11"), std::string::npos) << d;
    EXPECT_NE(d.find("machine[1]=127.0.1.21"), std::string::npos) << d;

    // A second list from the node replaces its records.
    c.writeAdapters("127.0.1.11", "adapter eth1 127.0.2.11 255.255.255.0\n");
    c.node("127.0.1.11").signal(SIGHUP);
    ASSERT_TRUE(c.waitFor("127.0.1.11", "pairs 1: 127.0.2.11>127.0.2.1")) << c.log("127.0.1.11");
    d = c.dump();
    EXPECT_EQ(d.find("IP Address        : 127.0.1.11\n"), std::string::npos) << d;
    EXPECT_EQ(d.find("IP Address        : 127.0.3.11\n"), std::string::npos) << d;
    EXPECT_NE(d.find("IP Address        : 127.0.2.11\n"), std::string::npos) << d;

    // 201 ends the monitoring of the node: its records and its name go.
    c.node("127.0.1.11").signal(SIGUSR1);
    ASSERT_TRUE(c.waitFor("127.0.1.11", "TestStartd: sent 201."));
    ASSERT_TRUE(c.waitFor("regmgr", "@@@ RemoveStartdMonitoringInboundTransaction"));
    d = c.dump();
    EXPECT_EQ(d.find("IP Address        : 127.0.2.11\n"), std::string::npos) << d;
    EXPECT_NE(d.find("IP Address        : 127.0.1.21\n"), std::string::npos) << d;
    EXPECT_NE(d.find("machine[0]=127.0.1.21"), std::string::npos) << d;
    EXPECT_EQ(d.find("=127.0.1.11\n"), std::string::npos) << d;
}

TEST_F(RegionManager, HeartbeatsBringInterfacesUpAndSilenceTakesThemDown) {
    start();
    c.startNode("127.0.1.11", "adapter eth0 127.0.1.11 255.255.255.0\n");
    const std::string up =
        "Heartbeat status from localhost: 1 machine(s): 127.0.1.11 HB_UP [127.0.1.11=HB_UP]";
    const std::string down =
        "Heartbeat status from localhost: 1 machine(s): 127.0.1.11 HB_DOWN [127.0.1.11=HB_DOWN]";
    ASSERT_TRUE(c.waitFor("cm", up)) << c.log("cm") << c.log("regmgr");
    ASSERT_TRUE(c.waitFor("rm", up)) << c.log("rm");
    // Steady heartbeats change nothing more.
    EXPECT_FALSE(c.waitFor("cm", "Heartbeat status from", 2, 2500)) << c.log("cm");

    // Silence: down in the third run that misses a heartbeat; reported, and the subnet (down with its only
    // interface) is mailed about once, however many runs find it down.
    c.node("127.0.1.11").signal(SIGTSTP);
    ASSERT_TRUE(c.waitFor("cm", down)) << c.log("cm") << c.log("regmgr");
    ASSERT_TRUE(c.waitFor("rm", down)) << c.log("rm");
    EXPECT_EQ(c.count("regmgr", "HB: 127.0.1.11 missed heartbeat; missed 3; max 3"), 1) << c.log("regmgr");
    EXPECT_TRUE(c.waitFor("regmgr", "HB: Setting machine 127.0.1.11 to HB_DOWN state"));
    ASSERT_TRUE(harness::eventually([&] { return c.mails().size() == 1; }, kWaitMs));
    EXPECT_NE(c.mails()[0].find("The subnet 127.0.1.0 is down."), std::string::npos) << c.mails()[0];
    EXPECT_NE(c.mails()[0].find("Subject: Kelda Region Notification"), std::string::npos) << c.mails()[0];

    // What is not a heartbeat of a paired interface at its paired address changes nothing.
    const int p = c.heartbeatPort;
    ASSERT_TRUE(harness::send_datagram("127.0.1.11", "127.0.1.1", p, "HELLO\n"));
    ASSERT_TRUE(harness::send_datagram("127.0.9.9", "127.0.1.1", p, "KZ_HB\n"));
    ASSERT_TRUE(harness::send_datagram("127.0.1.11", "127.0.2.1", p, "KZ_HB\n"));
    EXPECT_TRUE(c.waitFor("regmgr", "Unknown string \"HELLO\\n\" from 127.0.1.11")) << c.log("regmgr");
    EXPECT_TRUE(c.waitFor("regmgr", "unknown interface 127.0.9.9 at"));
    EXPECT_TRUE(c.waitFor("regmgr", "unknown interface 127.0.1.11 at"));
    EXPECT_FALSE(c.waitFor("cm", "Heartbeat status from", 3, 2500)) << c.log("cm");
    EXPECT_EQ(c.mails().size(), 1u);

    // Heartbeats again: up, reported; a second silence mails the subnet again.
    c.node("127.0.1.11").signal(SIGCONT);
    ASSERT_TRUE(c.waitFor("cm", up, 2)) << c.log("cm");
    c.node("127.0.1.11").signal(SIGTSTP);
    ASSERT_TRUE(c.waitFor("cm", down, 2)) << c.log("cm");
    EXPECT_TRUE(harness::eventually([&] { return c.mails().size() == 2; }, kWaitMs));
}

TEST_F(RegionManager, TheLocalMastersNoticeMovesTheReportsToTheNewResourceManager) {
    // Heartbeats every 30 seconds: the interface stays up between two of them.
    start("    ADAPTER_HEARTBEAT_INTERVAL = 30\n    ADAPTER_HEARTBEAT_RETRIES = 3\n");
    c.startNode("127.0.1.11", "adapter eth0 127.0.1.11 255.255.255.0\n");
    ASSERT_TRUE(c.waitFor("cm", "127.0.1.11 HB_UP [127.0.1.11=HB_UP]")) << c.log("cm");
    harness::Child second;
    c.startResourceManager(second, "127.0.0.5", "rm2");

    // From another host the notice is refused and changes nothing.
    notice("otherhost", "127.0.0.5");
    EXPECT_TRUE(c.waitFor("regmgr", "Filter prevented transaction from executing.")) << c.log("regmgr");
    EXPECT_NE(c.dump().find("Heartbeat Status  : HB_UP"), std::string::npos);
    EXPECT_EQ(c.count("rm2", "Received transaction"), 0);

    // From the local master: the region record and the keep-alive go to the new resource manager, and every
    // interface is unknown again.
    notice("localhost", "127.0.0.5");
    EXPECT_TRUE(c.waitFor("rm2", "Region r1 from localhost: active localhost, interval 30, retries 3."))
        << c.log("rm2") << c.log("regmgr");
    EXPECT_TRUE(c.waitFor("rm2", "Received transaction 208 from localhost."));
    std::string d = c.dump();
    EXPECT_NE(d.find("Heartbeat Status  : HB_UNKNOWN"), std::string::npos) << d;
    // The counters moved with it: the interface counts as unknown on its subnet, no longer as up.
    EXPECT_NE(d.find("127.0.1.0         1         0         0         1"), std::string::npos) << d;
}

TEST_F(RegionManager, SignalsDumpReannounceAndEnd) {
    start();
    ASSERT_TRUE(c.waitFor("rm", "Received transaction 208 from localhost."));
    std::string d = c.dump();
    EXPECT_NE(d.find("Dump the regional manager configuration:"), std::string::npos) << d;
    EXPECT_NE(d.find("HB:dump: No adapters were found in the status path at this time"), std::string::npos);
    EXPECT_NE(d.find("HB:dump: All subnets of this region are UP"), std::string::npos);
    EXPECT_NE(d.find("HB:dump: >>>>> Region machines >>>>>"), std::string::npos);

    // SIGHUP reads the configuration again and repeats the announcements, in their order.
    c.regmgr.signal(SIGHUP);
    EXPECT_TRUE(c.waitFor("master", "Received transaction 189 from localhost.", 2)) << c.log("master");
    EXPECT_TRUE(c.waitFor("rm", "Received transaction 208 from localhost.", 2)) << c.log("rm");
    std::string rm = c.log("rm");
    size_t second_notice = rm.find("Received transaction 189", rm.find("Received transaction 189") + 1);
    size_t second_info = rm.find("Received transaction 208", rm.find("Received transaction 208") + 1);
    EXPECT_LT(second_notice, second_info) << rm;
    EXPECT_TRUE(c.waitFor("regmgr", "Signalled by SIGHUP"));

    c.regmgr.signal(SIGTERM);
    int status = c.regmgr.waitExit(kWaitMs);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(c.count("regmgr", "Killed by SIGTERM"), 1);
}

}  // namespace
