#include "tests/harness/harness.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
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

}  // namespace
