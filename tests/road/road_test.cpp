// The road of a job from kzsubmit to its history record on one node, with the real daemons: the negotiator
// stand-in, Kelda_schedd, Kelda_startd and Kelda_starter running the tasks as their owner; and scripts/demo.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/model/Job.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/model/Task.h"
#include "tests/road/road_cluster.h"

namespace {

using road::Cluster;
using road::HistoryRecord;

// Two serial steps of one job; the command file is the program of both.
const char* kTwoSteps =
    "#!/bin/sh\n"
    "#KZ job_name  = road\n"
    "#KZ step_name = first\n"
    "#KZ arguments = first\n"
    "#KZ output    = first.out\n"
    "#KZ error     = first.err\n"
    "#KZ queue\n"
    "#KZ step_name = second\n"
    "#KZ arguments = second\n"
    "#KZ output    = second.out\n"
    "#KZ error     = second.err\n"
    "#KZ environment = ROAD=second step\n"
    "#KZ queue\n"
    "echo \"$1 ran as $(id -un) in $(pwd) ${ROAD:-}\"\n"
    "echo \"$1 error\" >&2\n";

class Road : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::SuiteMunged::start(); }
    static void TearDownTestSuite() { harness::SuiteMunged::stop(); }

    void SetUp() override {
        KELDA_REQUIRE_ROOT("the daemons run as root and the jobs as nobody");
        std::string why;
        ASSERT_TRUE(cluster.start(why)) << why;
    }

    const HistoryRecord* record(const std::vector<HistoryRecord>& all, const std::string& step_id) {
        for (const HistoryRecord& r : all) {
            if (r.step_id == step_id) {
                return &r;
            }
        }
        return nullptr;
    }

    Cluster cluster;
};

