// Kelda_kbdd against a real X server (Xvfb on a free display) and against none, sending its XEvent
// datagrams to the stand-in execution daemon (tests/peers/test_startd) with a private munged.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "tests/frame/config_segment.h"
#include "tests/harness/harness.h"

// Last: the X headers define macros that the framework's headers use as names.
#include <X11/Xlib.h>

namespace {

int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// A display number that no X server uses now.
int free_display() {
    for (int n = 100 + (::getpid() % 50); n < 400; ++n) {
        if (!exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
            !exists("/tmp/.X" + std::to_string(n) + "-lock")) {
            return n;
        }
    }
    return -1;
}

class Kbdd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::SuiteMunged::start(); }
    static void TearDownTestSuite() { harness::SuiteMunged::stop(); }

    void SetUp() override {
        ASSERT_TRUE(dir_.made());
        comm_ = dir_.file("comm");
        ::mkdir(comm_.c_str(), 0755);
        segment_ = std::make_unique<frame_test::ConfigSegment>(dir_.path());
        startd_log_ = dir_.file("StartdLog");
        kbdd_log_ = dir_.file("KbddLog");
        startd_ = harness::spawn({TEST_STARTD, "--no-config", "-c", comm_, "--log=" + startd_log_,
                                  "--munge-socket=" + harness::SuiteMunged::socket()},
                                 dir_.file("startd.out"));
        ASSERT_TRUE(harness::eventually([&] {
            return startdLog().find("Listening on path") != std::string::npos;
        })) << harness::read_file(dir_.file("startd.out"));
    }
    void TearDown() override {
        for (pid_t pid : {kbdd_, startd_}) {
            if (pid > 0) {
                harness::kill_and_reap(pid);
            }
        }
        if (xvfb_ > 0) {
            // SIGTERM lets the server remove its lock file and socket; SIGKILL would leave both behind.
            ::kill(xvfb_, SIGTERM);
            if (!harness::eventually([&] { return ::waitpid(xvfb_, nullptr, WNOHANG) == xvfb_; }, 5000)) {
                harness::kill_and_reap(xvfb_);
            }
        }
        if (!reserved_.empty()) {
            ::unlink(reserved_.c_str());
        }
    }

    // A display no X server uses, held by a lock file of this process (as an X server holds one), so
    // that a server another test starts meanwhile cannot take it.
    int reserveDisplay() {
        for (int n = 100 + (::getpid() % 50); n < 400; ++n) {
            const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
            if (exists("/tmp/.X11-unix/X" + std::to_string(n))) {
                continue;
            }
            int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0444);
            if (fd < 0) {
                continue;
            }
            char pid[16];
            int len = std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(::getpid()));
            bool written = ::write(fd, pid, len) == len;
            ::close(fd);
            if (written) {
                reserved_ = lock;
                return n;
            }
            ::unlink(lock.c_str());
        }
        return -1;
    }

    void startKbdd(int display) {
        ASSERT_EQ(segment_->write("CLUSTER_NAME = kbddtest\nPOLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 2\n"
                                  "KBDD_DISPLAY = :" +
                                  std::to_string(display) + "\nKBDD_LOG = " + kbdd_log_ +
                                  "\nKBDD_DEBUG = D_SCHEDULER\n"),
                  "");
        kbdd_ = harness::spawn(
            {KELDA_KBDD, "-f", "-c", comm_, "--munge-socket=" + harness::SuiteMunged::socket()},
            dir_.file("kbdd.out"));
        ASSERT_TRUE(harness::eventually([&] {
            return kbddLog().find("KELDA_KBDD STARTING UP") != std::string::npos;
        })) << harness::read_file(dir_.file("kbdd.out"));
    }

    // Starts Xvfb on a free display; its number.
    int startXvfb() {
        for (int attempt = 0; attempt < 5; ++attempt) {
            int n = free_display();
            if (n < 0) {
                break;
            }
            xvfb_ = harness::spawn({"/usr/bin/Xvfb", ":" + std::to_string(n), "-nolisten", "tcp"},
                                   dir_.file("xvfb.out"));
            if (harness::eventually([&] { return exists("/tmp/.X11-unix/X" + std::to_string(n)); }, 10000)) {
                return n;
            }
            harness::kill_and_reap(xvfb_);
            xvfb_ = -1;
        }
        return -1;
    }

    std::string startdLog() const { return harness::read_file(startd_log_); }
    std::string kbddLog() const { return harness::read_file(kbdd_log_); }

    harness::TempDir dir_{"kz-kbdd", 0755};
    std::unique_ptr<frame_test::ConfigSegment> segment_;
    std::string comm_;
    std::string startd_log_;
    std::string kbdd_log_;
    pid_t startd_ = -1;
    pid_t kbdd_ = -1;
    pid_t xvfb_ = -1;
    std::string reserved_;
};

TEST_F(Kbdd, InputWithinTheIntervalSendsOneXEventPerPollAndAnIdleDisplayNone) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) {
        GTEST_SKIP() << "Xvfb is not installed (scripts/deps installs it)";
    }
    const int display = startXvfb();
    ASSERT_GT(display, 0) << harness::read_file(dir_.file("xvfb.out"));
    Display* x = XOpenDisplay((":" + std::to_string(display)).c_str());
    ASSERT_NE(x, nullptr);
    startKbdd(display);
    ASSERT_TRUE(harness::eventually([&] {
        return kbddLog().find("Connection completed on ':" + std::to_string(display) + "'") !=
               std::string::npos;
    }));

    // Someone at the console: input every 200 ms for 4 s (a screen-saver reset counts as input).
    const auto busy_until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (std::chrono::steady_clock::now() < busy_until) {
        XForceScreenSaver(x, ScreenSaverReset);
        XSync(x, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const int busy = count_of(startdLog(), "@@@ XEvent");
    EXPECT_GE(busy, 3);
    EXPECT_LE(busy, 5);
    EXPECT_GE(count_of(kbddLog(), "Not idle"), busy);
    // Nobody: once the idle time passes the interval, nothing more is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const int settled = count_of(startdLog(), "@@@ XEvent");
    EXPECT_LE(settled, busy + 2);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(count_of(startdLog(), "@@@ XEvent"), settled);
    XCloseDisplay(x);
}

TEST_F(Kbdd, WithoutAnXServerItLogsTheFailedConnectionAndTriesEveryPollsPerUpdatePolls) {
    const int display = reserveDisplay();
    ASSERT_GT(display, 0);
    startKbdd(display);
    const std::string failed = "Connection failed on ':" + std::to_string(display) + "'";
    ASSERT_TRUE(harness::eventually([&] { return kbddLog().find(failed) != std::string::npos; }));
    // Polls every second, a connection attempt on every second poll.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    const int attempts = count_of(kbddLog(), "Attempting to connect to X server");
    EXPECT_GE(attempts, 2);
    EXPECT_LE(attempts, 4);
    EXPECT_EQ(count_of(kbddLog(), failed), attempts);
    EXPECT_EQ(count_of(startdLog(), "@@@ XEvent"), 0);
    EXPECT_EQ(::kill(kbdd_, 0), 0) << "the daemon went away";
}

}  // namespace
