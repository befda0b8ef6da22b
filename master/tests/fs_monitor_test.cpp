// The file-system monitor on real file systems: small tmpfs mounts filled and drained by the test, the
// actions recorded by a host that stands where the master stands. The mounts need root; the tests skip
// without it.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "master/fsmonitor/FileSystemMonitor.h"

namespace {

// A long long, so that products such as 5 * 1024 * MB are computed in 64 bits and do not overflow
// an int.
constexpr long long MB = 1024 * 1024;

// Records what the thresholds ask of the master, one line each.
class RecordingHost : public FsMonitorHost {
public:
    void sendDrainCommand(int target) override { add("drain " + std::to_string(target)); }
    void sendResumeCommand(int target) override { add("resume " + std::to_string(target)); }
    // Returns the state before the call, as the interface asks, so that a caller can switch the
    // log on for one line and then put it back as it was.
    int enableLogs(int on) override {
        add("logs " + std::to_string(on));
        const int was = logs_on;
        logs_on = on;
        return was;
    }
    void enableSavelogs(int on) override { add("savelogs " + std::to_string(on)); }
    void enableAccounting(int on) override { add("accounting " + std::to_string(on)); }
    void enableReservationAccounting(int on) override { add("reservation accounting " + std::to_string(on)); }
    // The call list gets only the subject; the text goes to bodies, which take() does not clear,
    // so indexes into bodies count from the start of a test. The line count passed along has to be
    // 0.
    void mail_to_admin(const char* subject, const char* body, int lines) override {
        add("mail " + std::string(subject));
        bodies.emplace_back(body);
        EXPECT_EQ(lines, 0);
    }
    void terminateMaster() override { add("shutdown"); }

    // The calls since the last take, one per line.
    std::string take() {
        // Emptying the calls makes each expectation cover just what happened since the previous
        // take, and an empty string then proves that nothing was asked of the host.
        std::string out;
        for (const std::string& c : calls) {
            out += c + "\n";
        }
        calls.clear();
        return out;
    }