TEST_F(Road, TwoSerialStepsOfAnOrdinaryUserRunToTheirEnd) {
    cluster.userFile("road.cmd", kTwoSteps, 0755);
    std::string why;
    std::string job = cluster.submit("road.cmd", why);
    ASSERT_FALSE(job.empty()) << why;
    ASSERT_TRUE(cluster.waitHistory(2)) << "where the road stops: " << cluster.roadMissing() << "\n"
                                        << cluster.logs();

    // The files hold what the program wrote, and they are the owner's.
    for (const char* step : {"first", "second"}) {
        SCOPED_TRACE(step);
        std::string expected = std::string(step) + " ran as nobody in " + cluster.user_dir + " " +
                               (std::string(step) == "second" ? "second step" : "") + "\n";
        EXPECT_EQ(harness::read_file(cluster.userPath(std::string(step) + ".out")), expected);
        EXPECT_EQ(harness::read_file(cluster.userPath(std::string(step) + ".err")),
                  std::string(step) + " error\n");
        struct stat st {};
        ASSERT_EQ(::stat(cluster.userPath(std::string(step) + ".out").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, cluster.uid);
        EXPECT_EQ(st.st_gid, cluster.gid);
    }
    // Two history records, both steps completed with exit code 0.
    std::vector<HistoryRecord> history = cluster.history();
    ASSERT_EQ(history.size(), 2u);
    for (const std::string& step : std::vector<std::string>{job + ".0", job + ".1"}) {
        const HistoryRecord* r = record(history, step);
        ASSERT_NE(r, nullptr) << step;
        EXPECT_EQ(r->owner, "nobody");
        EXPECT_EQ(r->state, std::string("Completed")) << road::describe(*r);
        EXPECT_EQ(r->completion_code, 0) << road::describe(*r);
    }
    // The completion mail is in the mail program's spool.
    EXPECT_TRUE(harness::eventually(
        [&] {
            for (const std::string& m : cluster.mails()) {
                if (m.find(job) != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        road::kWaitMs))
        << cluster.logs();
    // The job is gone from the job queue, and the execute directory is clean.
    EXPECT_TRUE(harness::eventually([&] { return cluster.executeLeftovers().empty(); }, road::kWaitMs))
        << testing::PrintToString(cluster.executeLeftovers());
    int number = std::atoi(job.substr(job.rfind('.') + 1).c_str());
    cluster.stop();
    EXPECT_FALSE(cluster.jobQueued(number));
}

TEST_F(Road, AStepThatCannotStartAsItsOwnerEndsWithTheReasonAndTheDaemonsGoOn) {
    // The jobs wait until every one of them is in: the execution daemon starts afterwards.
    cluster.startd.stop();
    cluster.userFile("one.cmd", "#!/bin/sh\n#KZ output = one.out\n#KZ error = one.err\n#KZ queue\necho ran\n",
                     0755);
    // A program only root may read, which the job names; its spooled copy is lost before the step starts,
    // so the starter runs the program as the job names it.
    std::string locked = cluster.dir.file("locked.sh");
    {
        std::FILE* f = std::fopen(locked.c_str(), "w");
        std::fputs("#!/bin/sh\necho ran\n", f);
        std::fclose(f);
        ::chmod(locked.c_str(), 0700);
    }
    struct Case {
        const char* name;
        std::function<void(Job&)> change;
        std::string reason;
    };
    const std::string missing_dir = cluster.user_dir + "/no-such-directory";
    const std::vector<Case> cases = {
        {"no such user",
         [](Job& job) {
             Credential* c = job.credential();
             c->userName("no-such-user-kz");
             c->uid(54321);
             c->gid(54321);
         },
         "the user no-such-user-kz is not known on this machine"},
        {"initial directory missing",
         [&](Job& job) {
             JobStep::cursor_t cursor = nullptr;
             job.getFirstStep(cursor)->stepVars()->initialDir(missing_dir.c_str());
         },
         "cannot change to the initial directory " + missing_dir + ": No such file or directory"},
        {"unreadable executable",
         [&](Job& job) {
             JobStep::cursor_t cursor = nullptr;
             job.getFirstStep(cursor)->masterTask()->taskVars()->executable(locked.c_str());
         },
         "cannot read the executable " + locked + ": Permission denied"},
    };
    std::vector<std::string> steps;
    for (const Case& c : cases) {
        std::string why;
        std::string job = cluster.submitChanged("one.cmd", c.change, why);
        ASSERT_FALSE(job.empty()) << c.name << ": " << why;
        steps.push_back(job + ".0");
    }
    int number = std::atoi(steps.back().substr(steps.back().find('.') + 1).c_str());
    char spooled[64];
    std::snprintf(spooled, sizeof spooled, "/job%06d.ickpt.0", number);
    ASSERT_EQ(::unlink((cluster.spool + spooled).c_str()), 0) << cluster.spool + spooled;
    ASSERT_TRUE(cluster.startStartd()) << cluster.logs();

    ASSERT_TRUE(cluster.waitHistory(cases.size()))
        << "where the road stops: " << cluster.roadMissing() << "\n"
        << cluster.logs();
    std::vector<HistoryRecord> history = cluster.history();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const HistoryRecord* r = record(history, steps[i]);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(r->machines.size(), 1u) << road::describe(*r);
        std::string messages;
        for (const std::string& m : r->machines[0].messages) {
            messages += m + "\n";
        }
        EXPECT_NE(messages.find(cases[i].reason), std::string::npos) << road::describe(*r);
        EXPECT_NE(r->completion_code, 0) << road::describe(*r);
        // The owner's mail says it too.
        bool mailed = harness::eventually(
            [&] {
                for (const std::string& m : cluster.mails()) {
                    if (m.find(steps[i]) != std::string::npos &&
                        m.find(cases[i].reason) != std::string::npos) {
                        return true;
                    }
                }
                return false;
            },
            road::kWaitMs);
        EXPECT_TRUE(mailed) << testing::PrintToString(cluster.mails());
    }
    EXPECT_NE(::access(cluster.userPath("one.out").c_str(), F_OK), 0) << "a program ran";
    // The daemons go on: an ordinary job still runs to its end.
    std::string why;
    ASSERT_FALSE(cluster.submit("one.cmd", why).empty()) << why;
    ASSERT_TRUE(cluster.waitHistory(cases.size() + 1)) << cluster.logs();
    EXPECT_EQ(harness::read_file(cluster.userPath("one.out")), "ran\n");
}

// The CPU time of a busy step reaches the job manager with the step's end and is in its history record.
TEST_F(Road, TheCpuTimeOfABusyStepIsInItsHistoryRecord) {
    cluster.userFile("busy.cmd",
                     "#!/bin/sh\n#KZ output = busy.out\n#KZ error = busy.err\n#KZ queue\n"
                     "i=0; while [ $i -lt 400000 ]; do i=$((i+1)); done; echo $i\n",
                     0755);
    std::string why;
    ASSERT_FALSE(cluster.submit("busy.cmd", why).empty()) << why;
    ASSERT_TRUE(cluster.waitHistory(1)) << "where the road stops: " << cluster.roadMissing() << "\n"
                                        << cluster.logs();
    std::vector<HistoryRecord> history = cluster.history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(harness::read_file(cluster.userPath("busy.out")), "400000\n");
    EXPECT_GT(history[0].job_cpu_seconds, 0.1) << road::describe(history[0]);
}

// The execution daemon dies (SIGKILL) while a step runs and is started again: it finds the step from its
// status file, its starter answers and runs on, and the step's end reaches the job manager and the history
// file as if nothing had happened.
TEST_F(Road, AStepOutlivesACrashOfTheExecutionDaemon) {
    cluster.userFile("wait.cmd",
                     "#!/bin/sh\n#KZ output = wait.out\n#KZ error = wait.err\n#KZ queue\n"
                     "echo started\n"
                     "i=0; while [ ! -e go ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n"
                     "echo finished\n",
                     0755);
    std::string why;
    std::string job = cluster.submit("wait.cmd", why);
    ASSERT_FALSE(job.empty()) << why;
    ASSERT_TRUE(harness::eventually(
        [&] { return harness::read_file(cluster.userPath("wait.out")) == "started\n"; }, road::kWaitMs))
        << "where the road stops: " << cluster.roadMissing() << "\n"
        << cluster.logs();

    cluster.startd.kill();
    cluster.startd.waitExit();
    ASSERT_TRUE(cluster.startStartd()) << cluster.logs();
    const std::string log = cluster.dir.file("log/StartdLog");
    ASSERT_TRUE(harness::eventually(
        [&] {
            return harness::read_file(log).find("JOB_RECOVERY: Step " + job + ".0: the starter ") !=
                   std::string::npos;
        },
        road::kWaitMs))
        << cluster.logs();
    EXPECT_EQ(harness::read_file(log).find("recovery mode"), std::string::npos) << "the starter was replaced";

    cluster.userFile("go", "");
    ASSERT_TRUE(cluster.waitHistory(1)) << cluster.logs();
    std::vector<HistoryRecord> history = cluster.history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].step_id, job + ".0");
    EXPECT_EQ(history[0].state, std::string("Completed")) << road::describe(history[0]);
    EXPECT_EQ(history[0].completion_code, 0) << road::describe(history[0]);
    EXPECT_EQ(harness::read_file(cluster.userPath("wait.out")), "started\nfinished\n");
    EXPECT_TRUE(harness::eventually([&] { return cluster.executeLeftovers().empty(); }, road::kWaitMs))
        << testing::PrintToString(cluster.executeLeftovers());
}

// scripts/demo of a fresh clone of this source tree prints the sample job's output and exits 0 (the
// clone builds into the build tree of this test, which is up to date).
TEST(Demo, FromAFreshClonePrintsTheSampleJobsOutput) {
    KELDA_REQUIRE_ROOT("the demo runs the daemons");
    harness::TempDir clone("road-demo", 0755);
    harness::Outcome c =
        harness::run({"/usr/bin/git", "clone", "-q", "--local", PROJECT_SOURCE_DIR, clone.file("src")});
    ASSERT_EQ(c.status, 0) << c.err;
    harness::Outcome o = harness::run(
        {clone.file("src/scripts/demo")},
        {"KELDA_BUILD_DIR=" + std::string(PROJECT_BINARY_DIR), "KELDA_DEMO_KEEP=0", "KELDA_DEMO_TIMEOUT=60"},
        -1, "/tmp", 600000);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("Hello from step hello: nobody"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("3: counted by the second step"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("(hello) of job"), std::string::npos) << o.out;
}

}  // namespace
