// The master with its configuration in a database (the embedded SQLite one beside the master file): the
// configuration service that configurators of other nodes read it from, the hosts it registers, and kzrctl's
// commands to the registered hosts through the configurator.
#include <gtest/gtest.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "kzrapi/config/KzConfig.h"
#include "kzrdbapi/DBConnectionPool.h"
#include "tests/master/master_cluster.h"

namespace {

using master_test::kWaitMs;
using master_test::Outcome;
using master_test::run;

class MasterConfigService : public master_test::NodeTest {
protected:
    void SetUp() override {
        NodeTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        node.schedd = false;
        node.startd = false;
        configPort = harness::free_port(SOCK_STREAM);
        rshLog = node.dir.file("rsh.log");
        odbcIni = node.dir.file("odbc.ini");
        std::ofstream(odbcIni) << "";
        ::setenv("ODBCINI", odbcIni.c_str(), 1);
        ::setenv("KELDA_TEST_RSH_LOG", rshLog.c_str(), 1);
        // What kzrctl runs on the other hosts is only logged: the installed configurator it names would
        // stop or clear this machine's own configuration.
        ::setenv("KELDA_TEST_RSH_LOG_ONLY", "1", 1);
        node.extra =
            "MASTER_CONFIG_PORT = " + std::to_string(configPort) + "\nKZ_RSH_COMMAND = " TEST_RSH "\n";
    }
    void TearDown() override {
        DBConnectionPool::terminate();
        ::unsetenv("ODBCINI");
        ::unsetenv("KELDA_TEST_RSH_LOG");
        ::unsetenv("KELDA_TEST_RSH_LOG_ONLY");
        ::unsetenv("KELDA_TEST_RSH_DOWN");
    }

    // Loads the node's configuration into the database, points the master file at it and writes the
    // node's segment from it, as an installation does.
    void loadDatabase() {
        ASSERT_EQ(node.write(), "");
        std::ofstream(node.dir.file("Kelda.dsn")) << "DSN = kelda_master" << ::getpid() << "\n";
        Outcome o = run({KZRCONFIG, "-i", "-q", "-f", node.dir.file("kelda.conf")});
        ASSERT_EQ(o.status, 0) << o.out << o.err;
        ASSERT_NE(harness::read_file(node.segment->masterFile()).find("KeldaDB = kelda_master"),
                  std::string::npos);
        refreshSegment();
    }
    void refreshSegment() {
        Outcome o = run({CONFIGURATOR});
        ASSERT_EQ(o.status, 0) << o.out << o.err;
    }
    Outcome client(int port, int code) {
        return run({CONFIG_CLIENT, std::to_string(port), std::to_string(code)});
    }
    // The hosts registered in the database, read as kzrctl reads them.
    std::vector<std::string> registered() {
        KzConfig::resetMasterConfig();
        SimpleVector<string> hosts(0, 5);
        KzConfig::getRegisteredHostList(hosts);
        DBConnectionPool::terminate();
        std::vector<std::string> out;
        for (int i = 0; i < hosts.size(); ++i) {
            out.emplace_back(hosts[i].data());
        }
        return out;
    }
    static bool has(const std::vector<std::string>& list, const std::string& name) {
        return std::find(list.begin(), list.end(), name) != list.end();
    }

