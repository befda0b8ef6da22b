// Who may give the master its orders (the protocol reset 36, DisableSavelog 121 over a connection and as a
// datagram, the configuration check -c of the set-user-id program), the notices of the local manager on a
// host that the configuration names twice, and the active job managers' list from the resource manager.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/master/master_cluster.h"

namespace {

using master_test::kWaitMs;
using master_test::Outcome;
using master_test::run;

constexpr int kNobody = 65534;
// An administrator who is not root: the system's "daemon" account.
constexpr int kDaemonUser = 1;

// Runs fn in a child process with a mount namespace of its own where /etc also holds Kelda.cfg, the
// installed master configuration file, with the text given (root's, mode 0600): the file that a
// set-user-id master reads whatever its caller's environment says. The rest of /etc is the host's (through
// symbolic links to a second mount of it). Answers what fn returned, or why it could not run.
std::string withInstalledMasterFile(const std::string& text, const std::function<std::string()>& fn) {
    return master_test::in_child([&] {
        char root[] = "/run/kelda-master-etc.XXXXXX";
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || ::mkdtemp(root) == nullptr) {
            return std::string("no mount namespace: ") + std::strerror(errno);
        }
        std::string report;
        const std::string host_etc = std::string(root) + "/host";
        const std::string etc = std::string(root) + "/etc";
        ::mkdir(host_etc.c_str(), 0755);
        ::mkdir(etc.c_str(), 0755);
        if (::mount("/etc", host_etc.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            report = std::string("cannot mount /etc again: ") + std::strerror(errno);
        }
        if (DIR* d = ::opendir("/etc")) {
            while (struct dirent* e = ::readdir(d)) {
                std::string name = e->d_name;
                if (name != "." && name != ".." &&
                    ::symlink((host_etc + "/" + name).c_str(), (etc + "/" + name).c_str()) != 0) {
                    report = "cannot link " + name;
                }
            }
            ::closedir(d);
        }
        std::ofstream(etc + "/Kelda.cfg") << text;
        ::chmod((etc + "/Kelda.cfg").c_str(), 0600);
        if (report.empty() && ::mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) {
            report = std::string("cannot mount the new /etc: ") + std::strerror(errno);
        }
        if (report.empty()) {
            report = fn();
        }
        ::umount2("/etc", MNT_DETACH);
        ::umount2(host_etc.c_str(), MNT_DETACH);
        if (std::system(("rm -rf '" + std::string(root) + "'").c_str()) != 0) {
            report += "cannot remove " + std::string(root);
        }
        return report;
    });
}

class MasterOrders : public master_test::NodeTest {
protected:
    void TearDown() override {
        // The master's own output (its standard error) holds no sanitizer report.
        EXPECT_EQ(harness::sanitizer_report(harness::read_file(node.dir.file("master.out"))), "");
    }
    // The test client's transaction to the master's stream port (or, with "--dgram", its datagram port).
    Outcome order(int uid, std::vector<std::string> words) {
        const bool dgram = std::find(words.begin(), words.end(), "--dgram") != words.end();
        words.insert(words.begin(),
                     {CONFIG_CLIENT, std::to_string(dgram ? node.masterDgramPort : node.masterPort)});
        return run(words, {}, uid, node.dir.path());
    }
    // This host runs the stand-in resource manager with the options given.
    void standInResourceManager(const std::string& options) {
        const std::string program = node.dir.file("resmgr.sh");
        std::ofstream(program) << "#!/bin/sh\nexec " TEST_RESMGR " --no-config --stream-port="
                               << node.resmgrPort << " --munge-socket=" << harness::SuiteMunged::socket()
                               << " " << options << "\n";
        ::chmod(program.c_str(), 0755);
        node.resourceManagers = node.host;
        node.extra =
            "RESOURCE_MGR = " + program + "\nRESOURCE_MGR_LOG = " + node.dir.file("ResmgrLog") + "\n";
    }
    int refusals(const std::string& what) const {
        return node.count(node.masterLogFile, "Refused transaction " + what);
    }
};

TEST_F(MasterOrders, AnOrdinaryUsersOrdersAreRefusedAndLoggedWhileRootAndAdministratorsAreServed) {
    node.admins = "root daemon";
    ASSERT_TRUE(startWithDaemons().ok) << node.masterLog();
    const std::string reset = "ProtocolReset: The protocol version of " + node.host + " is now 150.";
    struct Case {
        const char* what;
        std::vector<std::string> words;
        const char* refused;  // the transaction's name and code in the refusal
    };
    const Case refused[] = {
        {"protocol reset as a command", {"36", "150", node.host}, "ProtocolReset (36)"},
        {"protocol reset claiming to be a job manager",
         {"36", "150", node.host, "--kind=2"},
         "ProtocolReset (36)"},
        {"DisableSavelog over a connection", {"121"}, "DisableSavelog (121)"},
        {"DisableSavelog as a datagram", {"121", "--dgram"}, "DisableSavelog (121)"},
    };
    for (const Case& c : refused) {
        const int before = refusals(c.refused);
        Outcome o = order(kNobody, c.words);
        EXPECT_EQ(o.out, "sent\n") << c.what << ": " << o.err;
        EXPECT_TRUE(harness::eventually([&] { return refusals(c.refused) == before + 1; }, kWaitMs))
            << c.what << ": " << node.masterLog();
        EXPECT_NE(node.masterLog().find(std::string("Refused transaction ") + c.refused + " from " +
                                        node.host + " (uid 65534 (nobody) kind "),
                  std::string::npos)
            << c.what;
    }
    // Nothing changed: no version was set or passed on, the saving is on and nobody was mailed.
    EXPECT_EQ(node.count(node.masterLogFile, "ProtocolReset: The protocol version of"), 0);
    EXPECT_EQ(node.count(node.scheddLogFile, "ProtocolReset: The protocol version of"), 0);
    EXPECT_TRUE(node.mails().empty());

    // The master's configuration check, from the set-user-id program run by her: refused before any file
    // is read (nothing of the configuration is shown), exit 1.
    std::string setuid_copy = node.dir.file("Kelda_master");
    ASSERT_EQ(std::system(("cp " KELDA_MASTER " " + setuid_copy + " && chmod 4755 " + setuid_copy).c_str()),
              0);
    Outcome check = run({setuid_copy, "-c"}, {}, kNobody, node.dir.path());
    EXPECT_EQ(check.status, 1) << check.out << check.err;
    EXPECT_NE((check.out + check.err).find("Only root and the Keldane administrators may run this program."),
              std::string::npos)
        << check.out << check.err;
    EXPECT_EQ((check.out + check.err).find("The configuration was read"), std::string::npos) << check.err;

    // A job manager of this host (root, a daemon kind): the reset is applied and passed on to the daemons.
    EXPECT_EQ(order(-1, {"36", "150", node.host, "--kind=2"}).out, "sent\n");
    EXPECT_TRUE(node.waitForLog(node.masterLogFile, reset)) << node.masterLog();
    EXPECT_TRUE(node.waitForLog(node.scheddLogFile, reset)) << node.log(node.scheddLogFile);
    // An administrator's command, as a datagram: the saving is switched off and the administrators mailed.
    EXPECT_EQ(order(kDaemonUser, {"121", "--dgram"}).out, "sent\n");
    ASSERT_TRUE(harness::eventually([&] { return node.mails().size() == 1; }, kWaitMs)) << node.masterLog();
    EXPECT_NE(node.mails()[0].find("Saving log files is disabled"), std::string::npos) << node.mails()[0];
    // And the configuration check from root: served.
    check = run({setuid_copy, "-c"}, {"KELDA_CONFIG=" + node.segment->masterFile()});
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_NE(check.err.find("The configuration was read without a fault."), std::string::npos) << check.err;
}

TEST_F(MasterOrders, TheLocalManagersNoticeReachesNeitherThisHostNorItsOtherName) {
    // The configuration names this host twice, by its name and as "localhost" (the central manager).
    const int master = startWithDaemons().master;
    ASSERT_GT(master, 0) << node.masterLog();
    // The central manager of this host (root, kind 3) tells the master that it runs here.
    EXPECT_EQ(order(-1, {"67", "--kind=3"}).out, "sent\n");
    ASSERT_TRUE(node.waitForLog(node.masterLogFile, "Notification received from local CM."));
    Outcome stop = run({KZRCTL, "stop"});
    EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
    EXPECT_EQ(waitExit(master), 0) << node.masterLog();
    // One notice came in (the manager's) and none went out to this host under either name.
    const std::string log = node.masterLog();
    EXPECT_EQ(node.count(node.masterLogFile, "Received CMnotify from machine"), 1) << log;
    EXPECT_EQ(node.count(node.masterLogFile, "Notifying localhost,"), 0) << log;
    EXPECT_EQ(node.count(node.masterLogFile, "Notifying " + node.host + ","), 0) << log;
    EXPECT_EQ(node.count(node.masterLogFile, "a notice from this host's master"), 0) << log;
}

TEST_F(MasterOrders, TheActiveJobManagersArriveFromTheResourceManagerAndAnswerClients) {
    // This host runs the resource manager (the stand-in, answering two names of which one is a machine of
    // the configuration) and is a public job manager host.
    standInResourceManager("--machines=" + node.host + ",stranger.example");
    node.machineExtra = "SCHEDD_HOST = true\n";
    ASSERT_TRUE(startWithDaemons().ok) << node.masterLog();
    ASSERT_TRUE(node.waitForLog(node.masterLogFile,
                                "Received 1 active schedds from central manager: " + node.host + "\n"))
        << node.masterLog();
    EXPECT_EQ(node.count(node.masterLogFile, "Unable to receive active schedd name"), 0) << node.masterLog();
    // A client asking the master for the public job managers gets the list.
    EXPECT_EQ(order(kNobody, {"15"}).out, "hosts " + node.host + "\n");
}

TEST_F(MasterOrders, AnEmptyAnswerOfTheResourceManagerEmptiesTheJobManagerList) {
    const std::string schedds = node.dir.file("schedds");
    std::ofstream(schedds) << node.host << "\n";
    standInResourceManager("--schedds-file=" + schedds);
    node.machineExtra = "SCHEDD_HOST = true\n";
    ASSERT_TRUE(startWithDaemons().ok) << node.masterLog();
    ASSERT_TRUE(node.waitForLog(node.masterLogFile,
                                "Received 1 active schedds from central manager: " + node.host + "\n"))
        << node.masterLog();
    EXPECT_EQ(order(kNobody, {"15"}).out, "hosts " + node.host + "\n");
    // The job manager is no longer active: the next answer names none, and clients are told of none.
    std::ofstream(schedds, std::ios::trunc).close();
    ASSERT_TRUE(
        node.waitForLog(node.masterLogFile, "Received 0 active schedds from central manager:\n", 30000))
        << node.masterLog();
    EXPECT_EQ(order(kNobody, {"15"}).out, "hosts\n");
}

TEST_F(MasterOrders, TheConfigurationCheckOfTheSetUserIdMasterIsAnAdministratorsOnly) {
    // The installed configuration: root's files only (0600), one of which holds a keyword that the check
    // reports with its line; the administrators are root and "daemon".
    node.admins = "root daemon";
    ASSERT_EQ(node.write(), "");
    const std::string conf = node.dir.file("kelda.conf");
    std::ofstream(conf, std::ios::app) << "SECRET_KEYWORD_OF_ROOT = 1\n";
    ::chmod(conf.c_str(), 0600);
    const std::string setuid_copy = node.dir.file("Kelda_master");
    ASSERT_EQ(std::system(("cp " KELDA_MASTER " " + setuid_copy + " && chmod 4755 " + setuid_copy).c_str()),
              0);
    // The configuration file lies where only root may write (the root-only rule of a caller who is not root).
    char safe[] = "/run/kelda-master-conf.XXXXXX";
    ASSERT_NE(::mkdtemp(safe), nullptr);
    const std::string safe_conf = std::string(safe) + "/kelda.conf";
    ASSERT_EQ(std::system(("cp -p " + conf + " " + safe_conf).c_str()), 0);
    const std::string master_text = "KeldaConfig = " + safe_conf +
                                    "\nKeldaConfigShmKey = " + std::to_string(node.segment->key()) +
                                    "\nKeldaUserid = nobody\n";
    const std::string report = withInstalledMasterFile(master_text, [&] {
        std::ostringstream o;
        struct Case {
            const char* who;
            int uid;
        };
        for (const Case& c : {Case{"nobody", kNobody}, Case{"daemon", kDaemonUser}}) {
            Outcome check = run({setuid_copy, "-c"}, {}, c.uid, node.dir.path());
            const std::string said = check.out + check.err;
            o << c.who << ": exit " << check.status << " shown "
              << (said.find("SECRET_KEYWORD_OF_ROOT") != std::string::npos) << " refused "
              << (said.find("User " + std::string(c.who) + " is not a Keldane administrator") !=
                  std::string::npos)
              << "\n";
            if (check.status != (c.uid == kNobody ? 1 : 0)) {
                o << said;
            }
        }
        return o.str();
    });
    std::system(("rm -rf '" + std::string(safe) + "'").c_str());
    EXPECT_EQ(report, "nobody: exit 1 shown 0 refused 1\ndaemon: exit 0 shown 1 refused 0\n");
}

}  // namespace
