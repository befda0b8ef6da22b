// The process tracker on real processes: a tracked starter's tree (a plain child, a child that called
// setsid, a double-forked grandchild whose parent ended) is killed as one job, with cgroups where this
// host lets them be made and on the process tree otherwise; freeze and thaw stop and continue it; the list
// file follows the jobs.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "peers/proctrk/ProcessTracker.h"

namespace {

char state_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) {
        return 0;
    }
    size_t close = line.rfind(')');
    return close == std::string::npos ? 0 : line[close + 2];
}

bool gone(pid_t pid) {
    char s = state_of(pid);
    return s == 0 || s == 'Z' || s == 'X';
}

bool eventually(const std::function<bool()>& f, int ms = 5000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (f()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

// A stand-in starter: forks its tree, writes the three pids to the pipe and waits. The middle process
// ends when a byte is written to *release (its pid in *middle_pid), so that the tracker sees the
// grandchild as a descendant first however slowly a loaded machine runs the test.
pid_t start_tree(pid_t pids[3], int* release, pid_t* middle_pid) {
    int p[2];
    int r[2];
    if (::pipe(p) != 0 || ::pipe(r) != 0) {
        return -1;
    }
    pid_t starter = ::fork();
    if (starter == 0) {
        pid_t plain = ::fork();
        if (plain == 0) {
            ::pause();
            _exit(0);
        }
        pid_t leader = ::fork();
        if (leader == 0) {
            ::setsid();
            ::pause();
            _exit(0);
        }
        int q[2];
        (void)!::pipe(q);
        pid_t middle = ::fork();
        if (middle == 0) {
            pid_t grandchild = ::fork();
            if (grandchild == 0) {
                ::pause();
                _exit(0);
            }
            (void)!::write(q[1], &grandchild, sizeof grandchild);
            char byte;
            (void)!::read(r[0], &byte, 1);
            _exit(0);
        }
        pid_t grandchild = 0;
        (void)!::read(q[0], &grandchild, sizeof grandchild);
        pid_t out[4] = {plain, leader, grandchild, middle};
        (void)!::write(p[1], out, sizeof out);
        ::waitpid(middle, nullptr, 0);
        ::pause();
        _exit(0);
    }
    ::close(p[1]);
    ::close(r[0]);
    pid_t in[4];
    if (::read(p[0], in, sizeof in) != static_cast<ssize_t>(sizeof in)) {
        return -1;
    }
    ::close(p[0]);
    std::copy(in, in + 3, pids);
    *middle_pid = in[3];
    *release = r[1];
    return starter;
}

// The tree is read down the kernel's children lists: a child a second thread forked is found with its own
// child, an ended child (a zombie) is not a descendant but is an ended child.
TEST(ProcessTree, DescendantsAndEndedChildrenComeFromEveryThreadsChildren) {
    std::atomic<pid_t> from_thread{0};
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    const int wait_fd = done[0];
    std::thread([&from_thread, wait_fd] {
        pid_t child = ::fork();
        if (child == 0) {
            if (::fork() == 0) {
                ::pause();
                _exit(0);
            }
            ::pause();
            _exit(0);
        }
        from_thread = child;
        // The thread stays while the test looks: a child whose thread has ended is handed to another.
        char c;
        (void)!::read(wait_fd, &c, 1);
        ::close(wait_fd);
    }).detach();
    pid_t ended = ::fork();
    if (ended == 0) {
        _exit(0);
    }
    ASSERT_TRUE(eventually([&] { return state_of(ended) == 'Z'; }));
    std::set<pid_t> tree{::getpid()};
    ASSERT_TRUE(eventually([&] {
        tree = {::getpid()};
        add_descendants(tree);
        return from_thread > 0 && tree.size() >= 3 && tree.count(from_thread) != 0;
    }));
    EXPECT_EQ(tree.count(ended), 0u);
    // Listed under the forking thread, not under the main thread.
    std::string main_children;
    std::getline(std::ifstream("/proc/self/task/" + std::to_string(::getpid()) + "/children"), main_children);
    EXPECT_EQ((" " + main_children).find(" " + std::to_string(from_thread.load()) + " "), std::string::npos)
        << main_children;
    std::vector<pid_t> zombies = ended_children(::getpid());
    EXPECT_NE(std::find(zombies.begin(), zombies.end(), ended), zombies.end());
    EXPECT_EQ(std::find(zombies.begin(), zombies.end(), from_thread), zombies.end());
    std::set<pid_t> below;
    for (pid_t p : tree) {
        if (p != ::getpid() && p != from_thread) {
            below.insert(p);
        }
    }
    // The grandchild the thread's child forked.
    EXPECT_FALSE(below.empty());
    for (pid_t p : below) {
        ::kill(p, SIGKILL);
    }
    ::kill(from_thread, SIGKILL);
    ::waitpid(from_thread, nullptr, 0);
    ::waitpid(ended, nullptr, 0);
    (void)!::write(done[1], "x", 1);
    ::close(done[1]);
}

class TrackerTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "tracking moves and signals other processes: run as root";
        }
        std::string pattern = ::testing::TempDir() + "kz_proctrk_XXXXXX";
        dir_ = pattern;
        ASSERT_NE(::mkdtemp(dir_.data()), nullptr);
    }
    // The parent of the test's job cgroups with cgroups on (empty where the host has no cgroup2 mount), empty
    // on the process tree.
    std::string cgroupRoot() const {
        std::string mount = GetParam() ? ProcessTracker::cgroup2_mount() : std::string();
        return mount.empty() ? std::string() : mount + "/kelda_proctrk_test";
    }
    // The tracker of the test's mode (the test is skipped where cgroups cannot be made) and a stand-in
    // starter's tree, registered with it.
    void startTrackedTree() {
        root_ = cgroupRoot();
        tracker_ = std::make_unique<ProcessTracker>(dir_, root_);
        if (GetParam() && (root_.empty() || !tracker_->prepare_cgroups())) {
            GTEST_SKIP() << "cgroups cannot be made here" << (root_.empty() ? "" : " under " + root_);
        }
        starter_ = start_tree(pids_, &release_, &middle_);
        ASSERT_GT(starter_, 0);
        ASSERT_TRUE(tracker_->command("2," + std::to_string(starter_)));
    }
    void TearDown() override {
        if (!dir_.empty()) {
            std::system(("rm -rf '" + dir_ + "'").c_str());
        }
    }
    std::string dir_;
    std::string root_;
    std::unique_ptr<ProcessTracker> tracker_;
    pid_t pids_[3] = {0, 0, 0};
    int release_ = -1;
    pid_t middle_ = 0;
    pid_t starter_ = 0;
};

