// A user's checkpointing job on one node with the real daemons: the program keeps its count in its
// checkpoint file when it gets the checkpoint signal and goes on from it when it is started again.
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/stream/RouteWord.h"
#include "tests/frame/frame_client.h"
#include "tests/road/road_cluster.h"

namespace {

using road::Cluster;

int occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// Counts to 300, one a tenth of a second, each number a line of count.log. On SIGUSR2 it writes the count
// into its checkpoint file at the end of that tenth: the trap only notes the signal, since the shell drops
// a signal that comes while it still runs a trap's commands (a flush's checkpoint right after an interval
// checkpoint, on a loaded machine). Started again from a checkpoint it cuts count.log back to that count
// and goes on from there, so every number is in count.log once.
const char* kCounter =
    "#!/bin/sh\n"
    "#KZ checkpoint = interval\n"
    "#KZ ckpt_dir = ckpts\n"
    "#KZ ckpt_file = count.ckpt\n"
    "#KZ output = count.out\n"
    "#KZ error = count.err\n"
    "#KZ queue\n"
    "n=0\n"
    "if [ \"$KELDA_CKPT_RESTART\" = 1 ] && [ -s \"$KELDA_CKPT_FILE\" ]; then\n"
    "  n=$(cat \"$KELDA_CKPT_FILE\")\n"
    "  head -n \"$n\" count.log > count.log.new && mv count.log.new count.log\n"
    "  echo \"restart at $n\"\n"
    "fi\n"
    "ck=0\n"
    "trap 'ck=1' USR2\n"
    "while [ $n -lt 300 ]; do\n"
    "  n=$((n+1))\n"
    "  echo $n >> count.log\n"
    "  sleep 0.1\n"
    "  if [ $ck = 1 ]; then\n"
    "    ck=0\n"
    "    echo $n > \"$KELDA_CKPT_FILE.new\" && mv \"$KELDA_CKPT_FILE.new\" \"$KELDA_CKPT_FILE\"\n"
    "    echo \"checkpoint at $n\"\n"
    "  fi\n"
    "done\n"
    "echo done\n";

class RoadCkpt : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::SuiteMunged::start(); }
    static void TearDownTestSuite() { harness::SuiteMunged::stop(); }
    void SetUp() override { KELDA_REQUIRE_ROOT("the daemons run as root and the jobs as nobody"); }

    // A control order of the local master to the execution daemon (47 flush, 46 resume).
    bool controlStartd(int code) {
        frame_test::Client c;
        return c.connectTcp(cluster.startd_port, KIND_MASTER) && c.begin(code, KIND_MASTER, KIND_STARTD) &&
               c.send() && c.endTransmission();
    }
    std::string log(const char* name) const {
        return harness::read_file(cluster.dir.file(std::string("log/") + name));
    }
    bool logSays(const char* name, const std::string& text, int times = 1) {
        return harness::eventually([&] { return occurrences(log(name), text) >= times; }, road::kWaitMs);
    }

    Cluster cluster;
};

// The checkpoint clean-up program: logs its uid and arguments and every line it is given, removes each
// file named and empties the hand-over file.
const char* kCleanup =
    "#!/bin/sh\n"
    "log=\"$(dirname \"$0\")/cleanup.log\"\n"
    "echo \"uid=$(id -u) args=$*\" >> \"$log\"\n"
    "while read -r uid path; do echo \"line $uid $path\" >> \"$log\"; rm -f \"$path\"; done < \"$1\"\n"
    ": > \"$1\"\n";

