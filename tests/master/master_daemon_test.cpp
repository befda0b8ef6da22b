// Kelda_master with real processes: its options and root check, the start-up checks and what the caller of
// a failed start sees, the daemons' command lines, supervision (restarts, obituaries, the restart limit),
// reconfiguration, SIGINT and SIGTERM.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <string>

#include "kzrapi/file/JobQueue.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/Model.h"
#include "tests/master/master_cluster.h"

namespace {

using master_test::kWaitMs;
using master_test::Outcome;
using master_test::run;

constexpr int kNobody = 65534;

// The command line of a process, its words separated by blanks.
std::string cmdline(int pid) {
    std::string raw = harness::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : raw) {
        if (c == '\0') {
            c = ' ';
        }
    }
    while (!raw.empty() && raw.back() == ' ') {
        raw.pop_back();
    }
    return raw;
}

using MasterDaemon = master_test::NodeTest;

TEST_F(MasterDaemon, VersionOptionErrorsAndTheRootCheck) {
    master_test::Outcome v = run({KELDA_MASTER, "-v"});
    EXPECT_EQ(v.status, 0);
    ASSERT_EQ(std::count(v.out.begin(), v.out.end(), '\n'), 1) << v.out;
    EXPECT_EQ(v.out.rfind("Kelda_master", 0), 0u) << v.out;
    EXPECT_NE(v.out.find("  210\n"), std::string::npos) << v.out;

    for (std::vector<std::string> words :
         std::vector<std::vector<std::string>>{{KELDA_MASTER, "-x"},
                                               {KELDA_MASTER, "word"},
                                               {KELDA_MASTER, "-f", "-n", "-q", "-t", "-d", "-r"}}) {
        master_test::Outcome o = run(words);
        EXPECT_EQ(o.status, 1) << words[1];
        EXPECT_NE(o.err.find("Usage: Kelda_master [-f] [-n] [-t] [-d] [-q] [-v] [-V]"), std::string::npos)
            << words[1] << ": " << o.err;
    }

    // Started by another user without the set-user-id bit: refused, and the caller of the (forking) start
    // sees the exit code.
    master_test::Outcome user = run({KELDA_MASTER}, {}, kNobody, node.dir.path());
    EXPECT_EQ(user.status, 1);
    EXPECT_NE(
        user.err.find("The Kelda_master binary must be owned by root and have its set-user-id bit set."),
        std::string::npos)
        << user.err;

    // -c checks the configuration files and ends with 0, whatever it found.
    ASSERT_EQ(node.write(), "");
    master_test::Outcome check = run({KELDA_MASTER, "-c"});
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_NE(check.err.find("The configuration was read without a fault."), std::string::npos) << check.err;
    std::ofstream(node.dir.file("kelda.conf"), std::ios::app) << "NO_SUCH_KEYWORD = 1\n";
    check = run({KELDA_MASTER, "-c"});
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_NE(check.err.find("NO_SUCH_KEYWORD"), std::string::npos) << check.err;

    // Set-user-id root and run by another user: nothing of that user's environment steers the master (here
    // KELDA_CONFIG, which names the test's own configuration); it reads the installed configuration only,
    // of which this host has none, and starts nothing.
    ASSERT_EQ(node.write(), "");
    std::string setuid_copy = node.dir.file("Kelda_master");
    ASSERT_EQ(std::system(("cp " KELDA_MASTER " " + setuid_copy + " && chmod 4755 " + setuid_copy).c_str()),
              0);
    master_test::Outcome setuid = run({setuid_copy}, {}, kNobody, node.dir.path());
    EXPECT_EQ(setuid.status, 1) << setuid.err;
    EXPECT_NE(setuid.err.find("Cannot read the cluster configuration"), std::string::npos) << setuid.err;
    EXPECT_TRUE(node.masterLog().empty());
}