    std::vector<std::string> calls;
    std::vector<std::string> bodies;
    int logs_on = 1;

private:
    void add(const std::string& c) { calls.push_back(c); }
};

// A threshold that records the readings at which it fires.
class ProbeThreshhold : public Threshhold {
public:
    using Threshhold::Threshhold;
    // Relies on check() storing the reading in current before it runs an action; the expected
    // texts below would otherwise show an older value.
    void lowAction(string&) override { fired += "low@" + std::to_string(current) + " "; }
    void highAction(string&) override { fired += "high@" + std::to_string(current) + " "; }
    std::string fired;
};

// Feeds each series of readings to a fresh threshold and compares the whole firing history. In the
// first case 40 is below 50 and fires low, 45 and 90 change nothing, and 150 passes 120 and fires
// high. The last case uses marks beyond 32 bits: 5 G - 1 fires low, exactly 6 G is silent and one
// byte more fires high. Its first reading, 7 G, also shows that a start above the high mark fires
// nothing.
TEST(FsMonitor, HysteresisFiresOnceEachWayAndNeverOnAMark) {
    const long long G = 1024 * MB;
    struct Case {
        long long low, high;
        std::vector<long long> readings;
        const char* fired;
    };
    const Case cases[] = {
        {50, 120, {100, 40, 45, 90, 150}, "low@40 high@150 "},
        {50, 120, {100, 50, 49}, "low@49 "},  // equal to the low mark: nothing yet
        {50, 120, {40, 120, 121, 30}, "low@40 high@121 low@30 "},
        {50, 120, {10}, "low@10 "},  // already below at the first check
        {5 * G, 6 * G, {7 * G, 5 * G - 1, 6 * G, 6 * G + 1}, "low@5368709119 high@6442450945 "},
    };
    for (const Case& c : cases) {
        ProbeThreshhold t("File System Size", "B", c.low, c.high);
        string d("fs");
        for (long long r : c.readings) {
            t.check(r, d);
        }
        EXPECT_EQ(t.fired, c.fired) << c.low << " " << c.high;
    }
}

// The slash stays part of the result, so a file directly under the root gives "/" and not an empty
// string, which the settings would take as not monitored.
TEST(FsMonitor, HistoryDirectoryIsThePathUpToTheLastSlash) {
    EXPECT_STREQ(history_directory("/var/kelda/spool/history").data(), "/var/kelda/spool/");
    EXPECT_STREQ(history_directory("history").data(), ".");
    EXPECT_STREQ(history_directory("/history").data(), "/");
}

// Two tmpfs file systems: A (8 MB) and B (8 MB, 64 inodes).
class FsMonitorMounts : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "mounting the test file systems needs root";
        }
        char tmpl[] = "/tmp/kelda-fsmon-XXXXXX";
        // mkdtemp writes the unique name into tmpl itself, so root is taken from the array after
        // the call.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        a = root + "/a";
        b = root + "/b";
        ::mkdir(a.c_str(), 0755);
        ::mkdir(b.c_str(), 0755);
        if (::mount("tmpfs", a.c_str(), "tmpfs", 0, "size=8m") != 0 ||
            ::mount("tmpfs", b.c_str(), "tmpfs", 0, "size=8m,nr_inodes=64") != 0) {
            GTEST_SKIP() << "cannot mount tmpfs here";
        }
        mounted = true;
        // Made after the mounts, since directories created earlier would lie hidden beneath them.
        // A gets the log, save-logs and execute directories and B the spool, which decides the
        // flags and drain targets expected in the tests.
        for (const std::string& d : {a + "/log", a + "/save", a + "/exec", b + "/spool"}) {
            ::mkdir(d.c_str(), 0755);
        }
    }
    void TearDown() override {
        // The timer goes first, so that no check reads the mounts while they are being taken down.
        timer.reset();
        if (mounted) {
            ::umount2(a.c_str(), MNT_DETACH);
            ::umount2(b.c_str(), MNT_DETACH);
        }
        if (!root.empty()) {
            ::rmdir(a.c_str());
            ::rmdir(b.c_str());
            ::rmdir(root.c_str());
        }
    }
    // A file of bytes on the file system of dir.
    static void fill(const std::string& path, long long bytes) {
        // Real bytes are written because a sparse file would leave the free space of a tmpfs
        // unchanged. The size is rounded up to whole 64 KB blocks: 5.5 MB makes exactly 88 of
        // them. The stream closes on return, so the data has reached the file system before the
        // next check.
        std::ofstream f(path, std::ios::binary);
        std::string block(64 * 1024, 'x');
        for (long long n = 0; n < bytes; n += static_cast<long long>(block.size())) {
            f.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    FsMonitorSettings settings() const {
        FsMonitorSettings s;
        // Long enough that the periodic check stays out of the way; the tests call work()
        // themselves when they want one.
        s.minutes = 5;
        // Rows follow the order of Level (notify, suspend, terminate), each with its low mark,
        // then its high one. The levels are nested, so a shrinking file system meets notify at 4
        // MB, suspend at 3 MB and terminate at 1 MB.
        const long long size[3][2] = {{4 * MB, 6 * MB}, {3 * MB, 5 * MB}, {1 * MB, 2 * MB}};
        const long long inode[3][2] = {{40, 50}, {20, 30}, {5, 10}};
        for (int l = 0; l < 3; ++l) {
            for (int i = 0; i < 2; ++i) {
                s.size_marks[l][i] = size[l][i];
                s.inode_marks[l][i] = inode[l][i];
            }
        }
        s.dirs[FsMonitorSettings::LOG] = (a + "/log").c_str();
        s.dirs[FsMonitorSettings::SAVELOGS] = (a + "/save").c_str();
        s.dirs[FsMonitorSettings::SPOOL] = (b + "/spool").c_str();
        s.dirs[FsMonitorSettings::EXECUTE] = (a + "/exec").c_str();
        // Yields the root of A with its slash, so the history shares A with the logs. The
        // reservation history stays empty and its flag is therefore 0 throughout.
        s.dirs[FsMonitorSettings::HISTORY] = history_directory((a + "/history").c_str());
        return s;
    }
    // The new timer is built, with its first check, before reset deletes the old one, so both
    // exist for a moment.
    void build(const FsMonitorSettings& s) { timer.reset(build_fs_monitor(s, &host)); }

    std::string root, a, b;
    bool mounted = false;
    RecordingHost host;
    // Declared after host, so it is destroyed before it: the thresholds hold a pointer to the
    // host.
    std::unique_ptr<FileSystemIntervalTimer> timer;
};

// Five directories on two file systems must give four monitors, a size and an inode monitor for
// each. The test then looks into every monitor for its kind, its directories, the order of its
// thresholds and the flags on the suspend threshold.
TEST_F(FsMonitorMounts, OneMonitorPairPerFileSystemCarriesTheFlagsOfItsDirectories) {
    build(settings());
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->interval_ms, 5 * 60000);
    EXPECT_EQ(host.take(), "");  // nothing is low
    ASSERT_EQ(timer->count, 4);
    // Size monitors first, each in order of making, then the inode monitors.
    struct Expect {
        bool size;
        std::string dirs;
        const char* flags;  // logs savelogs schedd startd history reservation
    };
    // Read "110110" in the order given above: A holds logs, save-logs, execute and history, but
    // neither spool nor reservation history. The inode monitors repeat the flags because either
    // shortage suspends the same directories.
    const Expect expected[] = {
        {true, a + "/log, " + a + "/save, " + a + "/exec, " + a + "/", "110110"},
        {true, b + "/spool", "001000"},
        {false, a + "/log, " + a + "/save, " + a + "/exec, " + a + "/", "110110"},
        {false, b + "/spool", "001000"},
    };
    for (int i = 0; i < 4; ++i) {
        FileSystemMonitor* m = timer->monitors[i];
        EXPECT_EQ(dynamic_cast<FileSystemSizeMonitor*>(m) != nullptr, expected[i].size) << i;
        const std::string d = m->description.data();
        // The id differs from run to run, so only its 16-character label is compared; the text
        // after the line break is fixed and compared in full.
        EXPECT_EQ(d.substr(0, 16), "Filesystem ID = ") << d;
        EXPECT_EQ(d.substr(d.find('\n') + 1), "Directory(ies) =" + expected[i].dirs) << i;
        // Terminate, suspend, notify; the suspend threshold keeps the flags.
        std::vector<Threshhold*> ts;
        // A null cursor starts the walk at the head of the list, and next() returns null at its
        // end.
        UiLink<Threshhold>* cursor = nullptr;
        while (Threshhold* t = m->thresholds.next(cursor)) {
            ts.push_back(t);
        }
        ASSERT_EQ(ts.size(), 3u);
        EXPECT_NE(dynamic_cast<TerminateThreshhold*>(ts[0]), nullptr);
        auto* s = dynamic_cast<SuspendThreshhold*>(ts[1]);
        ASSERT_NE(s, nullptr);
        EXPECT_NE(dynamic_cast<NotifyThreshhold*>(ts[2]), nullptr);
        const std::string flags = {char('0' + s->logs),    char('0' + s->savelogs),
                                   char('0' + s->schedd),  char('0' + s->startd),
                                   char('0' + s->history), char('0' + s->reservation_history)};
        EXPECT_EQ(flags, expected[i].flags) << i;
        EXPECT_STREQ(ts[2]->name.data(), expected[i].size ? "File System Size" : "Available Inodes");
        // Inodes are a plain count, so their unit is empty and the mails say "40", where sizes
        // read "4.000 MB".
        EXPECT_STREQ(ts[2]->unit.data(), expected[i].size ? "B" : "");
    }

    // A directory whose status cannot be read gets no monitor; the others are built.
    FsMonitorSettings s = settings();
    s.dirs[FsMonitorSettings::EXECUTE] = (root + "/missing").c_str();
    s.dirs[FsMonitorSettings::HISTORY] = "";
    build(s);
    // Still four: A keeps its monitors through the log and save-logs directories although execute
    // cannot be read and history is switched off.
    ASSERT_EQ(timer->count, 4);
    EXPECT_EQ(std::string(timer->monitors[0]->description.data()).find("missing"), std::string::npos);
    // Below 1 minute: no monitoring.
    s.minutes = 0;
    EXPECT_EQ(build_fs_monitor(s, &host), nullptr);
}

