// kzrq -w against a real Kelda_startd whose test starter runs a step with a task that holds 200 MB: the
// figures of the step (its memory high water at least the task's), shown to the step's owner and an
// administrator but, under PRIVATE_JOB_QUERIES, not to another user; a step that does not run there; a
// machine that cannot be reached; and a cluster that enforces no consumable resources.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/startd/startd_cluster.h"

namespace {

using startd_test::Cluster;
using startd_test::kWaitMs;

constexpr int kNobody = 65534;  // the steps' owner
constexpr int kBin = 2;         // an ordinary user

// The high-water line of the real memory block, -1 when there is none.
long long real_high_water(const std::string& out) {
    // The search starts at the heading of the real memory block because the virtual memory block
    // prints a "high water" line too. A failed first search leaves npos in place for the last line
    // to turn into -1, and atoll stops at the first character after the digits.
    const std::string block = "\tResource: Real Memory\n";
    size_t at = out.find(block);
    const std::string line = "\t\thigh water: ";
    at = at == std::string::npos ? at : out.find(line, at);
    return at == std::string::npos ? -1 : std::atoll(out.c_str() + at + line.size());
}

class StartdWlmStat : public startd_test::RootTest {
protected:
    void SetUp() override {
        RootTest::SetUp();
        // A skip in the base SetUp only returns from that function, so without this check the rest
        // of this one would still run.
        if (IsSkipped()) {
            return;
        }
        cluster.starter = TEST_STARTER;
    }
    void TearDown() override { schedd.kill(); }

    // The configuration is written before the daemon starts. A failed write is an EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    bool start(const std::string& extra) {
        std::string config = "SCHEDD_STREAM_PORT = " + std::to_string(scheddPort) + "\n" + extra;
        EXPECT_EQ(cluster.writeConfiguration(config), "");
        cluster.startStartd();
        return cluster.waitStarted();
    }
    bool startSchedd() { return schedd.start(TEST_SCHEDD, cluster, scheddPort); }
    bool waitSchedd(const std::string& text) const { return schedd.wait(text); }
    // Step n runs in the given mode (the test starter's) until the test ends.
    void runStep(const std::string& mode, int n) {
        // Dispatch times are derived from the step number, so step 41 gets 1700000041 and the log
        // line awaited below can only be that step's. The blank after "state=4" keeps a longer
        // number such as 40 from matching. A failed ASSERT here leaves this helper only, and the
        // calling test goes on.
        ASSERT_EQ(startd_test::send_start_order(cluster.streamPort, mode, n, 1700000000 + n), 1)
            << cluster.log();
        ASSERT_TRUE(waitSchedd("status step=" + step(n) + " dispatch=" + std::to_string(1700000000 + n) +
                               " state=4 "))
            << cluster.log();
    }
    // A uid of -1, the default, stands for the test's own user, which the cases below label root.
    harness::Outcome kzrq(const std::vector<std::string>& words, int uid = -1) {
        std::vector<std::string> all = {harness::program_for_user(KZRQ, uid, cluster.dir.path())};
        all.insert(all.end(), words.begin(), words.end());
        return harness::run(all,
                            {"KELDA_CONFIG=" + cluster.segment->masterFile(),
                             "KELDA_MUNGE_SOCKET=" + harness::SuiteMunged::socket()},
                            uid, cluster.dir.path());
    }
    static std::string step(int n) { return "localhost." + std::to_string(n) + ".0"; }

    startd_test::ScheddStandIn schedd;
};

