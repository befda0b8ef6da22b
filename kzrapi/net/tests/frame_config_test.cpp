// The frame and the cluster configuration: the settings a process takes from the configuration segment at
// start-up and when it reads it again, the command line over them, the communication directory, and a
// machine's reInit. Each test writes a private segment (tests/frame/config_segment.h).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/DaemonConfig.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/net/TransAction.h"
#include "tests/frame/config_segment.h"

namespace {

// Carries the exit code out of ConfigFrame::exit() as an exception, so that a frame that wants to
// end the process does not end the test program. No test here catches it, so an unexpected exit
// fails the test.
struct ExitCalled {
    int code;
};

class ConfigFrame : public KzNetProcess {
public:
    ConfigFrame() { settings().shutdown_wait_ms = 3000; }
    void exit(int code) override { throw ExitCalled{code}; }
    int transactionOrigin() override { return KIND_STARTD; }
    // Decides the type of the record behind NetProcess::theConfig; the startup test's dynamic_cast
    // relies on it.
    KzConfig* allocateConfig() override { return new KzConfigStartd; }

    // Takes the words by value because initialize() gets writable pointers into them. The program
    // name is inserted before any pointer is taken, as the insertion may move the strings.
    void options(std::vector<std::string> words) {
        words.insert(words.begin(), "/usr/sbin/Kelda_test");
        std::vector<char*> argv;
        // By reference: pointers into a loop copy would dangle before initialize() reads them.
        for (auto& w : words)
            argv.push_back(w.data());
        initialize(static_cast<int>(argv.size()), argv.data());
    }
};

// A file that cannot be opened gives an empty string, which shows up as a failed search in the
// caller.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A configuration of one central manager host; extra lines go at the top level.
std::string cluster(const std::string& extra, const std::string& managers = "cm1 cm2") {
    // The order of the managers matters: the first name becomes the central manager, so "cm2 cm1"
    // moves that role to cm2. The resource manager stays cm2 in either case.
    return "CLUSTER_NAME = frametest\nCENTRAL_MANAGER_LIST = " + managers + "\nRESOURCE_MGR_LIST = cm2\n" +
           extra + "\nmachine cm1 {\n}\nmachine cm2 {\n}\n";
}

class FrameConfig : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp() replaces the X's in place.
        char dir[] = "/tmp/kelda-frame-config-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        segment_ = std::make_unique<frame_test::ConfigSegment>(dir_);
    }
    void TearDown() override {
        // The segment object was built on the directory, so it goes before the directory is
        // deleted.
        segment_.reset();
        std::string rm = "rm -rf " + dir_;
        ASSERT_EQ(std::system(rm.c_str()), 0);
    }
    // Writes the configuration into the segment, then forgets it in this process, so that what the frame
    // reads comes from the segment.
    void publish(const std::string& text) {
        std::string error = segment_->write(text);
        // A failed assertion leaves only this function, so a caller that must stop as well wraps
        // the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(error, "");
        KzConfig::initialize();
    }

    std::string dir_;
    std::unique_ptr<frame_test::ConfigSegment> segment_;
};

}  // namespace

