// kzrctl with real processes: who may control the masters, stop, reconfig and recycle through Control
// (71), start on this host, and the remote shell for -g and listed hosts.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "tests/master/master_cluster.h"

namespace {

using master_test::kWaitMs;
using master_test::Outcome;
using master_test::run;

constexpr int kNobody = 65534;

// Whether this namespace has a shared-memory segment of that key.
bool hasSegment(int key) {
    std::istringstream in(harness::read_file("/proc/sysvipc/shm"));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        long long k = 0;
        if (f >> k && static_cast<int>(k) == key) {
            return true;
        }
    }
    return false;
}

class Kzrctl : public master_test::NodeTest {
protected:
    void SetUp() override {
        NodeTest::SetUp();
        rshLog = node.dir.file("rsh.log");
        ::setenv("KELDA_TEST_RSH_LOG", rshLog.c_str(), 1);
        node.extra = "KZ_RSH_COMMAND = " TEST_RSH "\n";
    }
    void TearDown() override {
        ::unsetenv("KELDA_TEST_RSH_LOG");
        if (resmgr > 0) {
            harness::kill_and_reap(resmgr);
        }
    }
    int startMasterAndDaemons() {
        const Started s = startWithDaemons();
        EXPECT_TRUE(s.ok) << node.masterLog();
        return s.master;
    }
    // The resource manager stand-in, answering the machine list with these names.
    void startResourceManager(const std::string& machines) {
        // Each start writes a file of its own, so that the wait below never reads an earlier start's line.
        std::string out = node.dir.file("resmgr" + std::to_string(++resmgrStarts) + ".out");
        resmgr =
            harness::spawn({TEST_RESMGR, "--no-config", "--stream-port=" + std::to_string(node.resmgrPort),
                            "--munge-socket=" + harness::SuiteMunged::socket(), "--machines=" + machines},
                           out);
        ASSERT_TRUE(harness::eventually(
            [&] {
                return harness::read_file(out).find("Listening on port " + std::to_string(node.resmgrPort)) !=
                       std::string::npos;
            },
            kWaitMs));
    }
    std::string sent(const std::string& keyword) const {
        return "kzrctl: Sent " + keyword + " command to host " + node.host + "\n";
    }

    std::string rshLog;
    pid_t resmgr = -1;
    int resmgrStarts = 0;
};

TEST_F(Kzrctl, OnlyAdministratorsStopTheMaster) {
    int master = startMasterAndDaemons();
    ASSERT_GT(master, 0);
    // Another user: refused by kzrctl before any host is contacted.
    Outcome user = run({KZRCTL, "stop"}, {}, kNobody, node.dir.path());
    EXPECT_EQ(user.status, 1);
    EXPECT_NE(
        user.out.find("kzrctl: 8393-025 Only the Keldane administrator is permitted to issue this command."),
        std::string::npos)
        << user.out << user.err;
    // The master's own check is the identity the connection proved: a user naming root in the request is
    // still refused.
    Outcome forged =
        run({CONTROL_CLIENT, std::to_string(node.masterPort), "root", "1"}, {}, kNobody, node.dir.path());
    EXPECT_EQ(forged.out, "reply -1\n") << forged.out << forged.err;
    EXPECT_TRUE(node.waitForLog(node.masterLogFile,
                                "Only the Keldane administrator is permitted to issue control commands."));
    EXPECT_EQ(::kill(master, 0), 0);

    // An administrator (root): the master gets the stop and ends with 0.
    Outcome root = run({KZRCTL, "stop"});
    EXPECT_EQ(root.status, 0) << root.out << root.err;
    EXPECT_EQ(root.out, sent("stop"));
    EXPECT_TRUE(node.waitForLog(node.masterLogFile, "Got SHUTDOWN command from \"root\" with uid = 0"));
    EXPECT_EQ(waitExit(master), 0) << node.masterLog();
}