// Takes A through one full cycle of low, still low, reapplied and recovered, then lowers only the
// inodes of B. Each step takes the recorded calls, so an action fired twice or in the wrong place
// shows up at once.
TEST_F(FsMonitorMounts, AFillingFileSystemSuspendsItsDirectoriesAndTheyResumeWhenItDrains) {
    build(settings());
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(host.take(), "");
    // A falls to about 2.5 MB free: below the suspend and notify marks, above the terminate mark.
    fill(a + "/fill", 5 * MB + MB / 2);
    timer->work();
    // Suspend stands before notify in the list, hence this order. Target 4 is the drain for the
    // execute directory, and accounting goes off because the history is on A. The mail comes
    // before the switches.
    EXPECT_EQ(host.take(),
              "drain 4\nmail Keldane suspended\nlogs 0\nsavelogs 0\naccounting 0\n"
              "mail File System Size Low\n");
    ASSERT_EQ(host.bodies.size(), 2u);
    const std::string suspended = host.bodies[0];
    EXPECT_NE(suspended.find("Directory(ies) =" + a + "/log, "), std::string::npos) << suspended;
    EXPECT_NE(suspended.find("\nFile System Size has fallen below the specified lower Suspend threshhold of "
                             "3.000 MB\nit is currently at "),
              std::string::npos)
        << suspended;
    EXPECT_NE(
        suspended.find("\nKeldane logs are being stopped\nKeldane savelogs are being stopped\nStartd is "
                       "being drained\nAccounting is being turned off"),
        std::string::npos)
        << suspended;
    // The spool lies on B, so a shortage on A must leave the job manager alone.
    EXPECT_EQ(suspended.find("Schedd"), std::string::npos) << suspended;
    EXPECT_NE(host.bodies[1].find("has fallen below the specified lower Notify threshhold of 4.000 MB"),
              std::string::npos);
    // Still low: nothing more.
    timer->work();
    EXPECT_EQ(host.take(), "");

    // The daemons started after the suspension began get it too.
    timer->reapplySuspensions();
    // The drain and the switches are sent again but no mail is, as the administrators already know
    // of this suspension.
    EXPECT_EQ(host.take(), "drain 4\nlogs 0\nsavelogs 0\naccounting 0\n");

    // Drained: resumed and recovered.
    ::unlink((a + "/fill").c_str());
    timer->work();
    // About 8 MB are free again, above both the 5 MB and the 6 MB high marks, so suspend and
    // notify recover in the same check.
    EXPECT_EQ(host.take(),
              "resume 4\nmail Keldane resumed\nlogs 1\nsavelogs 1\naccounting 1\n"
              "mail Filesystem Space recovered\n");
    EXPECT_NE(host.bodies[2].find("has risen above the upper Suspend threshhold of 5.000 MB"),
              std::string::npos);
    EXPECT_NE(
        host.bodies[2].find("\nKeldane logs are being resumed\nKeldane savelogs are being resumed\nStartd "
                            "is being resumed\nAccounting is being turned on"),
        std::string::npos)
        << host.bodies[2];
    EXPECT_NE(
        host.bodies[3].find("has recovered and is now above specified upper Notify threshhold of 6.000 MB"),
        std::string::npos);
    // With the suspend threshold back in state 1 there is nothing left to send.
    timer->reapplySuspensions();
    EXPECT_EQ(host.take(), "");

    // B's inodes: 64 in all; files take them below the notify mark (40) but not the suspend mark (20).
    for (int i = 0; i < 30; ++i) {
        // Thirty files of one byte leave a little over 30 of the 64 inodes, between 20 and 40,
        // while the space they take is far too small to bring the size monitor near a mark.
        std::ofstream(b + "/spool/f" + std::to_string(i)) << "x";
    }
    timer->work();
    EXPECT_EQ(host.take(), "mail Available Inodes Low\n");
    EXPECT_NE(
        host.bodies.back().find("Available Inodes has fallen below the specified lower Notify threshhold "
                                "of 40\nit is currently at "),
        std::string::npos)
        << host.bodies.back();
}