TEST_F(MasterDaemon, StartsTheDaemonsWithTheirCommandLines) {
    node.startdCoreDir = node.dir.file("cores");
    const Started s = startWithDaemons({"-d"});
    ASSERT_TRUE(s.ok) << node.masterLog();
    // Only the execution daemon gets -d, and its -C directory before -c; the job manager has no -C directory.
    EXPECT_EQ(cmdline(s.schedd), "Kelda_schedd -f -c " + node.comm);
    EXPECT_NE(node.log(node.startdLogFile)
                  .find("argv: Kelda_startd -f -d -C " + node.startdCoreDir + " -c " + node.comm + "\n"),
              std::string::npos)
        << node.log(node.startdLogFile);
}

TEST_F(MasterDaemon, FailedStartsReachTheCallerAndBusyPortsAreListed) {
    // A background start that works: its caller (the first process) ends with 0 once the checks passed.
    ASSERT_EQ(node.write(), "");
    master_test::Outcome first = run({KELDA_MASTER});
    EXPECT_EQ(first.status, 0) << first.err << node.masterLog();
    ASSERT_GT(node.waitMaster(), 0) << node.masterLog();
    ASSERT_GT(node.waitDaemon("Kelda_startd", 1), 0) << node.masterLog();
    ASSERT_GT(node.waitDaemon("Kelda_schedd", 1), 0) << node.masterLog();
    ASSERT_TRUE(node.waitForLog(node.scheddLogFile, "Listening on port " + std::to_string(node.scheddPort)));
    ASSERT_TRUE(node.waitForLog(node.startdLogFile, "TestStartd: pid"));

    // A second master on the same node: every busy port once, under the header shown once, and exit 1.
    master_test::Outcome second = run({KELDA_MASTER});
    EXPECT_EQ(second.status, 1) << second.err;
    const std::string& e = second.err;
    EXPECT_EQ(master_test::Outcome{}.status, -1);
    auto occurrences = [&e](const std::string& text) {
        int n = 0;
        for (size_t at = e.find(text); at != std::string::npos; at = e.find(text, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(occurrences("Keldane daemons are already running on this machine"), 1) << e;
    EXPECT_EQ(occurrences("\tKelda_startd, port " + std::to_string(node.startdPort) + "\n"), 1) << e;
    EXPECT_EQ(occurrences("\tKelda_schedd, port " + std::to_string(node.scheddPort) + "\n"), 1) << e;
    EXPECT_EQ(occurrences("\tKelda_master, port " + std::to_string(node.masterPort) + "\n"), 1) << e;
    EXPECT_EQ(occurrences("Kelda_negotiator, port"), 0) << e;
    EXPECT_EQ(occurrences("Keldane not started.\n"), 1) << e;
}

TEST_F(MasterDaemon, ConfigurationFaultsEndTheStartWithAFailure) {
    // No MASTER_LOG and an administrator account that does not exist: both reported in one start, and the
    // caller sees 1.
    node.masterLogFile.clear();
    ASSERT_EQ(node.write(), "");
    frame_test::ConfigSegment::write_file(
        node.segment->masterFile(),
        "KeldaConfig = kelda.conf\nKeldaConfigShmKey = " + std::to_string(node.segment->key()) +
            "\nKeldaUserid = no-such-kelda-account\n");
    master_test::Outcome o = run({KELDA_MASTER});
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("MASTER_LOG not specified in config file."), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("8393-712"), std::string::npos) << o.err;
    EXPECT_TRUE(node.daemonPids("Kelda_schedd").empty());
}

TEST_F(MasterDaemon, CommunicationDirectoryClosedToUsersStopsTheStart) {
    ASSERT_EQ(::chmod(node.comm.c_str(), 0755), 0);
    ASSERT_EQ(node.write(), "");
    master_test::Outcome o = run({KELDA_MASTER});
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("Access is not permitted for all users to the communication directory " + node.comm),
              std::string::npos)
        << o.err;
    std::vector<std::string> mails = node.mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(mails[0].find("The \"COMM\" keyword in the configuration file must be changed on " + node.host),
              std::string::npos)
        << mails[0];
    EXPECT_TRUE(node.daemonPids("Kelda_schedd").empty());
}

TEST_F(MasterDaemon, DeadDaemonsAreRestartedAndTheFirstDeathMailed) {
    const Started s = startWithDaemons();
    ASSERT_TRUE(s.ok) << node.masterLog();
    // SIGTERM: restarted at once under a new pid; the obituary carries the last lines of its log.
    ASSERT_EQ(::kill(s.startd, SIGTERM), 0);
    int again = node.waitDaemon("Kelda_startd", 2);
    ASSERT_GT(again, 0) << node.masterLog();
    EXPECT_NE(again, s.startd);
    ASSERT_TRUE(harness::eventually([&] { return node.mails().size() == 1; }, kWaitMs)) << node.masterLog();
    std::string mail = node.mails()[0];
    EXPECT_NE(mail.find("Subject: Keldane Problem"), std::string::npos) << mail;
    EXPECT_NE(mail.find("\"Kelda_startd (configured as " TEST_STARTD ")\" on \"" + node.host +
                        "\" exited with status 0."),
              std::string::npos)
        << mail;
    EXPECT_NE(mail.find("***** The last 5 lines of the \"Kelda_startd\" logfile follow: *****"),
              std::string::npos);
    EXPECT_NE(mail.find("SIGTERM received; shutting down."), std::string::npos) << mail;
    EXPECT_NE(mail.find("***** End of the last 5 lines"), std::string::npos);
    // Nothing is left beside the log.
    EXPECT_NE(::access((node.startdLogFile + ".temp").c_str(), F_OK), 0);

    // SIGKILL of the job manager: restarted, no obituary.
    ASSERT_EQ(::kill(s.schedd, SIGKILL), 0);
    int schedd2 = node.waitDaemon("Kelda_schedd", 2);
    ASSERT_GT(schedd2, 0) << node.masterLog();
    EXPECT_NE(schedd2, s.schedd);
    EXPECT_TRUE(node.waitForLog(node.masterLogFile, "\"Kelda_schedd\" on \"" + node.host +
                                                        "\" died due to signal 9, attempting to restart"));
    ASSERT_TRUE(node.waitForLog(node.scheddLogFile, "Listening on port " + std::to_string(node.scheddPort)));
    EXPECT_EQ(node.mails().size(), 1u);
}

// A master that dies without its shutdown (SIGKILL, as a crash or a killed test ends it) takes its daemons
// with it: none is left running as an orphan.
TEST_F(MasterDaemon, DaemonsEndWhenTheirMasterIsKilled) {
    const Started s = startWithDaemons();
    ASSERT_TRUE(s.ok) << node.masterLog();
    ASSERT_EQ(::kill(s.master, SIGKILL), 0);
    EXPECT_EQ(waitExit(s.master), -1);
    EXPECT_TRUE(node.waitGone(s.schedd)) << node.masterLog();
    EXPECT_TRUE(node.waitGone(s.startd)) << node.masterLog();
    EXPECT_TRUE(node.waitForLog(node.startdLogFile, "SIGTERM received")) << node.log(node.startdLogFile);
}

TEST_F(MasterDaemon, ExceededRestartLimitMailsHelpAndEndsEverything) {
    node.restartsPerHour = 0;
    const Started s = startWithDaemons();
    ASSERT_TRUE(s.ok) << node.masterLog();
    ASSERT_EQ(::kill(s.startd, SIGTERM), 0);
    int code = waitExit(s.master);
    EXPECT_NE(code, -2) << node.masterLog();
    EXPECT_NE(code, 0);
    EXPECT_TRUE(node.waitGone(s.schedd)) << node.masterLog();
    EXPECT_EQ(node.daemonPids("Kelda_startd").size(), 1u);
    bool help = false;
    for (const std::string& m : node.mails()) {
        help = help || (m.find("HELP!") != std::string::npos &&
                        m.find("The Kelda_master Daemon on [" + node.host +
                               "] has exceeded 0 restarts/hour for [Kelda_startd]") != std::string::npos &&
                        m.find("Keldane will be terminated.") != std::string::npos);
    }
    EXPECT_TRUE(help) << node.mails().size();
}

TEST_F(MasterDaemon, ReconfigurationStopsTheDaemonsTurnedOffAndTellsTheOthers) {
    const Started s = startWithDaemons();
    ASSERT_TRUE(s.ok) << node.masterLog();
    node.startd = false;
    ASSERT_EQ(node.write(), "");
    ASSERT_EQ(::kill(node.master, SIGHUP), 0);
    EXPECT_TRUE(node.waitGone(s.startd)) << node.masterLog();
    EXPECT_TRUE(node.waitForLog(node.startdLogFile, "SIGTERM received"));
    EXPECT_TRUE(node.waitForLog(node.scheddLogFile, "SIGHUP")) << node.log(node.scheddLogFile);
    EXPECT_EQ(node.daemonPids("Kelda_startd").size(), 1u);
    EXPECT_EQ(node.daemonPid("Kelda_schedd"), s.schedd);
    EXPECT_EQ(::kill(s.schedd, 0), 0);
    EXPECT_TRUE(node.mails().empty());
}

// A file of mb megabytes at path.
void fill_file(const std::string& path, int mb) {
    std::ofstream fill(path, std::ios::binary);
    std::string block(1024 * 1024, 'x');
    for (int i = 0; i < mb; ++i) {
        fill.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

// A tmpfs of the given size mounted on path (made here) for one test, unmounted when it ends.
struct SmallTmpfs {
    SmallTmpfs(const std::string& where, const char* size) : path(where) {
        ::mkdir(path.c_str(), 0755);
        ok = ::mount("tmpfs", path.c_str(), "tmpfs", 0, size) == 0;
    }
    ~SmallTmpfs() {
        if (ok) {
            ::umount2(path.c_str(), MNT_DETACH);
        }
    }
    std::string path;
    bool ok = false;
};

// A small file system holding the log, save-logs and history directories fills while the master runs:
// the check of the reconfiguration mails and suspends the daemons' logging and accounting, and the check
// of the next minute, after the file system has drained, resumes everything.
TEST_F(MasterDaemon, AFillingFileSystemSuspendsLoggingAndAccountingUntilItDrains) {
    const std::string fs = node.dir.file("fs");
    SmallTmpfs mounted(fs, "size=16m");
    if (!mounted.ok) {
        GTEST_SKIP() << "cannot mount tmpfs here";
    }
    ::mkdir((fs + "/save").c_str(), 0755);
    node.extra =
        "FS_INTERVAL = 1\nFS_NOTIFY = 7mb,9mb\nFS_SUSPEND = 6mb,8mb\nFS_TERMINATE = 1mb,2mb\n"
        "ACCT = A_ON A_RES\nHISTORY = " +
        fs + "/history\nRESERVATION_HISTORY = " + fs + "/reservation_history\nSAVELOGS = " + fs + "/save\n";
    node.machineExtra = "LOG = " + fs + "\n";
    const Started s = startWithDaemons();
    ASSERT_TRUE(s.ok) << node.masterLog();
    EXPECT_TRUE(node.mails().empty());
    fill_file(fs + "/fill", 12);
    ASSERT_EQ(::kill(s.master, SIGHUP), 0);
    auto mailed = [&](const std::string& subject) {
        for (const std::string& m : node.mails()) {
            if (m.find("Subject: " + subject) != std::string::npos) {
                return m;
            }
        }
        return std::string();
    };
    ASSERT_TRUE(harness::eventually([&] { return !mailed("Keldane suspended").empty(); }, kWaitMs))
        << node.masterLog();
    std::string suspended = mailed("Keldane suspended");
    EXPECT_NE(suspended.find("Directory(ies) =" + fs + ", " + fs + "/save, " + fs + "/"), std::string::npos)
        << suspended;
    EXPECT_NE(
        suspended.find("File System Size has fallen below the specified lower Suspend threshhold of 6.000 "
                       "MB\nit is currently at "),
        std::string::npos)
        << suspended;
    EXPECT_NE(
        suspended.find("Keldane logs are being stopped\nKeldane savelogs are being stopped\nAccounting is "
                       "being turned off\nReservation accounting is being turned off"),
        std::string::npos)
        << suspended;
    EXPECT_TRUE(harness::eventually([&] { return !mailed("File System Size Low").empty(); }, kWaitMs));
    // The job manager logs the switch of its logging, then nothing until it is back on; the master's own
    // log stops too.
    EXPECT_TRUE(node.waitForLog(node.scheddLogFile, "ControlLogs: Logging is off."))
        << node.log(node.scheddLogFile);
    EXPECT_TRUE(node.waitForLog(node.masterLogFile, "Logs being turned off"));

    // Drained: the next check (a minute after the reconfiguration) resumes the daemons and the master.
    ASSERT_EQ(::unlink((fs + "/fill").c_str()), 0);
    for (const char* line :
         {"ControlLogs: Logging is on.", "ControlSavelogs: A full log is kept as its older generation.",
          "Request received to resume accounting", "Request received to resume reservation accounting"}) {
        EXPECT_TRUE(node.waitForLog(node.scheddLogFile, line, 90000)) << line << "\n"
                                                                      << node.log(node.scheddLogFile);
    }
    EXPECT_TRUE(node.waitForLog(node.masterLogFile, "Resuming logs"));
    EXPECT_TRUE(node.waitForLog(node.masterLogFile, "Request received to resume save logs"));
    std::string resumed = mailed("Keldane resumed");
    EXPECT_NE(
        resumed.find("Keldane logs are being resumed\nKeldane savelogs are being resumed\nAccounting is "
                     "being turned on\nReservation accounting is being turned on"),
        std::string::npos)
        << resumed;
    EXPECT_TRUE(harness::eventually([&] { return !mailed("Filesystem Space recovered").empty(); }, kWaitMs));
    EXPECT_EQ(mailed("Keldane terminated"), "");
    EXPECT_EQ(::kill(s.master, 0), 0);
}

// The same file system holding the spool, save-logs and history directories, full before the master
// starts: the first check runs before any daemon does, and the daemons get the suspension once started.
TEST_F(MasterDaemon, DaemonsStartedOnAFullFileSystemAreSuspended) {
    const std::string fs = node.dir.file("fs");
    SmallTmpfs mounted(fs, "size=16m");
    if (!mounted.ok) {
        GTEST_SKIP() << "cannot mount tmpfs here";
    }
    for (const char* d : {"/save", "/spool"}) {
        ::mkdir((fs + d).c_str(), 0755);
    }
    fill_file(fs + "/fill", 12);
    node.extra =
        "FS_INTERVAL = 5\nFS_NOTIFY = 7mb,9mb\nFS_SUSPEND = 6mb,8mb\nFS_TERMINATE = 1mb,2mb\n"
        "ACCT = A_ON\nHISTORY = " +
        fs + "/history\nSAVELOGS = " + fs + "/save\n";
    node.machineExtra = "SPOOL = " + fs + "/spool\n";
    const Started s = startWithDaemons();
    ASSERT_TRUE(s.ok) << node.masterLog();
    for (const char* line : {"DRAIN_COMMAND: Schedd is draining.", "ControlSavelogs: A full log is emptied.",
                             "Request received to disable accounting"}) {
        EXPECT_TRUE(node.waitForLog(node.scheddLogFile, line)) << line << "\n"
                                                               << node.log(node.scheddLogFile);
    }
    EXPECT_TRUE(node.waitForLog(node.masterLogFile, "the daemons started now are suspended too"));
    bool mailed = false;
    for (const std::string& m : node.mails()) {
        mailed =
            mailed || (m.find("Subject: Keldane suspended") != std::string::npos &&
                       m.find("Keldane savelogs are being stopped\nSchedd is being drained\nAccounting is "
                              "being turned off") != std::string::npos);
    }
    EXPECT_TRUE(mailed) << node.mails().size();
}

// A node that runs the job manager alone, with its history file on a full file system: the job manager
// writes the history, so the directory is watched and its accounting switched off.
TEST_F(MasterDaemon, AJobManagerAloneFillingItsHistoryDirectoryHasItsAccountingTurnedOff) {
    const std::string fs = node.dir.file("fs");
    SmallTmpfs mounted(fs, "size=16m");
    if (!mounted.ok) {
        GTEST_SKIP() << "cannot mount tmpfs here";
    }
    fill_file(fs + "/fill", 12);
    node.startd = false;
    node.extra =
        "FS_INTERVAL = 5\nFS_NOTIFY = 7mb,9mb\nFS_SUSPEND = 6mb,8mb\nFS_TERMINATE = 1mb,2mb\n"
        "ACCT = A_ON\nHISTORY = " +
        fs + "/history\n";
    ASSERT_EQ(node.write(), "");
    node.startMaster();
    ASSERT_GT(node.waitMaster(), 0) << node.masterLog();
    EXPECT_TRUE(node.waitForLog(node.scheddLogFile, "Request received to disable accounting"))
        << node.log(node.scheddLogFile);
    bool mailed = false;
    for (const std::string& m : node.mails()) {
        mailed = mailed || (m.find("Subject: Keldane suspended") != std::string::npos &&
                            m.find("\nAccounting is being turned off") != std::string::npos);
    }
    EXPECT_TRUE(mailed) << node.mails().size();
}

// A log directory's file system below the terminate mark at the start: the master mails and ends with 1,
// so that its caller sees that it did not come up.
TEST_F(MasterDaemon, AFileSystemBelowTheTerminateMarkEndsTheStartWithAFailure) {
    const std::string fs = node.dir.file("fs");
    SmallTmpfs mounted(fs, "size=4m");
    if (!mounted.ok) {
        GTEST_SKIP() << "cannot mount tmpfs here";
    }
    {
        std::ofstream fill(fs + "/fill", std::ios::binary);
        std::string block(512 * 1024, 'x');
        for (int i = 0; i < 7; ++i) {
            fill.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    node.extra = "FS_NOTIFY = 3mb,3mb\nFS_SUSPEND = 2mb,2mb\nFS_TERMINATE = 1mb,1mb\n";
    node.machineExtra = "LOG = " + fs + "\n";
    ASSERT_EQ(node.write(), "");
    node.startMaster();
    EXPECT_EQ(waitExit(node.master), 1) << harness::read_file(node.dir.file("master.out"));
    bool mailed = false;
    for (const std::string& m : node.mails()) {
        mailed =
            mailed || (m.find("Subject: Keldane terminated") != std::string::npos &&
                       m.find("Keldane is being terminated because Filesystem ID = ") != std::string::npos);
    }
    EXPECT_TRUE(mailed) << node.mails().size();
    EXPECT_TRUE(node.daemonPids("Kelda_schedd").empty());
}

TEST_F(MasterDaemon, SigintRecyclesTheDaemonsAndSigtermEndsEverything) {
    const Started s = startWithDaemons();
    ASSERT_TRUE(s.ok) << node.masterLog();
    ASSERT_EQ(::kill(s.master, SIGINT), 0);
    int startd2 = node.waitDaemon("Kelda_startd", 2);
    int schedd2 = node.waitDaemon("Kelda_schedd", 2);
    ASSERT_GT(startd2, 0) << node.masterLog();
    ASSERT_GT(schedd2, 0) << node.masterLog();
    EXPECT_NE(startd2, s.startd);
    EXPECT_NE(schedd2, s.schedd);
    EXPECT_TRUE(node.waitGone(s.startd));
    EXPECT_TRUE(node.waitGone(s.schedd));
    EXPECT_EQ(node.waitMaster(), s.master);
    EXPECT_TRUE(node.mails().empty());

    ASSERT_TRUE(node.waitForLog(node.scheddLogFile, "Listening on port " + std::to_string(node.scheddPort)));
    ASSERT_EQ(::kill(s.master, SIGTERM), 0);
    EXPECT_EQ(waitExit(s.master), 0) << node.masterLog();
    EXPECT_TRUE(node.waitGone(startd2, 1000));
    EXPECT_TRUE(node.waitGone(schedd2, 1000));
}

TEST_F(MasterDaemon, JobManagerKilledDuringSubmissionsKeepsEveryAcknowledgedJob) {
    node.startd = false;
    const Started s = startWithDaemons();
    ASSERT_TRUE(s.ok) << node.masterLog();
    std::string exe = node.dir.file("job.sh");
    std::ofstream(exe) << "#!/bin/sh\necho hello\n";
    ::chmod(exe.c_str(), 0755);
    std::string jcf = node.dir.file("job.cmd");
    std::ofstream(jcf) << "#!/bin/sh\n#KZ executable = " << exe << "\n#KZ queue\n";

    // Four streams of submissions; the job manager is killed while they run and the master starts it again.
    std::mutex m;
    std::vector<int> acknowledged;
    std::atomic<int> after_kill{0};
    std::atomic<bool> killed{false};
    auto submitter = [&] {
        for (int i = 0; i < 20; ++i) {
            Outcome o = run({KZSUBMIT, "--schedd-port=" + std::to_string(node.scheddPort), jcf});
            size_t at = o.out.find("kzsubmit: The job \"");
            if (o.status == 0 && at != std::string::npos) {
                std::string id = o.out.substr(at + 19, o.out.find('"', at + 19) - at - 19);
                std::lock_guard<std::mutex> l(m);
                acknowledged.push_back(std::atoi(id.substr(id.rfind('.') + 1).c_str()));
                if (killed) {
                    ++after_kill;
                }
            }
        }
    };
    std::vector<std::thread> streams;
    for (int i = 0; i < 4; ++i) {
        streams.emplace_back(submitter);
    }
    ASSERT_TRUE(harness::eventually([&] {
        std::lock_guard<std::mutex> l(m);
        return acknowledged.size() >= 10;
    }));
    killed = true;
    ASSERT_EQ(::kill(s.schedd, SIGKILL), 0);
    for (std::thread& t : streams) {
        t.join();
    }
    int restarted = node.waitDaemon("Kelda_schedd", 2);
    ASSERT_GT(restarted, 0) << node.masterLog();
    EXPECT_TRUE(node.mails().empty());
    // Some went to the first job manager, some to the second.
    EXPECT_GT(after_kill.load(), 0);
    ASSERT_EQ(::kill(node.master, SIGTERM), 0);
    ASSERT_TRUE(node.waitGone(restarted));
    ASSERT_TRUE(node.waitGone(node.master));
    node.master = -1;

    register_model_allocators();
    JobQueue queue((node.spool + "/job_queue").c_str(), O_RDONLY, 0, nullptr, JobQueue::JOB_QUEUE);
    for (int number : acknowledged) {
        Job* job = queue.fetch(number);
        EXPECT_NE(job, nullptr) << "job " << number << " was acknowledged but is not in the job queue";
        delete job;
    }
}

}  // namespace
