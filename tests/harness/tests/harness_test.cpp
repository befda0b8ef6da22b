#include "tests/harness/harness.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// pid names no running process (gone, or a zombie about to be reaped by whoever adopted it).
bool gone(pid_t pid) {
    std::string stat = harness::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// A shell that starts a sleeping child in the background, writes the child's pid to a file and waits; the
// child's pid once the file holds it (-1 when it does not in time).
pid_t start_tree(harness::TempDir& dir, pid_t& shell) {
    const std::string file = dir.file("child");
    shell = harness::spawn(
        {"/bin/sh", "-c",
         "sleep 1000 & echo $! > " + file + ".new && mv " + file + ".new " + file + " && wait"},
        dir.file("out"));
    pid_t child = -1;
    harness::eventually([&] {
        child = std::atoi(harness::read_file(file).c_str());
        return child > 0;
    });
    return child;
}

// However the test ends a program the harness started, what that program started ends too: killed,
// told to stop (a program that ends leaves its children to others), or found through its environment.
TEST(Harness, EndingAProgramEndsWhatItStarted) {
    struct Case {
        const char* how;
        std::function<void(pid_t shell)> end;
    };
    const std::string marker = "KELDA_HARNESS_TEST=" + std::to_string(::getpid());
    const Case cases[] = {
        {"kill_and_reap", [](pid_t shell) { harness::kill_and_reap(shell); }},
        {"stop_and_reap", [](pid_t shell) { harness::stop_and_reap(shell, "/dev/null"); }},
        {"kill_processes_with", [&](pid_t) { EXPECT_EQ(harness::kill_processes_with(marker), 2); }},
    };
    for (const Case& c : cases) {
        harness::TempDir dir("kelda-harness");
        ASSERT_TRUE(dir.made());
        ::putenv(const_cast<char*>(marker.c_str()));
        pid_t shell = -1;
        pid_t child = start_tree(dir, shell);
        ::unsetenv("KELDA_HARNESS_TEST");
        ASSERT_GT(child, 0) << c.how;
        c.end(shell);
        EXPECT_TRUE(harness::eventually([&] { return gone(shell) && gone(child); })) << c.how;
        EXPECT_TRUE(harness::descendants(::getpid()).empty()) << c.how;
    }
}

// A test process killed outright, as ctest's time-out kills it, runs no code of its own at its end; what it
// started and what is no longer in its tree (a detached daemon, an orphan) is ended by its guard, which
// finds it through the test process's entry in its environment.
TEST(Harness, WhatAKilledTestProcessLeftIsEndedByItsGuard) {
    harness::TempDir dir("kelda-harness");
    ASSERT_TRUE(dir.made());
    const std::string file = dir.file("orphan");
    // The leaver is a test process of its own (with a guard of its own), not one this test covers.
    const std::string ours = harness::test_process_entry();
    ASSERT_FALSE(ours.empty());
    ::unsetenv("KELDA_TEST_PROCESS");
    ::setenv("KELDA_TEST_LEFTOVERS", dir.file("leftovers").c_str(), 1);
    ::setenv("KELDA_TEST_GUARD_GRACE_MS", "500", 1);
    pid_t leaver = harness::spawn({HARNESS_LEAVER, file}, dir.file("leaver.out"));
    ::unsetenv("KELDA_TEST_LEFTOVERS");
    ::unsetenv("KELDA_TEST_GUARD_GRACE_MS");
    ::putenv(const_cast<char*>(ours.c_str()));
    ASSERT_GT(leaver, 0);
    pid_t orphan = -1;
    ASSERT_TRUE(harness::eventually([&] {
        orphan = std::atoi(harness::read_file(file).c_str());
        return orphan > 0;
    }));
    const std::string theirs = "KELDA_TEST_PROCESS=" + std::to_string(leaver) + ":";
    const std::string env = harness::read_file("/proc/" + std::to_string(orphan) + "/environ");
    EXPECT_NE(env.find(theirs), std::string::npos);
    EXPECT_EQ(harness::count_of(env, "KELDA_TEST_PROCESS="), 1);
    EXPECT_FALSE(gone(orphan));
    ::kill(leaver, SIGKILL);
    ::waitpid(leaver, nullptr, 0);
    EXPECT_TRUE(harness::eventually([&] { return gone(orphan); }, 30000)) << orphan;
    // The report names the orphan, in the test's output and in the whole run's file of leftovers.
    EXPECT_NE(harness::read_file(dir.file("leaver.out"))
                  .find("outlived the test process " + std::to_string(leaver)),
              std::string::npos)
        << harness::read_file(dir.file("leaver.out"));
    EXPECT_NE(harness::read_file(dir.file("leftovers")).find(" " + std::to_string(orphan) + " (sleep 1000"),
              std::string::npos)
        << harness::read_file(dir.file("leftovers"));
}

// Ports handed to one test process are never handed to another one running beside it, nor twice to the
// same one, and none lies in the range the system takes ports for outgoing connections from.
TEST(Harness, FreePortsAreReservedForTheTestProcess) {
    int range_start = 0;
    std::istringstream(harness::read_file("/proc/sys/net/ipv4/ip_local_port_range")) >> range_start;
    std::set<int> mine;
    for (int i = 0; i < 10; ++i) {
        for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
            int port = harness::free_port(type);
            ASSERT_GT(port, 0);
            EXPECT_LT(port, range_start);
            EXPECT_TRUE(mine.insert(port).second) << port;
        }
    }
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t child = ::fork();
    if (child == 0) {
        std::string ports;
        for (int i = 0; i < 20; ++i) {
            ports += std::to_string(harness::free_port(SOCK_STREAM)) + " ";
        }
        (void)!::write(pipe_fds[1], ports.data(), ports.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::istringstream theirs(harness::read_all(pipe_fds[0]));
    ::close(pipe_fds[0]);
    ::waitpid(child, nullptr, 0);
    int n = 0;
    for (int port; theirs >> port; ++n) {
        EXPECT_GT(port, 0);
        EXPECT_EQ(mine.count(port), 0u) << port;
    }
    EXPECT_EQ(n, 20);
}

}  // namespace