TEST_F(FrameConfig, StartupTakesTheConfiguredSettingsAndTheOptionsWin) {
    const std::string log = dir_ + "/startd.log";
    ASSERT_NO_FATAL_FAILURE(
        publish(cluster("COMM = " + dir_ + "/comm\nSPOOL = " + dir_ + "/spool\nSTARTD_LOG = " + log +
                        "\nMAX_STARTD_LOG = 2kb\nSTARTD_DEBUG = D_XDR\n"
                        "TRUNC_STARTD_LOG_ON_OPEN = true\nSTARTD_STREAM_PORT = 9911\n"
                        "STARTD_DGRAM_PORT = 9912\nNEGOTIATOR_STREAM_PORT = 9914\n"
                        "SCHEDD_STREAM_PORT = 9999\n")));
    ConfigFrame f;
    f.settings().max_connections = 7;  // set by the daemon's code; the configuration has no such value
    // The options are parsed before the configuration is read, yet must survive it: the segment's
    // STARTD_DGRAM_PORT of 9912 and its D_XDR both lose to them.
    f.options({"--dgram-port=any", "--debug=D_LOCKING"});
    ASSERT_EQ(f.readStartupConfiguration(), 0);
    ASSERT_NE(NetProcess::theConfig, nullptr);
    auto* record = dynamic_cast<KzConfigStartd*>(NetProcess::theConfig);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->startd_stream_port, 9911);

    const NetProcessSettings& s = f.settings();
    EXPECT_EQ(s.central_manager, string("cm1"));
    EXPECT_EQ(s.resource_manager, string("cm2"));
    EXPECT_EQ(s.spool_dir, string((dir_ + "/spool").c_str()));
    EXPECT_EQ(s.negotiator_port, 9914);
    EXPECT_EQ(s.collector_port, 9613);  // the built-in default
    EXPECT_EQ(f.netprocessStreamPort(), 9911);
    EXPECT_EQ(f.netprocessDgramPort(), NetProcess::kAnyPort);  // the option
    EXPECT_EQ(f.get_debugflags(), string("D_LOCKING"));        // the option
    string path;
    f.form_logfilename(path);
    EXPECT_EQ(path, string(log.c_str()));
    // From MAX_STARTD_LOG = 2kb, that is 2 * 1024 bytes.
    EXPECT_EQ(f.get_max_log_size(), 2048);
    EXPECT_EQ(f.get_trunc_on_open(), 1);
    EXPECT_EQ(s.max_connections, 7);
    EXPECT_EQ(f.commDirectory(), string((dir_ + "/comm").c_str()));

    // config() opens the configured log.
    f.config();
    // Finding the line in this file shows both that STARTD_LOG named the log opened and that the
    // option's flags were in effect by then.
    EXPECT_NE(read_file(log).find("; debug flags \"D_LOCKING\"."), std::string::npos) << read_file(log);

    // Read again: the new values, the options still on top.
    int first = KzConfig::global_config_count.load();
    // This text leaves out MAX_STARTD_LOG and swaps the managers, so the checks below can tell a
    // value reset to its default from one merely left over.
    ASSERT_EQ(segment_->write(cluster("STARTD_LOG = " + log +
                                          "\nSTARTD_DEBUG = D_CONFIG\n"
                                          "STARTD_STREAM_PORT = 9921\n",
                                      "cm2 cm1")),
              "");
    KzConfig::initialize();
    // 1 means that a new configuration was taken; the failed reading further down answers 0.
    ASSERT_EQ(f.rereadConfiguration(), 1);
    EXPECT_GT(KzConfig::global_config_count.load(), first);
    EXPECT_EQ(f.netprocessStreamPort(), 9921);
    // The pointer was obtained before the second reading, so this shows that the record is
    // refilled in place and not replaced. Holders of the pointer see the new values.
    EXPECT_EQ(record->startd_stream_port, 9921);
    EXPECT_EQ(f.get_debugflags(), string("D_LOCKING"));
    EXPECT_EQ(f.get_max_log_size(), 64LL * 1024 * 1024);  // back to the built-in default
    EXPECT_EQ(f.centralManagerName(), string("cm2"));     // the manager queues follow

    // A reading that fails keeps the configuration and the settings in force.
    int in_force = KzConfig::global_config_count.load();
    KzStanza* cluster_before = KzConfig::this_cluster;
    // With the segment gone, the next reading has nothing to attach to and must fail.
    segment_->remove();
    {
        LogCapture capture;
        EXPECT_EQ(f.rereadConfiguration(), 0);
        EXPECT_TRUE(capture.contains("Cannot read the cluster configuration again: ")) << capture.text();
        EXPECT_TRUE(capture.contains("stays in force.")) << capture.text();
    }
    EXPECT_EQ(KzConfig::global_config_count.load(), in_force);
    // The same stanza pointer, and not just an equal one: the failed reading must not have torn
    // down the old cluster on its way.
    EXPECT_EQ(KzConfig::this_cluster, cluster_before);
    EXPECT_EQ(f.netprocessStreamPort(), 9921);
}