TEST_F(StartdWlmStat, TheFiguresOfARunningStepGoToWhoMaySeeThem) {
    ASSERT_TRUE(startSchedd());
    // The stanza makes nodeb.invalid a machine of the cluster, while names under .invalid are
    // reserved and never resolve, so the query for it has to fail.
    ASSERT_TRUE(
        start("ENFORCE_RESOURCE_USAGE = ConsumableMemory ConsumableCpus\nPRIVATE_JOB_QUERIES = true\n"
              "machine nodeb.invalid {\n}\n"));
    runStep("memory", 41);
    // The task has touched its 200 MB once the step's figures show them.
    harness::Outcome first;
    // A running step may not have touched its memory yet, so the command is repeated until the
    // figure is high enough; output without the block counts as -1 and keeps the loop going. The
    // last outcome lives outside the lambda so that a failure can print it.
    EXPECT_TRUE(harness::eventually(
        [&] {
            first = kzrq({"-w", "-h", "localhost", "-j", step(41)});
            return real_high_water(first.out) >= 200 * 1024;
        },
        kWaitMs))
        << first.out << first.err << cluster.log();
    const std::string header = "=============== Job Step " + step(41) + "@localhost ===============\n";
    // These pieces must appear in this order. The high water piece is listed twice, and the second
    // one can only match after the virtual memory heading.
    const char* const blocks[] = {"localhost:\n\tResource: CPU\n\t\tsnapshot: ",    "\n\t\ttotal: ",
                                  "\n\tResource: Real Memory\n\t\tsnapshot: ",      "\n\t\thigh water: ",
                                  "\n\tResource: Virtual Memory\n\t\tsnapshot: ",   "\n\t\thigh water: ",
                                  "\n\tResource: Large Page Memory\n\t\tsnapshot: "};
    // With figures set, line is not looked at; otherwise it must equal the whole output, standard
    // output followed by standard error.
    struct Case {
        const char* who;
        int uid;
        std::string host;
        std::string step;
        bool figures;
        std::string line;
        int status;
    } cases[] = {
        {"root", -1, "localhost", step(41), true, "", 0},
        {"the owner", kNobody, "localhost", step(41), true, "", 0},
        {"another user", kBin, "localhost", step(41), false,
         "kzrq: There is currently no job status to report.\n", 0},
        {"a step not here", -1, "localhost", step(99), false,
         "kzrq: There is currently no job status to report.\n", 0},
        {"a machine cut off", -1, "nodeb.invalid", step(41), false,
         "kzrq: 8393-301 An error occurred while receiving data from the Kelda_startd daemon on host "
         "nodeb.invalid.\n",
         1},
    };
    for (const Case& c : cases) {
        harness::Outcome o = kzrq({"-w", "-h", c.host, "-j", c.step}, c.uid);
        EXPECT_EQ(o.status, c.status) << c.who << "\n" << o.out << o.err;
        const std::string all = o.out + o.err;
        if (c.figures) {
            // Searching backwards from position 0 can match only at the very start, so this is a
            // prefix test.
            EXPECT_EQ(o.out.rfind(header, 0), 0u) << c.who << "\n" << o.out;
            size_t at = header.size();
            for (const char* b : blocks) {
                at = o.out.find(b, at);
                ASSERT_NE(at, std::string::npos) << c.who << " " << b << "\n" << o.out;
            }
            // The figure is in kilobytes: 200 MB is 204800.
            EXPECT_GE(real_high_water(o.out), 200 * 1024) << o.out;
            const std::string last = "\tResource: Large Page Memory\n\t\tsnapshot: 0\n";
            // The min keeps the start of substr from wrapping below zero when the output is
            // shorter than the expected ending; the whole output is then compared and the check
            // fails normally.
            EXPECT_EQ(o.out.substr(o.out.size() - std::min(o.out.size(), last.size())), last) << o.out;
        } else {
            EXPECT_EQ(all, c.line) << c.who;
        }
    }
    // The command's output is the same for a hidden step and an absent one, so the daemon's log is
    // what shows that bin was turned away.
    EXPECT_TRUE(cluster.waitForLog("WLM(WlmStatCommand): The figures of step " + step(41) +
                                   " are not shown to uid 2 (bin)"))
        << cluster.log();
}

TEST_F(StartdWlmStat, WithoutPrivateJobQueriesAnyUserSeesTheFigures) {
    ASSERT_TRUE(startSchedd());
    ASSERT_TRUE(start("ENFORCE_RESOURCE_USAGE = ConsumableCpus\n"));
    runStep("busy", 43);
    harness::Outcome o = kzrq({"-w", "-h", "localhost", "-j", step(43)}, kBin);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    // Only the opening is compared, since the figures after it vary from run to run.
    EXPECT_EQ(
        o.out.rfind("=============== Job Step " + step(43) + "@localhost ===============\nlocalhost:\n", 0),
        0u)
        << o.out << o.err;
    // The go file lets the busy step end.
    std::ofstream(cluster.comm + "/go." + step(43)) << "go\n";
}

TEST_F(StartdWlmStat, NoFiguresWhereTheClusterEnforcesNoResources) {
    ASSERT_TRUE(startSchedd());
    // With no extra settings the configuration has no ENFORCE_RESOURCE_USAGE, so even a running
    // step yields just the notice, with exit status 0.
    ASSERT_TRUE(start(""));
    runStep("busy", 42);
    harness::Outcome o = kzrq({"-w", "-h", "localhost", "-j", step(42)});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(o.out + o.err, "kzrq: Consumable resources are not being enforced for this cluster.\n");
    std::ofstream(cluster.comm + "/go." + step(42)) << "go\n";
}

}  // namespace