// checkpoint = interval: the execution daemon orders checkpoints at the minimum interval and then twice
// that; both reach the job manager and the negotiator. A flush of the node checkpoints the step and vacates
// it; placed again, it restarts from its checkpoint and completes with every number once, in one history
// record.
TEST_F(RoadCkpt, AFlushedStepRestartsFromItsCheckpointAndCompletesOnce) {
    // The clean-up program runs as the administrator account (daemon here) from a directory of its own.
    const std::string tools = cluster.dir.file("tools");
    ASSERT_EQ(::mkdir(tools.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(tools.c_str(), 0777), 0);
    std::ofstream(tools + "/cleanup") << kCleanup;
    ASSERT_EQ(::chmod((tools + "/cleanup").c_str(), 0755), 0);
    std::ofstream(cluster.segment->masterFile(), std::ios::app) << "KeldaUserid = daemon\n";
    cluster.extra_config =
        "MIN_CKPT_INTERVAL = 2\nMAX_CKPT_INTERVAL = 8\nSTARTD_DEBUG = D_CKPT\n"
        "CKPT_CLEANUP_INTERVAL = 1\nCKPT_CLEANUP_PROGRAM = " +
        tools + "/cleanup\n";
    std::string why;
    ASSERT_TRUE(cluster.start(why)) << why;
    cluster.userFile("count.cmd", kCounter, 0755);
    // The checkpoint directory: the administrator may remove what is in it.
    const std::string ckpts = cluster.userPath("ckpts");
    ASSERT_EQ(::mkdir(ckpts.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(ckpts.c_str(), 0777), 0);
    std::string job = cluster.submit("count.cmd", why);
    ASSERT_FALSE(job.empty()) << why;
    const std::string step = job + ".0";

    // The intervals: the first at the minimum, the next twice that.
    EXPECT_TRUE(logSays("StartdLog", "Step " + step + " added to ckpt interval queue, interval = 2."))
        << cluster.logs();
    EXPECT_TRUE(logSays("StartdLog", "Step " + step + " added to ckpt interval queue, interval = 4."))
        << cluster.logs();
    EXPECT_TRUE(logSays("ScheddLog", step + " Checkpoint ended (CKPT_END), return code 0.", 2))
        << cluster.logs();
    EXPECT_TRUE(logSays("NegotiatorLog", "Checkpoint update (CKPT_START) for step " + step))
        << log("NegotiatorLog");
    EXPECT_TRUE(logSays("NegotiatorLog", "Checkpoint update (CKPT_END) for step " + step))
        << log("NegotiatorLog");

    // The flush: a checkpoint, then the vacate.
    ASSERT_TRUE(controlStartd(47));
    EXPECT_TRUE(logSays("StarterLog", "SIGUSR2: vacating step " + step + " after its checkpoint."))
        << cluster.logs();
    EXPECT_TRUE(logSays("ScheddLog", step + " Checkpoint ended (CKPT_END_VACATE), return code 0."))
        << cluster.logs();
    ASSERT_TRUE(controlStartd(46));

    ASSERT_TRUE(cluster.waitHistory(1, 120000)) << cluster.logs();
    std::string out = harness::read_file(cluster.userPath("count.out"));
    EXPECT_NE(out.find("restart at "), std::string::npos) << out;
    EXPECT_NE(out.find("done\n"), std::string::npos) << out;
    std::string expected;
    for (int i = 1; i <= 300; ++i) {
        expected += std::to_string(i) + "\n";
    }
    EXPECT_EQ(harness::read_file(cluster.userPath("count.log")), expected);
    std::vector<road::HistoryRecord> history = cluster.history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].step_id, step);
    EXPECT_EQ(history[0].state, std::string("Completed")) << road::describe(history[0]);

    // The clean-up program, as daemon, gets the file's line with its owner's uid, and the file is gone.
    const std::string file = ckpts + "/count.ckpt";
    EXPECT_TRUE(harness::eventually(
        [&] {
            return harness::read_file(tools + "/cleanup.log")
                       .find("line " + std::to_string(cluster.uid) + " " + file) != std::string::npos;
        },
        road::kWaitMs))
        << harness::read_file(tools + "/cleanup.log") << log("ScheddLog");
    std::string cleanup = harness::read_file(tools + "/cleanup.log");
    EXPECT_NE(cleanup.find("uid=1 args=" + cluster.spool + "/ckpt_file_list_"), std::string::npos) << cleanup;
    EXPECT_NE(cleanup.find(" 1\n"), std::string::npos) << cleanup;
    EXPECT_TRUE(harness::eventually([&] { return ::access(file.c_str(), F_OK) != 0; }, road::kWaitMs));
    EXPECT_TRUE(logSays("ScheddLog", "completed, termsig = 0, coredump = 0, retcode = 0"))
        << log("ScheddLog");
}

}  // namespace
