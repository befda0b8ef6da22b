// The test daemon (frame_test_daemon) on the cluster configuration: it runs as a child process whose master
// configuration file (KELDA_CONFIG) names a private segment that the test writes through the configuration
// module. The daemon takes its log file, debug categories, ports and communication directory from the
// segment, reads it again on SIGHUP, keeps its configuration when that fails, and does not start without one.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/net/TransAction.h"
#include "tests/frame/config_segment.h"
#include "tests/frame/frame_client.h"
#include "tests/harness/harness.h"

namespace {

// The daemon's start and its answers to signals may take a while on a loaded machine.
constexpr int kWaitMs = 15000;

class FrameConfigDaemon : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::SuiteMunged::start(); }
    static void TearDownTestSuite() { harness::SuiteMunged::stop(); }

    void SetUp() override {
        ASSERT_TRUE(dir_.made());
        comm_ = dir_.file("comm");
        log_ = dir_.file("startd.log");
        out_ = dir_.file("daemon.out");
        ASSERT_EQ(::mkdir(comm_.c_str(), 0755), 0);
        segment_ = std::make_unique<frame_test::ConfigSegment>(dir_.path());
        stream_port_ = harness::free_port(SOCK_STREAM);
        dgram_port_ = harness::free_port(SOCK_DGRAM);
        ASSERT_GT(stream_port_, 0);
        ASSERT_GT(dgram_port_, 0);
    }

    void TearDown() override {
        daemon_.stop();
        if (HasFailure()) {
            std::cerr << "--- daemon log ---\n"
                      << log() << "--- daemon output ---\n"
                      << harness::read_file(out_) << "--- end ---\n";
        }
        segment_.reset();
        dir_.remove();
    }

    // The configuration of the daemon's host (as an execution daemon), with its debug categories.
    std::string configuration(const std::string& debug) const {
        return "CLUSTER_NAME = frametest\nCENTRAL_MANAGER_LIST = cm1\nRESOURCE_MGR_LIST = cm1\nCOMM = " +
               comm_ + "\nSTARTD_LOG = " + log_ + "\nSTARTD_DEBUG = " + debug +
               "\nSTARTD_STREAM_PORT = " + std::to_string(stream_port_) +
               "\nSTARTD_DGRAM_PORT = " + std::to_string(dgram_port_) + "\nmachine cm1 {\n}\n";
    }

    void start() {
        std::vector<std::string> words = {FRAME_TEST_DAEMON, "-f",
                                          "--munge-socket=" + harness::SuiteMunged::socket(),
                                          "--shutdown-wait=5000"};
        daemon_.start(words, out_);
        ASSERT_GT(daemon_.pid(), 0);
    }

    std::string log() const { return harness::read_file(log_); }
    int occurrences(const std::string& text) const {
        std::string all = log();
        int n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    }
    bool eventuallyLogged(const std::string& text) {
        return harness::eventually([&] { return log().find(text) != std::string::npos; }, kWaitMs);
    }

    // One echo round trip.
    static void echo(frame_test::Client& c, int n, int* answer) {
        ASSERT_TRUE(c.begin(301));
        string text("configured");
        ASSERT_TRUE(c.stream().route(n) && c.stream().route(text) && c.send());
        string back;
        ASSERT_TRUE(c.reply() && c.stream().route(*answer) && c.stream().route(back));
    }

    harness::TempDir dir_{"kelda-frame-config-daemon", 0755};
    std::string comm_;
    std::string log_;
    std::string out_;
    std::unique_ptr<frame_test::ConfigSegment> segment_;
    int stream_port_ = 0;
    int dgram_port_ = 0;
    harness::Child daemon_;
};

}  // namespace

TEST_F(FrameConfigDaemon, TakesItsSettingsFromTheSegmentAndReadsThemAgainOnSighup) {
    ASSERT_EQ(segment_->write(configuration("D_XDR")), "");
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(eventuallyLogged("FrameTest: ready.")) << harness::read_file(out_);
    EXPECT_EQ(frame_test::listening_port(log(), "stream"), stream_port_);
    EXPECT_EQ(frame_test::listening_port(log(), "datagram"), dgram_port_);
    EXPECT_NE(log().find("Configuration 1 in force; debug flags \"D_XDR\"."), std::string::npos);
    EXPECT_EQ(log().find("FrameTest: config trace"), std::string::npos);  // D_CONFIG is off
    struct stat st;
    EXPECT_EQ(::stat((comm_ + "/frame_test.stream").c_str(), &st), 0);  // the configured COMM

    frame_test::Client c;
    std::string why;
    ASSERT_TRUE(c.connectTcp(stream_port_, KIND_COMMAND, &why)) << why;
    int answer = 0;
    echo(c, 1, &answer);
    EXPECT_EQ(answer, 2);

    // A changed configuration: SIGHUP reads it, the new categories are in force, and the daemon serves on.
    ASSERT_EQ(segment_->write(configuration("D_CONFIG")), "");
    ASSERT_EQ(::kill(daemon_.pid(), SIGHUP), 0);
    EXPECT_TRUE(eventuallyLogged("FrameTest: config trace 2."));
    EXPECT_NE(log().find("Configuration 2 in force; debug flags \"D_CONFIG\"."), std::string::npos);
    echo(c, 5, &answer);
    EXPECT_EQ(answer, 6);

    // The segment gone: the configuration in force stays.
    segment_->remove();
    ASSERT_EQ(::kill(daemon_.pid(), SIGHUP), 0);
    EXPECT_TRUE(eventuallyLogged("Cannot read the cluster configuration again: "));
    EXPECT_TRUE(eventuallyLogged("configuration 2 stays in force."));
    // The parameters were read again from the configuration in force.
    EXPECT_TRUE(harness::eventually([&] { return occurrences("FrameTest: config trace 2.") == 2; }, kWaitMs))
        << log();
    echo(c, 7, &answer);
    EXPECT_EQ(answer, 8);

    ASSERT_EQ(::kill(daemon_.pid(), SIGTERM), 0);
    int status = daemon_.waitExit(kWaitMs);
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(FrameConfigDaemon, DoesNotStartWithoutASegment) {
    ASSERT_NO_FATAL_FAILURE(start());
    int status = daemon_.waitExit(kWaitMs);
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    std::string out = harness::read_file(out_);
    EXPECT_NE(out.find("frame_test_daemon: Cannot read the cluster configuration: "), std::string::npos)
        << out;
    EXPECT_EQ(out.find("FrameTest: ready."), std::string::npos) << out;
}
