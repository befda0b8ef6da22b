// kzspawn and kzspawn.stdio against a stand-in execution daemon (tests/peers/test_startd) on loopback, with
// a private munged and configuration segment.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/frame/config_segment.h"
#include "tests/harness/harness.h"
#include "tests/helpers/run_program.h"

namespace {

using proxytest::Outcome;
using proxytest::run_program;

// The suite shares one munged, but each test has its own daemon, port, configuration and log, so
// what a test finds in startdLog() comes from its own spawns.
class Spawn : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::SuiteMunged::start(); }
    static void TearDownTestSuite() { harness::SuiteMunged::stop(); }

    void SetUp() override {
        ASSERT_TRUE(dir_.made());
        // Chosen before anything is started, because the configuration that kzspawn reads and the
        // daemon's command line must name the same port.
        port_ = harness::free_port(SOCK_STREAM);
        segment_ = std::make_unique<frame_test::ConfigSegment>(dir_.path());
        // The second machine exists for the connection failure: names under .invalid are reserved
        // and never resolve.
        ASSERT_EQ(segment_->write("CLUSTER_NAME = spawntest\nSTARTD_STREAM_PORT = " + std::to_string(port_) +
                                  "\nmachine unreachable.invalid {\n    STARTD_STREAM_PORT = " +
                                  std::to_string(harness::free_port(SOCK_STREAM)) + "\n}\n"),
                  "");
        log_ = dir_.file("StartdLog");
        ::setenv("TEST_STARTD_STEPS", "node1.5.0,node1.6.0:ended,node1.7.0:full", 1);
        // The daemon inherits its environment when it is spawned, so TEST_STARTD_STEPS has to be
        // set before this call.
        startd_ = harness::spawn({TEST_STARTD, "--no-config", "--stream-port=" + std::to_string(port_),
                                  "--log=" + log_, "--munge-socket=" + harness::SuiteMunged::socket()},
                                 dir_.file("startd.out"));
        // Without this wait a test could run kzspawn before the daemon's port is open and see a
        // communication error.
        ASSERT_TRUE(harness::eventually([&] {
            return harness::read_file(log_).find("Listening on port") != std::string::npos;
        })) << harness::read_file(dir_.file("startd.out"));
    }
    void TearDown() override {
        // TearDown also runs after a failed SetUp, where startd_ may still be -1.
        if (startd_ > 0) {
            harness::kill_and_reap(startd_);
        }
    }

    // Runs the program with exactly the step and debug setting asked for. A null step or debug
    // false removes the variable, so a value in the environment of the test run cannot change the
    // result.
    Outcome spawn(const char* program, const std::vector<std::string>& args, const char* step = "node1.5.0",
                  bool debug = false) {
        std::vector<std::string> words{program};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<std::string> env{
            step != nullptr ? std::string("KELDA_STEP_ID=") + step : "-KELDA_STEP_ID",
            debug ? "KZSPAWN_DEBUG=1" : "-KZSPAWN_DEBUG"};
        return run_program(words, env);
    }
    std::string startdLog() const { return harness::read_file(log_); }

    harness::TempDir dir_{"kz-spawn", 0755};
    // Built on the path of dir_, so it is declared after it and destroyed before it.
    std::unique_ptr<frame_test::ConfigSegment> segment_;
    int port_ = 0;
    std::string log_;
    pid_t startd_ = -1;
};