    int configPort = 0;
    std::string rshLog, odbcIni;
};

TEST_F(MasterConfigService, AMasterReadingFilesRefusesTheConfigurationRequests) {
    ASSERT_EQ(node.write(), "");
    node.startMaster();
    ASSERT_GT(node.waitMaster(), 0) << node.masterLog();
    // No service listener without a database; the master's own port answers -1 to both requests.
    for (int code : {79, 13}) {
        Outcome o = client(node.masterPort, code);
        EXPECT_EQ(o.out, "ack -1\n") << code << ": " << o.out << o.err;
    }
    EXPECT_GE(node.count(node.masterLogFile, "Keldane is not configured to use a database."), 2);
    EXPECT_NE(client(configPort, 79).status, 0);
}

TEST_F(MasterConfigService, ConfiguratorsReadTheDatabaseConfigurationFromTheMasterAndAreRegistered) {
    loadDatabase();
    node.startMaster();
    ASSERT_GT(node.waitMaster(), 0) << node.masterLog();

    // The eight raw buffers, none empty; the reader is registered.
    Outcome raw;
    ASSERT_TRUE(harness::eventually([&] { return (raw = client(configPort, 79)).status == 0; }, kWaitMs))
        << raw.out << node.masterLog();
    EXPECT_EQ(raw.out.rfind("ack 0 count 8 sizes ", 0), 0u) << raw.out;
    EXPECT_EQ((raw.out.substr(raw.out.find("sizes") + 5) + " ").find(" 0 "), std::string::npos) << raw.out;
    EXPECT_TRUE(has(registered(), node.host));

    // Deregistration by the host its connection proved; a host that never registered changes nothing.
    EXPECT_EQ(client(configPort, 224).out, "sent\n");
    EXPECT_TRUE(harness::eventually([&] { return !has(registered(), node.host); }, kWaitMs));
    EXPECT_EQ(client(configPort, 224).out, "sent\n");

    // A configurator of another node (its own master file and segment) takes its configuration from the
    // service, and leaves it with -d. That node has IPC objects of its own: -d removes every configuration
    // segment of its machine, which here would be every other test's too.
    const std::string remote = node.dir.file("remote.cfg");
    const int remoteKey = node.segment->key() + 1;
    std::ofstream(remote) << "KeldaConfigServers = 127.0.0.1:" << configPort
                          << "\nKeldaConfigShmKey = " << remoteKey << "\n";
    const std::string nodeReport = master_test::in_ipc_namespace([&] {
        Outcome o = run({CONFIGURATOR}, {"KELDA_CONFIG=" + remote});
        if (o.status != 0 || ::shmget(remoteKey, 0, 0) < 0) {
            return "refresh " + std::to_string(o.status) + ": " + o.out + o.err;
        }
        const bool registeredNow = has(registered(), node.host);
        o = run({CONFIGURATOR, "-d"}, {"KELDA_CONFIG=" + remote});
        return std::string(registeredNow ? "registered" : "not registered") + ", -d " +
               std::to_string(o.status) + (::shmget(remoteKey, 0, 0) < 0 ? ", removed" : ", kept") +
               (o.status != 0 ? ": " + o.out + o.err : std::string());
    });
    EXPECT_EQ(nodeReport, "registered, -d 0, removed");
    EXPECT_TRUE(harness::eventually([&] { return !has(registered(), node.host); }, kWaitMs));
    EXPECT_GE(::shmget(node.segment->key(), 0, 0), 0);
}

TEST_F(MasterConfigService, OnlyRootOfAClusterHostOrAnAdministratorReadsTheConfiguration) {
    constexpr int kDaemonUser = 1;  // "daemon", named in KELDA_ADMIN
    constexpr int kNobody = 65534;
    node.admins = "root daemon";
    loadDatabase();
    node.startMaster();
    ASSERT_GT(node.waitMaster(), 0) << node.masterLog();
    Outcome first;
    ASSERT_TRUE(harness::eventually([&] { return (first = client(configPort, 79)).status == 0; }, kWaitMs))
        << first.out << node.masterLog();
    ASSERT_EQ(client(configPort, 224).out, "sent\n");
    ASSERT_TRUE(harness::eventually([&] { return !has(registered(), node.host); }, kWaitMs));
    struct Case {
        const char* who;
        int uid;
        std::string host;
        bool served;
        bool registered;
    } cases[] = {
        {"a plain user", kNobody, "", false, false},
        {"root of a host outside the configuration", -1, "stranger.example", false, false},
        {"an administrator", kDaemonUser, "", true, false},
        {"root of this host", -1, "", true, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words = {CONFIG_CLIENT, std::to_string(configPort), "79"};
        if (!c.host.empty()) {
            words.push_back("--host=" + c.host);
        }
        // A refused request is not answered: the client is given up after a while.
        const int wait_ms = c.served ? 20000 : 3000;
        Outcome raw = run(words, {}, c.uid, node.dir.path(), wait_ms);
        EXPECT_EQ(raw.out.rfind("ack 0 count 8 sizes ", 0) == 0, c.served) << c.who << ": " << raw.out;
        words[2] = "13";
        Outcome stats = run(words, {}, c.uid, node.dir.path(), wait_ms);
        EXPECT_EQ(stats.out.rfind("ack 0 ", 0) == 0, c.served) << c.who << ": " << stats.out;
        EXPECT_EQ(has(registered(), node.host), c.registered) << c.who;
    }
    EXPECT_GE(node.count(node.masterLogFile, "Refused transaction"), 4) << node.masterLog();
}

TEST_F(MasterConfigService, StatisticsFollowTheStoredConfigurationAndReconfigureOnce) {
    loadDatabase();
    node.startMaster();
    ASSERT_GT(node.waitMaster(), 0) << node.masterLog();
    const std::string reread = "Read the cluster configuration again";
    Outcome first;
    ASSERT_TRUE(harness::eventually([&] { return (first = client(configPort, 13)).status == 0; }, kWaitMs))
        << first.out << first.err << node.masterLog();
    const std::string current = "ack 0 generation 1 master " + node.segment->masterFile() + "\n";
    EXPECT_EQ(first.out, current);
    EXPECT_EQ(node.count(node.masterLogFile, reread), 0);

    // A change in the database: the master reconfigures before it answers. Its node's segment still holds
    // generation 1 until the configurator refreshes it; then one more reconfiguration, and none after.
    Outcome change = run({KZRCONFIG, "-c", "POLLING_FREQUENCY=7"});
    ASSERT_EQ(change.status, 0) << change.out << change.err;
    EXPECT_EQ(client(configPort, 13).out, current);
    EXPECT_EQ(node.count(node.masterLogFile, reread), 1);
    refreshSegment();
    const std::string next = "ack 0 generation 2 master " + node.segment->masterFile() + "\n";
    EXPECT_EQ(client(configPort, 13).out, next);
    EXPECT_EQ(node.count(node.masterLogFile, reread), 2);
    EXPECT_EQ(client(configPort, 13).out, next);
    EXPECT_EQ(node.count(node.masterLogFile, reread), 2);

    // An edited master configuration file counts as a change too.
    std::ofstream(node.segment->masterFile(), std::ios::app) << "# edited\n";
    EXPECT_EQ(client(configPort, 13).status, 0);
    EXPECT_EQ(node.count(node.masterLogFile, reread), 3);
}

TEST_F(MasterConfigService, KzrctlReachesTheRegisteredHostsThroughTheConfigurator) {
    loadDatabase();
    {
        KzConfig::resetMasterConfig();
        KzConfig cfg;
        ASSERT_TRUE(cfg.initDBConnectionPool(KzConfig::masterConfig()->data_source_name.data(), 1, 1));
        for (const char* host : {"nodeb.example", "nodec.example", "-oProxyCommand=touch_x"}) {
            ASSERT_EQ(cfg.registerHost(host, "test"), 0) << host;
        }
        DBConnectionPool::terminate();
    }
    ::setenv("KELDA_TEST_RSH_DOWN", "nodec.example", 1);
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> lines;  // what the remote shell ran, in order
    };
    const std::string conf = "/usr/bin/Kelda_configurator";
    const std::vector<Case> cases = {
        {{"-g", "reconfig"},
         {"nodeb.example " + conf + " -u reconfig", "nodec.example " + conf + " -u reconfig"}},
        {{"-g", "recycle"},
         {"nodeb.example " + conf + " -u recycle", "nodec.example " + conf + " -u recycle"}},
        {{"-g", "stop"}, {"nodeb.example " + conf + " -u stop", "nodec.example " + conf + " -u stop"}},
        {{"-g", "rmshm"}, {"nodeb.example " + conf + " -d", "nodec.example " + conf + " -d"}},
        {{"-h", "nodeb.example", "rmshm"}, {"nodeb.example " + conf + " -d"}},
    };
    for (const Case& c : cases) {
        ::unlink(rshLog.c_str());
        std::vector<std::string> words = {KZRCTL};
        words.insert(words.end(), c.words.begin(), c.words.end());
        Outcome o = run(words);
        std::string expected;
        for (const std::string& line : c.lines) {
            expected += line + "\n";
        }
        const std::string what = c.words[0] + " " + c.words.back();
        EXPECT_EQ(harness::read_file(rshLog), expected) << what << ": " << o.out << o.err;
        if (c.words[0] == "-g") {
            // The name that is an option reaches no remote shell; the host that cannot be reached is named.
            EXPECT_NE(o.out.find("\"-oProxyCommand=touch_x\" is not a valid host name"), std::string::npos)
                << what << ": " << o.out;
            EXPECT_NE(o.out.find("Unable to reach host nodec.example."), std::string::npos)
                << what << ": " << o.out;
        }
    }
    ::unsetenv("KELDA_TEST_RSH_DOWN");
    // Nothing ran here: this machine's configuration segments, this test's among them, are all still there.
    EXPECT_GE(::shmget(node.segment->key(), 0, 0), 0);
}

}  // namespace