// Suspends A, changes its free space, and reconfigures with the suspension handed over. What the
// first check of the new timer does depends on where the reading lies: below 3 MB it suspends
// again, from 3 to 5 MB it stays silent but suspended, and above 5 MB it resumes.
TEST_F(FsMonitorMounts, AReconfigurationCarriesASuspensionOnUntilTheFileSystemRecovers) {
    const std::string suspend = "drain 4\nmail Keldane suspended\nlogs 0\nsavelogs 0\naccounting 0\n";
    const std::string resume = "resume 4\nmail Keldane resumed\nlogs 1\nsavelogs 1\naccounting 1\n";
    struct Case {
        const char* what;
        long long fill;  // bytes on A at the reconfiguration (about 8 MB less this free)
        std::string at_build;
        std::string after_drain;
    } cases[] = {
        {"still below the low mark: suspended again", 5 * MB + MB / 2,
         suspend + "mail File System Size Low\n", resume + "mail Filesystem Space recovered\n"},
        {"between the marks: still suspended", 3 * MB + MB / 2, "", resume},
        {"above the high mark: resumed at once", 0, resume, ""},
    };
    for (const Case& c : cases) {
        // Drops the timer of the previous case before A is filled, so each case begins with
        // thresholds that know of no suspension.
        timer.reset();
        fill(a + "/fill", 5 * MB + MB / 2);
        build(settings());
        ASSERT_EQ(host.take(), suspend + "mail File System Size Low\n") << c.what;
        ::unlink((a + "/fill").c_str());
        if (c.fill > 0) {
            fill(a + "/fill", c.fill);
        }
        FsMonitorSettings s = settings();
        // Read while the old timer still exists. Without this handover the new suspend threshold
        // would start in state 1, and the daemons drained under the old one would never be
        // resumed.
        s.suspended = timer->suspendedFileSystems();
        // Only the size monitor of A is below its suspend mark; the inodes and B are well above
        // theirs.
        ASSERT_EQ(s.suspended.size(), 1u) << c.what;
        EXPECT_FALSE(s.suspended[0].second) << "the size monitor's";
        build(s);
        EXPECT_EQ(host.take(), c.at_build) << c.what;
        ::unlink((a + "/fill").c_str());
        timer->work();
        EXPECT_EQ(host.take(), c.after_drain) << c.what;
        // The high action puts the state back to 1, so a further reconfiguration would have
        // nothing to carry.
        EXPECT_TRUE(timer->suspendedFileSystems().empty()) << c.what;
    }
}