TEST_P(TrackerTest, AJobIsFrozenThawedAndKilledAsOne) {
    startTrackedTree();
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    const bool cgroups = GetParam();
    const std::string& root = root_;
    ProcessTracker& tracker = *tracker_;
    pid_t(&pids)[3] = pids_;
    const int release = release_;
    const pid_t middle = middle_;
    const pid_t starter = starter_;
    for (int i = 0; i < 10; ++i) {
        tracker.rescan();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<pid_t> members = tracker.members(starter);
    for (pid_t p : {starter, pids[0], pids[1], pids[2]}) {
        EXPECT_NE(std::find(members.begin(), members.end(), p), members.end()) << p;
    }
    std::string list;
    std::getline(std::ifstream(dir_ + "/pt_jobs"), list);
    EXPECT_EQ(list, "1");

    // Freezing stops every process of the job, also the one that left the session, but not the starter,
    // which goes on taking orders; thawing continues them.
    auto stopped = [](pid_t p) { return state_of(p) == 'T' || state_of(p) == 't'; };
    ASSERT_TRUE(tracker.command("4," + std::to_string(starter) + ",0"));
    for (pid_t p : pids) {
        EXPECT_TRUE(eventually([&] { return stopped(p); })) << p << " " << state_of(p);
    }
    EXPECT_FALSE(stopped(starter));
    ASSERT_TRUE(tracker.command("5," + std::to_string(starter) + ",0"));
    for (pid_t p : pids) {
        EXPECT_TRUE(eventually([&] { return !stopped(p); })) << p << " " << state_of(p);
    }

    // The middle process ends: the grandchild's parent is init now.
    ASSERT_EQ(::write(release, "x", 1), 1);
    ::close(release);
    EXPECT_TRUE(eventually([&] { return gone(middle); }));
    // The kill answers once every process of the job has ended, not when the signals went out.
    ASSERT_TRUE(tracker.command("7," + std::to_string(starter)));
    for (pid_t p : pids) {
        EXPECT_TRUE(gone(p)) << p << " " << state_of(p);
        ::kill(p, SIGKILL);
    }
    ::waitpid(starter, nullptr, 0);
    std::getline(std::ifstream(dir_ + "/pt_jobs"), list);
    EXPECT_EQ(list, "0");
    EXPECT_FALSE(tracker.command("7," + std::to_string(starter)));
    EXPECT_FALSE(tracker.command("not a command"));
    if (cgroups) {
        ::rmdir(root.c_str());
    }
}

// The starter is killed outright, its processes run on; a new starter takes the job over (8): the job is
// listed under the new pid, holds the old processes and the new starter, and is killed as one under it.
TEST_P(TrackerTest, AJobWhoseStarterIsGoneGoesOnUnderItsRecoveryStarter) {
    startTrackedTree();
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    ProcessTracker& tracker = *tracker_;
    tracker.rescan();
    ::kill(starter_, SIGKILL);
    ::waitpid(starter_, nullptr, 0);
    pid_t recovery = ::fork();
    if (recovery == 0) {
        ::pause();
        _exit(0);
    }
    // Whatever fails below, nothing of the test is left running.
    bool ended = false;
    std::unique_ptr<void, std::function<void(void*)>> cleanup(&release_, [&](void*) {
        for (pid_t p : {recovery, pids_[0], pids_[1], pids_[2], middle_}) {
            if (ended) {
                break;
            }
            ::kill(p, SIGKILL);
        }
        ::waitpid(recovery, nullptr, 0);
    });
    EXPECT_FALSE(tracker.command("8,12345678," + std::to_string(recovery)));
    ASSERT_TRUE(tracker.command("8," + std::to_string(starter_) + "," + std::to_string(recovery)));
    EXPECT_FALSE(tracker.command("7," + std::to_string(starter_)));
    tracker.rescan();
    std::vector<pid_t> members = tracker.members(recovery);
    for (pid_t p : {recovery, pids_[0], pids_[1], pids_[2]}) {
        EXPECT_NE(std::find(members.begin(), members.end(), p), members.end()) << p;
    }
    std::string count;
    std::string job;
    std::ifstream list(dir_ + "/pt_jobs");
    std::getline(list, count);
    std::getline(list, job);
    EXPECT_EQ(count, "1");
    EXPECT_EQ(job, std::to_string(recovery) + " 0");
    ASSERT_TRUE(tracker.command("7," + std::to_string(recovery)));
    for (pid_t p : {recovery, pids_[0], pids_[1], pids_[2]}) {
        EXPECT_TRUE(gone(p)) << p << " " << state_of(p);
        ::kill(p, SIGKILL);
    }
    ::waitpid(recovery, nullptr, 0);
    ended = true;
    ::close(release_);
    if (GetParam()) {
        ::rmdir(root_.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(CgroupsAndProcessTree, TrackerTest, ::testing::Values(true, false));

}  // namespace