// Nothing is published in this test. The same lack of a segment is an error (-1) for the first
// frame and accepted (0) for the second, which was given --no-config.
TEST_F(FrameConfig, StartupWithoutASegmentFailsUnlessToldToRunWithout) {
    {
        ConfigFrame f;
        f.options({});
        LogCapture capture;
        EXPECT_EQ(f.readStartupConfiguration(), -1);
        EXPECT_TRUE(capture.contains("Cannot read the cluster configuration: ")) << capture.text();
    }
    {
        ConfigFrame f;
        f.options({"--no-config", "--stream-port=9605"});
        EXPECT_EQ(f.readStartupConfiguration(), 0);
        EXPECT_EQ(NetProcess::theConfig, nullptr);
        EXPECT_EQ(f.netprocessStreamPort(), 9605);
        LogCapture capture;
        // The answer is 0, as for a failed reading, so only the log message tells the two apart.
        EXPECT_EQ(f.rereadConfiguration(), 0);
        EXPECT_TRUE(capture.contains("Running without the cluster configuration")) << capture.text();
    }
}

TEST_F(FrameConfig, CommDirectoryTakesTheClustersDirectoryOnceAndTheOptionWins) {
    // A configuration in force that the frame's settings were not filled from.
    ASSERT_EQ(segment_->write(cluster("COMM = /var/kelda/test-comm\n")), "");
    ConfigFrame f;
    EXPECT_EQ(f.commDirectory(), string("/var/kelda/test-comm"));
    // The configuration in force now names another directory, but f keeps the one it first
    // answered with.
    ASSERT_EQ(segment_->write(cluster("COMM = /elsewhere\n")), "");
    EXPECT_EQ(f.commDirectory(), string("/var/kelda/test-comm"));

    // A new frame has no remembered answer, so this one shows the option winning over the
    // configured /elsewhere.
    ConfigFrame g;
    g.options({"-c", "/run/comm"});
    EXPECT_EQ(g.commDirectory(), string("/run/comm"));
}

namespace {

// Reports whatever stanza type the test chooses, so that reInit() can be run for several types
// without a class for each.
class TypedMachine : public KzMachine {
public:
    TypedMachine(const char* name, int type) : KzMachine(string(name)), type_(type) {}
    int sub_type() const override { return type_; }

private:
    int type_;
};

}  // namespace

TEST_F(FrameConfig, MachineReInit) {
    struct Case {
        const char* what;
        int type;
        bool configured;
        int answer;
        // Separate from the answer because the two can differ: the group and adapter types answer
        // 1 while their configuration count stays 0.
        bool initialised;
    };
    const Case cases[] = {
        {"machine, no configuration", KZ_MACHINE, false, 0, false},
        {"machine, configuration in force", KZ_MACHINE, true, 1, true},
        {"machine group type", KZ_MACHINE_GROUP_STANZA, false, 1, false},
        {"adapter type", KZ_ADAPTER_STANZA, false, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The configuration is global to the process; without this, the one written for the second
        // case would still be in force for the two after it.
        KzConfig::initialize();
        if (c.configured) {
            ASSERT_EQ(segment_->write(cluster("")), "");
        }
        // Built only after the configuration is in place or cleared, since the next line expects
        // the machine's default to reflect that state.
        TypedMachine m("cm1", c.type);
        EXPECT_EQ(m.default_is_initialized(), c.configured ? 1 : 0);
        EXPECT_EQ(m.reInit(), c.answer);
        // An initialised machine carries the number of the configuration it was set from; 0 means
        // that it never took one.
        EXPECT_EQ(m.configCount(), c.initialised ? KzConfig::global_config_count.load() : 0);
    }
}