// Leaves about 0.5 MB free on B, below all three low marks, so a single check fires every level in
// list order. The host merely records the shutdown, which lets the test see the suspend and notify
// actions that follow it.
TEST_F(FsMonitorMounts, AFallBelowEveryMarkTerminatesThenSuspendsThenNotifies) {
    build(settings());
    ASSERT_NE(timer, nullptr);
    fill(b + "/spool/fill", 7 * MB + MB / 2);
    timer->work();
    // The terminate line reaches the master's log (switched on around it), then the shutdown; the spool's
    // file system drains the job manager.
    EXPECT_EQ(host.take(),
              "logs 1\nlogs 1\nmail Keldane terminated\nshutdown\ndrain 1\nmail Keldane suspended\n"
              "mail File System Size Low\n");
    // Searching backwards from position 0 can match only at the very start, so this checks the
    // beginning of the body.
    EXPECT_EQ(host.bodies[0].rfind("Keldane is being terminated because Filesystem ID = ", 0), 0u)
        << host.bodies[0];
    EXPECT_NE(host.bodies[1].find("\nSchedd is being drained"), std::string::npos);

    // A file system that can no longer be read is skipped; its thresholds keep their state.
    ::umount2(b.c_str(), MNT_DETACH);
    ::rmdir(b.c_str());
    // With the mount and its directory gone, reading the status fails and no threshold sees a
    // reading.
    timer->work();
    EXPECT_EQ(host.take(), "");
    // A rebuild starts the thresholds afresh: a file system still low fires again.
    ::mkdir(b.c_str(), 0755);
    ASSERT_EQ(::mount("tmpfs", b.c_str(), "tmpfs", 0, "size=8m"), 0);
    ::mkdir((b + "/spool").c_str(), 0755);
    fill(b + "/spool/fill", 7 * MB + MB / 2);
    // No suspension is passed in these settings, so the new thresholds start in state 1 and the
    // check made while building fires all three levels again.
    build(settings());
    EXPECT_EQ(host.take(),
              "logs 1\nlogs 1\nmail Keldane terminated\nshutdown\ndrain 1\nmail Keldane suspended\n"
              "mail File System Size Low\n");
}

}  // namespace