// Debug output is on, which makes the user, host, step and command that kzspawn worked out
// visible, to be compared with what the daemon logged.
TEST_F(Spawn, TheTaskRunsUnderTheStepAndItsOutputIsCopied) {
    Outcome o = spawn(KZSPAWN, {"-q", "localhost", "-l", "alice", "-n", "/bin/echo", "hello", "world"},
                      "node1.5.0", true);
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_EQ(o.out.rfind("kzspawn - DEBUG - username: alice\n"
                          "kzspawn - DEBUG - host: localhost \n\tstep_id: node1.5.0\n"
                          "kzspawn - DEBUG - COMMAND: /bin/echo hello world \n"
                          "kzspawn - DEBUG - The Task is started. The file descriptor is = ",
                          0),
              0u)
        << o.out;
    // The descriptor number printed between the opening lines and this tail is not fixed, so the
    // two ends are compared separately. The size check keeps the subtraction below from wrapping
    // around.
    const std::string tail = ".\nhello world\nkzspawn - DEBUG - exiting!\n";
    ASSERT_GE(o.out.size(), tail.size());
    EXPECT_EQ(o.out.substr(o.out.size() - tail.size()), tail) << o.out;
    EXPECT_NE(startdLog().find("PASS_SOCKET: received SPAWN_MPICH_TASK for job step node1.5.0."),
              std::string::npos);
    EXPECT_NE(startdLog().find("Task command \"/bin/echo hello world \", stdio 0."), std::string::npos);

    // kzspawn.stdio is the same program asking for the stdio variant.
    Outcome s = spawn(KZSPAWN_STDIO, {"localhost", "/bin/cat", "/nonexistent-kz-file"});
    // cat fails on the missing file, yet the code is 0: it tells that the task was started, not
    // how it ended. The task's error text arrives on standard output.
    EXPECT_EQ(s.code, 0);
    EXPECT_NE(s.out.find("/nonexistent-kz-file: No such file or directory"), std::string::npos) << s.out;
    EXPECT_NE(startdLog().find("stdio 1."), std::string::npos);
}

TEST_F(Spawn, ASpawnThatDoesNotStartTheTaskSaysWhyAndFails) {
    // The step picks the daemon's answer through TEST_STARTD_STEPS: node1.9.0 is not listed there,
    // node1.6.0 is marked ended and node1.7.0 full. The last row uses node1.5.0, which would
    // start, so only the host can be the cause.
    struct Case {
        const char* host;
        const char* step;
        const char* message;
    } cases[] = {
        {"localhost", "node1.9.0", "kzspawn: 8393-944 The step to start was not found on localhost.\n"},
        {"localhost", "node1.6.0",
         "kzspawn: 8393-945 The step running on localhost has already terminated.\n"},
        {"localhost", "node1.7.0", "kzspawn: 8393-943 All tasks have already started on localhost.\n"},
        {"unreachable.invalid", "node1.5.0",
         "kzspawn: 8393-942 A communication error occurred while trying to connect to Kelda_startd on "
         "unreachable.invalid.\n"},
    };
    for (const Case& c : cases) {
        Outcome o = spawn(KZSPAWN, {c.host, "/bin/true"}, c.step);
        // A refused or failed spawn gives 2, unlike the 255 that a bad command line or a missing
        // step gives, and its message goes to standard output.
        EXPECT_EQ(o.code, 2) << c.step;
        EXPECT_EQ(o.out, c.message) << c.step;
    }
}

TEST_F(Spawn, CommandLinesThatStartNothing) {
    // Although node7 has no entry in the configuration, this succeeds: the word kill as the
    // command leads to a note on standard error and code 0.
    Outcome killing = spawn(KZSPAWN, {"node7", "-n", "kill", "1234"});
    EXPECT_EQ(killing.code, 0);
    EXPECT_EQ(killing.out, "");
    EXPECT_NE(killing.err.find("\"kill\""), std::string::npos);
    // A word that only contains "kill" is an ordinary argument.
    Outcome skill = spawn(KZSPAWN, {"localhost", "/bin/echo", "skills"});
    EXPECT_EQ(skill.code, 0);
    EXPECT_EQ(skill.out, "skills\n");

    // The null step removes KELDA_STEP_ID, so the run stops with 255 although host and command are
    // valid.
    Outcome no_step = spawn(KZSPAWN, {"localhost", "/bin/true"}, nullptr);
    EXPECT_EQ(no_step.code, 255);
    EXPECT_EQ(no_step.out, "kzspawn: KELDA_STEP_ID is not set! Cannot continue!\n");
    Outcome bad = spawn(KZSPAWN, {"node7", "-x", "cmd"});
    EXPECT_EQ(bad.code, 255);
    EXPECT_EQ(bad.out, "kzspawn: Error processing arguments to kzspawn.  Cannot continue!\n");
    Outcome version = spawn(KZSPAWN_STDIO, {"-v"});
    EXPECT_EQ(version.code, 0);
    // Searching from position 0 tests only the prefix, so the text after the name is free to
    // change.
    EXPECT_EQ(version.out.rfind("kzspawn.stdio ", 0), 0u);
    EXPECT_EQ(startdLog().find("PASS_SOCKET"),
              startdLog().find("PASS_SOCKET: received SPAWN_MPICH_TASK for job step node1.5.0."));
}

}  // namespace
