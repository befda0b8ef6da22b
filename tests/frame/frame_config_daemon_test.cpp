// The test daemon (frame_test_daemon) on the cluster configuration: it runs as a child process whose master
// configuration file (KELDA_CONFIG) names a private segment that the test writes through the configuration
// module. The daemon takes its log file, debug categories, ports and communication directory from the
// segment, reads it again on SIGHUP, keeps its configuration when that fails, and does not start without one.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/MungeCredential.h"
#include "tests/frame/config_segment.h"
#include "tests/frame/frame_client.h"
#include "tests/harness/munge.h"

namespace {

bool eventually(const std::function<bool()>& condition, int timeout_ms = 15000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A port that is free now (the system's choice for a socket of that type, released again).
int free_port(int type) {
    int fd = ::socket(AF_INET, type, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof a;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}

class FrameConfigDaemon : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        munged_ = new harness::PrivateMunged;
        ASSERT_TRUE(munged_->start()) << munged_->error();
        MungeCredential::setSocketPath(munged_->socket().c_str());
    }
    static void TearDownTestSuite() {
        delete munged_;
        munged_ = nullptr;
    }

    void SetUp() override {
        char dir[] = "/tmp/kelda-frame-config-daemon-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        ::chmod(dir_.c_str(), 0755);
        comm_ = dir_ + "/comm";
        log_ = dir_ + "/startd.log";
        out_ = dir_ + "/daemon.out";
        ASSERT_EQ(::mkdir(comm_.c_str(), 0755), 0);
        segment_ = std::make_unique<frame_test::ConfigSegment>(dir_);
        stream_port_ = free_port(SOCK_STREAM);
        dgram_port_ = free_port(SOCK_DGRAM);
        ASSERT_GT(stream_port_, 0);
        ASSERT_GT(dgram_port_, 0);
    }

    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (HasFailure()) {
            std::cerr << "--- daemon log ---\n"
                      << log() << "--- daemon output ---\n"
                      << read_file(out_) << "--- end ---\n";
        }
        segment_.reset();
        std::string rm = "rm -rf " + dir_;
        std::system(rm.c_str());
    }

    // The configuration of the daemon's host (as an execution daemon), with its debug categories.
    std::string configuration(const std::string& debug) const {
        return "CLUSTER_NAME = frametest\nCENTRAL_MANAGER_LIST = cm1\nRESOURCE_MGR_LIST = cm1\nCOMM = " +
               comm_ + "\nSTARTD_LOG = " + log_ + "\nSTARTD_DEBUG = " + debug +
               "\nSTARTD_STREAM_PORT = " + std::to_string(stream_port_) +
               "\nSTARTD_DGRAM_PORT = " + std::to_string(dgram_port_) + "\nmachine cm1 {\n}\n";
    }

    void start() {
        std::vector<std::string> words = {FRAME_TEST_DAEMON, "-f", "--munge-socket=" + munged_->socket(),
                                          "--shutdown-wait=5000"};
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ASSERT_GT(pid_, 0);
    }

    bool alive() {
        if (pid_ <= 0) {
            return false;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            status_ = status;
            return false;
        }
        return true;
    }

    std::string log() const { return read_file(log_); }
    int occurrences(const std::string& text) const {
        std::string all = log();
        int n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    }
    bool eventuallyLogged(const std::string& text) {
        return eventually([&] { return log().find(text) != std::string::npos; });
    }

    // One echo round trip.
    static void echo(frame_test::Client& c, int n, int* answer) {
        ASSERT_TRUE(c.begin(301));
        string text("configured");
        ASSERT_TRUE(c.stream().route(n) && c.stream().route(text) && c.send());
        string back;
        ASSERT_TRUE(c.reply() && c.stream().route(*answer) && c.stream().route(back));
    }

    static harness::PrivateMunged* munged_;
    std::string dir_;
    std::string comm_;
    std::string log_;
    std::string out_;
    std::unique_ptr<frame_test::ConfigSegment> segment_;
    int stream_port_ = 0;
    int dgram_port_ = 0;
    pid_t pid_ = -1;
    int status_ = 0;
};

harness::PrivateMunged* FrameConfigDaemon::munged_ = nullptr;

}  // namespace

TEST_F(FrameConfigDaemon, TakesItsSettingsFromTheSegmentAndReadsThemAgainOnSighup) {
    ASSERT_EQ(segment_->write(configuration("D_XDR")), "");
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(eventuallyLogged("FrameTest: ready.")) << read_file(out_);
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
    ASSERT_EQ(::kill(pid_, SIGHUP), 0);
    EXPECT_TRUE(eventuallyLogged("FrameTest: config trace 2."));
    EXPECT_NE(log().find("Configuration 2 in force; debug flags \"D_CONFIG\"."), std::string::npos);
    echo(c, 5, &answer);
    EXPECT_EQ(answer, 6);

    // The segment gone: the configuration in force stays.
    segment_->remove();
    ASSERT_EQ(::kill(pid_, SIGHUP), 0);
    EXPECT_TRUE(eventuallyLogged("Cannot read the cluster configuration again: "));
    EXPECT_TRUE(eventuallyLogged("configuration 2 stays in force."));
    // The parameters were read again from the configuration in force.
    EXPECT_TRUE(eventually([&] { return occurrences("FrameTest: config trace 2.") == 2; })) << log();
    echo(c, 7, &answer);
    EXPECT_EQ(answer, 8);

    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    ASSERT_TRUE(eventually([&] { return !alive(); }));
    EXPECT_TRUE(WIFEXITED(status_) && WEXITSTATUS(status_) == 0) << status_;
}

TEST_F(FrameConfigDaemon, DoesNotStartWithoutASegment) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(eventually([&] { return !alive(); }));
    EXPECT_TRUE(WIFEXITED(status_) && WEXITSTATUS(status_) == 1) << status_;
    std::string out = read_file(out_);
    EXPECT_NE(out.find("frame_test_daemon: Cannot read the cluster configuration: "), std::string::npos)
        << out;
    EXPECT_EQ(out.find("FrameTest: ready."), std::string::npos) << out;
}