TEST_F(Kzrctl, DrainAndResumeReachTheJobManagerAndASavelogFaultIsMailedOnce) {
    ASSERT_GT(startMasterAndDaemons(), 0);
    struct Case {
        const char* keyword;
        const char* target;  // empty: the default target (both daemons)
        const char* line;    // what the job manager logs
    };
    const Case cases[] = {
        {"drain", "", "DRAIN_COMMAND: Schedd is draining."},
        {"resume", "", "RESUME_COMMAND: Schedd is resuming.."},
        {"drain", "jobmgr", "DRAIN_COMMAND: Schedd is draining."},
        {"resume", "jobmgr", "RESUME_COMMAND: Schedd is resuming.."},
    };
    for (const Case& c : cases) {
        const int before = node.count(node.scheddLogFile, c.line);
        std::vector<std::string> words = {KZRCTL, c.keyword};
        if (*c.target != '\0') {
            words.emplace_back(c.target);
        }
        Outcome o = run(words);
        EXPECT_EQ(o.status, 0) << c.keyword << " " << c.target << ": " << o.out << o.err;
        EXPECT_EQ(o.out, sent(c.keyword)) << c.keyword << " " << c.target;
        EXPECT_TRUE(harness::eventually([&] { return node.count(node.scheddLogFile, c.line) == before + 1; },
                                        kWaitMs))
            << c.keyword << " " << c.target << ": " << node.log(node.scheddLogFile);
    }
    // Draining the execution daemon alone leaves the job manager alone.
    const int drains = node.count(node.scheddLogFile, "DRAIN_COMMAND");
    EXPECT_EQ(run({CONTROL_CLIENT, std::to_string(node.masterPort), "root", "5"}).out, "reply 0\n");
    EXPECT_TRUE(node.waitForLog(node.masterLogFile, "Got DRAINSTARTD command"));
    EXPECT_EQ(node.count(node.scheddLogFile, "DRAIN_COMMAND"), drains);

    // A report that the save-log directory cannot be written is mailed; a second one is not, until the
    // next reconfiguration.
    const std::string mailed = "Saving log files is disabled";
    for (int round = 1; round <= 2; ++round) {
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(run({CONFIG_CLIENT, std::to_string(node.masterPort), "121"}).out, "sent\n");
            if (i == 0) {
                ASSERT_TRUE(
                    harness::eventually([&] { return node.mails().size() == size_t(round); }, kWaitMs))
                    << node.masterLog();
            }
        }
        ::usleep(300 * 1000);
        std::vector<std::string> mails = node.mails();
        ASSERT_EQ(mails.size(), size_t(round));
        EXPECT_NE(
            mails.back().find("8393-434 There is an error attempting to write to the SAVELOG directory."),
            std::string::npos)
            << mails.back();
        EXPECT_EQ(node.count(node.masterLogFile, mailed), round);
        if (round == 1) {
            EXPECT_EQ(run({KZRCTL, "reconfig"}).status, 0);
            ASSERT_TRUE(node.waitForLog(node.masterLogFile, "Read the cluster configuration again"));
        }
    }
}

TEST_F(Kzrctl, RmshmRunsTheConfiguredConfiguratorHereAndThroughTheRemoteShell) {
    // The configurator of the master file; the cluster's configuration in the file it reads.
    const std::string master_file = node.segment->masterFile();
    std::ofstream(master_file, std::ios::app) << "KeldaConfiguratorProgram = " CONFIGURATOR "\n";
    ASSERT_EQ(node.write(), "");
    const int key = node.segment->key();
    const std::string removed =
        "kzctl: 1 Keldane configuration semaphores and 1 Keldane shared memory segments "
        "have been removed from " +
        node.host + ".";
    std::string report = master_test::in_ipc_namespace([&] {
        std::ostringstream o;
        for (const std::vector<std::string>& words :
             {std::vector<std::string>{KZRCTL, "rmshm"}, {KZRCTL, "-h", "nodeb.example", "rmshm"}}) {
            Outcome load = run({CONFIGURATOR}, {"KELDA_CONFIG=" + master_file}, -1, node.dir.path());
            o << words[1] << ": loaded " << load.status << " " << hasSegment(key);
            Outcome rm = run(words, {"KELDA_CONFIG=" + master_file}, -1, node.dir.path());
            o << " kzrctl " << rm.status << " " << hasSegment(key) << " said "
              << ((rm.out + rm.err).find(removed) != std::string::npos) << "\n";
            if (load.status != 0 || rm.status != 0) {
                o << load.out << load.err << rm.out << rm.err;
            }
        }
        return o.str();
    });
    EXPECT_EQ(report, "rmshm: loaded 0 1 kzrctl 0 0 said 1\n-h: loaded 0 1 kzrctl 0 0 said 1\n");
    EXPECT_EQ(harness::read_file(rshLog), "nodeb.example " CONFIGURATOR " -d\n");
}

TEST_F(Kzrctl, RmshmSaysWhatFailedAndExitsNonZeroWhenNothingWasDone) {
    // The configurator that the master file names: missing, or set-user-id root and refusing an ordinary
    // user (who is no administrator).
    const std::string master_file = node.segment->masterFile();
    const std::string master_text = harness::read_file(master_file);
    const std::string setuid_copy = node.dir.file("Kelda_configurator");
    ASSERT_EQ(std::system(("cp " CONFIGURATOR " " + setuid_copy + " && chmod 4755 " + setuid_copy).c_str()),
              0);
    ASSERT_EQ(node.write(), "");
    struct Case {
        const char* what;
        std::string program;
        int uid;
    };
    const Case cases[] = {
        {"no configurator", node.dir.file("no-such-configurator"), -1},
        {"refused", setuid_copy, kNobody},
    };
    for (const Case& c : cases) {
        std::ofstream(master_file) << master_text << "KeldaConfiguratorProgram = " << c.program << "\n";
        Outcome rm = run({KZRCTL, "rmshm"}, {"KELDA_CONFIG=" + master_file}, c.uid, node.dir.path());
        EXPECT_EQ(rm.status, 1) << c.what << ": " << rm.out << rm.err;
        const std::string said = rm.out + rm.err;
        EXPECT_TRUE(said.find("kzrctl: Cannot run " + c.program) != std::string::npos ||
                    said.find("kzrctl: " + c.program + " failed with exit code") != std::string::npos)
            << c.what << ": " << said;
    }
    // The refusal itself reached the user too, and the segment is still there.
    EXPECT_TRUE(hasSegment(node.segment->key()));
}

