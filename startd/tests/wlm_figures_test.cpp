// The workload figures of a step: a real starter process whose task holds 200 MB and burns CPU, measured
// over its process tree and, where this host lets a test make a cgroup v2 directory job.<starter pid>, over
// that cgroup; a starter that is gone has none.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "startd/WlmStatFigures.h"
#include "tests/harness/harness.h"

namespace {

constexpr long long kTaskKb = 200 * 1024;

// A starter stand-in that waits for a byte on go, then forks a task that touches 200 MB, burns 0.4 s of
// CPU and writes a byte to ready; both sleep until killed.
class Starter {
public:
    Starter() {
        if (::pipe(go_) != 0 || ::pipe(ready_) != 0) {
            return;
        }
        pid = ::fork();
        if (pid == 0) {
            char c;
            (void)!::read(go_[0], &c, 1);
            if (::fork() == 0) {
                constexpr size_t kBytes = static_cast<size_t>(kTaskKb) * 1024;
                auto* block = static_cast<volatile char*>(std::malloc(kBytes));
                for (size_t i = 0; block != nullptr && i < kBytes; i += 4096) {
                    block[i] = 1;
                }
                harness::burn_cpu(0.4);
                (void)!::write(ready_[1], "y", 1);
                ::pause();
                _exit(0);
            }
            ::pause();
            _exit(0);
        }
    }
    ~Starter() { stop(); }
    Starter(const Starter&) = delete;
    Starter& operator=(const Starter&) = delete;

    bool run() {
        char c;
        return (::write(go_[1], "g", 1) == 1) && (::read(ready_[0], &c, 1) == 1);
    }
    void stop() {
        if (pid > 0) {
            // The task first (it is the starter's only child), then the starter.
            std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
            for (pid_t child = 0; in >> child;) {
                ::kill(child, SIGKILL);
            }
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    pid_t pid = -1;

private:
    int go_[2] = {-1, -1};
    int ready_[2] = {-1, -1};
};

void expect_task_figures(const WlmStat& w) {
    EXPECT_GE(w.realHighWater, kTaskKb);
    EXPECT_GE(w.realSnapshot, kTaskKb);
    EXPECT_GE(w.virtualSnapshot, kTaskKb);
    EXPECT_GE(w.virtualHighWater, w.virtualSnapshot);
    EXPECT_GE(w.cpuTotal, 300);
    EXPECT_GE(w.cpuSnapshot, 0);
    EXPECT_EQ(w.largePageSnapshot, 0);
}

TEST(WlmFigures, AStarterTreeIsMeasuredFromProc) {
    Starter s;
    ASSERT_GT(s.pid, 0);
    ASSERT_TRUE(s.run());
    EXPECT_EQ(wlm_figures::step_cgroup(s.pid), "");
    WlmStat w;
    ASSERT_TRUE(wlm_figures::measure(s.pid, w, 20));
    expect_task_figures(w);
    const pid_t gone = s.pid;
    s.stop();
    EXPECT_FALSE(wlm_figures::measure(gone, w, 1));
}

TEST(WlmFigures, AStarterInItsOwnCgroupIsMeasuredThere) {
    const std::string mount = wlm_figures::cgroup2_mount();
    const std::string root = mount + "/kelda_wlm_test." + std::to_string(::getpid());
    if (mount.empty() || ::geteuid() != 0 || ::mkdir(root.c_str(), 0755) != 0) {
        GTEST_SKIP() << "no cgroup v2 directory can be made here";
    }
    Starter s;
    ASSERT_GT(s.pid, 0);
    const std::string cg = root + "/job." + std::to_string(s.pid);
    ASSERT_EQ(::mkdir(cg.c_str(), 0755), 0);
    {
        std::ofstream procs(cg + "/cgroup.procs");
        procs << s.pid << "\n";
    }
    // The task is forked inside the cgroup, so the cgroup's CPU usage counts all of it.
    ASSERT_TRUE(s.run());
    EXPECT_EQ(wlm_figures::step_cgroup(s.pid), cg);
    WlmStat w;
    ASSERT_TRUE(wlm_figures::measure(s.pid, w, 20));
    expect_task_figures(w);
    s.stop();
    harness::eventually([&] { return ::rmdir(cg.c_str()) == 0; }, 5000);
    ::rmdir(root.c_str());
}

}  // namespace