TEST_F(Kzrctl, ReconfigAndRecycle) {
    int master = startMasterAndDaemons();
    ASSERT_GT(master, 0);
    int schedd = node.daemonPid("Kelda_schedd");
    Outcome reconfig = run({KZRCTL, "reconfig"});
    EXPECT_EQ(reconfig.status, 0) << reconfig.out << reconfig.err;
    EXPECT_EQ(reconfig.out, sent("reconfig"));
    EXPECT_TRUE(node.waitForLog(node.scheddLogFile, "SIGHUP")) << node.masterLog();
    EXPECT_EQ(node.daemonPid("Kelda_schedd"), schedd);

    // Recycle: the master program runs anew ("-r"), under a new pid, and starts the daemons again.
    Outcome recycle = run({KZRCTL, "-q", "recycle"});
    EXPECT_EQ(recycle.status, 0) << recycle.out << recycle.err;
    EXPECT_EQ(recycle.out, "");
    ASSERT_TRUE(harness::eventually([&] { return node.count(node.masterLogFile, "Kelda_master: pid ") == 2; },
                                    kWaitMs))
        << node.masterLog();
    EXPECT_NE(node.waitMaster(), master);
    EXPECT_GT(node.waitDaemon("Kelda_schedd", 2), 0) << node.masterLog();
    EXPECT_TRUE(node.waitGone(schedd));
}

TEST_F(Kzrctl, StartOnThisHostAndASecondStartFails) {
    ASSERT_EQ(node.write(), "");
    Outcome start = run({KZRCTL, "start"});
    EXPECT_EQ(start.status, 0) << start.out << start.err;
    EXPECT_NE(start.out.find("kzrctl: Attempting to start Keldane on host " + node.host), std::string::npos)
        << start.out;
    ASSERT_GT(node.waitMaster(), 0) << node.masterLog();
    ASSERT_GT(node.waitDaemon("Kelda_schedd", 1), 0);
    ASSERT_TRUE(node.waitForLog(node.scheddLogFile, "Listening on port " + std::to_string(node.scheddPort)));
    // The second master finds the ports held: the start is reported as failed.
    Outcome again = run({KZRCTL, "start"});
    EXPECT_EQ(again.status, 1) << again.out << again.err;
    EXPECT_NE(again.out.find("Not starting Keldane on " + node.host), std::string::npos) << again.out;
}

TEST_F(Kzrctl, AllHostsThroughTheRemoteShellAndAHostThatFails) {
    // -g start: the remote shell once per host, with kzrctl of BIN and the options but -g.
    std::string bin = node.dir.file("bin");
    ::mkdir(bin.c_str(), 0755);
    std::ofstream(bin + "/kzrctl") << "#!/bin/sh\nexit 0\n";
    ::chmod((bin + "/kzrctl").c_str(), 0755);
    node.extra += "BIN = " + bin + "\n";
    ASSERT_EQ(node.write(), "");
    startResourceManager("hostA,hostB");
    Outcome all = run({KZRCTL, "-q", "-g", "start"});
    EXPECT_EQ(all.status, 0) << all.out << all.err;
    EXPECT_EQ(harness::read_file(rshLog),
              "hostA " + bin + "/kzrctl -q start\nhostB " + bin + "/kzrctl -q start\n");

    // -g stop: a host that cannot be reached is reported, the others still get the command, exit 1.
    harness::kill_and_reap(resmgr);
    int master = startMasterAndDaemons();
    ASSERT_GT(master, 0);
    startResourceManager("unreachable.invalid," + node.host);
    Outcome stop = run({KZRCTL, "-g", "stop"});
    EXPECT_EQ(stop.status, 1) << stop.out << stop.err;
    EXPECT_NE(stop.out.find("kzrctl: 8393-183 Error occurred sending stop command to unreachable.invalid"),
              std::string::npos)
        << stop.out;
    EXPECT_NE(stop.out.find(sent("stop")), std::string::npos) << stop.out;
    EXPECT_EQ(waitExit(master), 0) << node.masterLog();
}

}  // namespace
