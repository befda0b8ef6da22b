// The road of a job from kzsubmit to its history record on one node, with the real daemons: the negotiator
// stand-in, Kelda_schedd, Kelda_startd and Kelda_starter running the tasks as their owner; and scripts/demo.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/model/Job.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/model/Task.h"
#include "kzrapi/net/DaemonNames.h"
#include "kzrapi/stream/RouteWord.h"
#include "peers/starter/RemoteTasks.h"
#include "tests/frame/frame_client.h"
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

// The tests that set up their one-node cluster themselves (configuration first, then the start).
class OneNode : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::SuiteMunged::start(); }
    static void TearDownTestSuite() { harness::SuiteMunged::stop(); }
    void SetUp() override { KELDA_REQUIRE_ROOT("the daemons run as root and the jobs as nobody"); }

    // The pid of the starter the execution daemon last gave a step, 0 before any.
    int latestStarter() const {
        const std::string log = harness::read_file(cluster.dir.file("log/StartdLog"));
        size_t at = log.rfind(kStarted);
        return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + std::strlen(kStarted));
    }
    // A process's state letter (/proc), '?' when it is gone.
    static char processState(pid_t pid) {
        std::string stat = harness::read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
    }

    static constexpr const char* kStarted = "Starting. Starter process id = ";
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
    // A program anyone may read but no one may run.
    std::string plain = cluster.dir.file("plain.sh");
    {
        std::FILE* f = std::fopen(plain.c_str(), "w");
        std::fputs("#!/bin/sh\necho ran\n", f);
        std::fclose(f);
        ::chmod(plain.c_str(), 0644);
    }
    struct Case {
        const char* name;
        std::function<void(Job&)> change;
        std::string reason;
        // The spooled copy of the program is lost, so that the starter runs the program the job names.
        bool drop_spooled = false;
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
         "cannot read the executable " + locked + ": Permission denied", true},
        {"executable that cannot be run",
         [&](Job& job) {
             JobStep::cursor_t cursor = nullptr;
             job.getFirstStep(cursor)->masterTask()->taskVars()->executable(plain.c_str());
         },
         "cannot run the executable " + plain + ": Permission denied", true},
    };
    std::vector<std::string> steps;
    for (const Case& c : cases) {
        std::string why;
        std::string job = cluster.submitChanged("one.cmd", c.change, why);
        ASSERT_FALSE(job.empty()) << c.name << ": " << why;
        steps.push_back(job + ".0");
        if (c.drop_spooled) {
            int number = std::atoi(job.substr(job.rfind('.') + 1).c_str());
            char spooled[64];
            std::snprintf(spooled, sizeof spooled, "/job%06d.ickpt.0", number);
            ASSERT_EQ(::unlink((cluster.spool + spooled).c_str()), 0) << cluster.spool + spooled;
        }
    }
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
        // The step never ran: it is not recorded as completed with an exit code.
        EXPECT_EQ(r->state, std::string("Removed")) << road::describe(*r);
        EXPECT_EQ(r->machines[0].state, std::string("REMOVED")) << road::describe(*r);
        EXPECT_EQ(r->completion_code, 0) << road::describe(*r);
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

// The execution daemon keeps the configured number of starters ready; a step is handed to one of them (the
// job pushed to it), the pool is filled again, and the idle ones end with the daemon.
TEST_F(OneNode, PrestartedStartersTakeTheStepsAndEndWithTheDaemon) {
    cluster.max_starters = 3;
    cluster.prestarted_starters = 2;
    std::string why;
    ASSERT_TRUE(cluster.start(why)) << why;
    std::vector<pid_t> ready;
    auto pool_is_full = [&] {
        ready = cluster.prestartedStarters();
        return ready.size() == 2 &&
               harness::read_file(cluster.dir.file("log/StartdLog")).find("Starter process is started.") !=
                   std::string::npos;
    };
    ASSERT_TRUE(harness::eventually(pool_is_full, road::kWaitMs))
        << testing::PrintToString(ready) << cluster.logs();

    cluster.userFile("one.cmd",
                     "#!/bin/sh\n#KZ output = one.out\n#KZ error = one.err\n#KZ queue\necho ran $$\n", 0755);
    ASSERT_FALSE(cluster.submit("one.cmd", why).empty()) << why;
    ASSERT_TRUE(cluster.waitHistory(1)) << cluster.logs();
    EXPECT_EQ(cluster.history()[0].state, std::string("Completed")) << road::describe(cluster.history()[0]);
    EXPECT_EQ(harness::read_file(cluster.userPath("one.out")).substr(0, 4), "ran ");

    // The step went to one of the ready starters, which got its job pushed to it.
    const pid_t step_starter = latestStarter();
    EXPECT_NE(std::find(ready.begin(), ready.end(), step_starter), ready.end())
        << step_starter << " is not one of " << testing::PrintToString(ready);

    // The pool is full again, without the starter that ran the step.
    std::vector<pid_t> refilled;
    ASSERT_TRUE(harness::eventually(
        [&] {
            refilled = cluster.prestartedStarters();
            return refilled.size() == 2 &&
                   std::find(refilled.begin(), refilled.end(), step_starter) == refilled.end();
        },
        road::kWaitMs))
        << testing::PrintToString(refilled) << cluster.logs();

    // The idle starters end with the daemon.
    cluster.stop();
    for (pid_t p : refilled) {
        EXPECT_TRUE(
            harness::eventually([&] { return processState(p) == '?' || processState(p) == 'Z'; }, 10000))
            << "starter " << p << " lives on";
    }
}

// An idle prestarted starter watches its execution daemon while it waits for a step: when the daemon is
// killed, the starter ends by itself.
TEST_F(OneNode, IdlePrestartedStartersEndWhenTheirDaemonIsKilled) {
    cluster.max_starters = 3;
    cluster.prestarted_starters = 2;
    std::string why;
    ASSERT_TRUE(cluster.start(why)) << why;
    auto count = [](const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++n;
        }
        return n;
    };
    std::vector<pid_t> ready;
    ASSERT_TRUE(harness::eventually(
        [&] {
            ready = cluster.prestartedStarters();
            return ready.size() == 2 && count(cluster.logs(), "Prestarted starter: ready for a step.") == 2;
        },
        road::kWaitMs))
        << testing::PrintToString(ready) << cluster.logs();
    cluster.startd.kill();
    for (pid_t p : ready) {
        EXPECT_TRUE(
            harness::eventually([&] { return processState(p) == '?' || processState(p) == 'Z'; }, 10000))
            << "starter " << p << " lives on";
    }
    EXPECT_EQ(count(cluster.logs(), "Prestarted starter: the execution daemon is gone; ending."), 2u)
        << cluster.logs();
}

// The negotiator stand-in started again while a step runs asks the execution daemon to verify its active
// steps (50), which the daemon does; the step runs to its end.
TEST_F(OneNode, ARestartedCentralManagerHasTheExecutionDaemonVerifyItsActiveSteps) {
    std::string why;
    cluster.extra_config = "STARTD_DEBUG = D_STEP\n";
    ASSERT_TRUE(cluster.start(why)) << why;
    cluster.userFile("v.cmd", "#!/bin/sh\n#KZ output = v.out\n#KZ queue\nsleep 3\n", 0755);
    std::string job = cluster.submit("v.cmd", why);
    ASSERT_FALSE(job.empty()) << why;
    const std::string startd_log = cluster.dir.file("log/StartdLog");
    ASSERT_TRUE(harness::eventually(
        [&] { return harness::read_file(startd_log).find("Status = RUNNING") != std::string::npos; },
        road::kWaitMs))
        << cluster.logs();
    auto count = [](const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
            ++n;
        }
        return n;
    };
    const std::string verify = "VERIFY_ACTIVE: Central manager indicates recovery action is necessary.";
    const size_t before = count(harness::read_file(startd_log), verify);
    cluster.negotiator.kill();
    ASSERT_TRUE(cluster.startNegotiator()) << cluster.logs();
    EXPECT_TRUE(harness::eventually(
        [&] {
            return count(harness::read_file(cluster.dir.file("log/NegotiatorLog")),
                         "Asking the execution daemon on " + cluster.host + " to verify its active steps.") >=
                   1;
        },
        road::kWaitMs))
        << cluster.logs();
    EXPECT_TRUE(
        harness::eventually([&] { return count(harness::read_file(startd_log), verify) > before; }, 15000))
        << harness::read_file(cluster.dir.file("log/NegotiatorLog"));
    EXPECT_TRUE(cluster.waitHistory(1)) << cluster.logs();
}

// A connection that a starter of the step opens to the execution daemon (76) is handed over to the step's
// starter, whose task manager reports the node's tasks (two of a parallel step here) and their ends on it; a
// sender that is not a starter of the step, and a step the daemon does not hold, get 1 and then -8, and the
// connection goes nowhere.
TEST_F(OneNode, AConnectionFromAStarterOfTheStepReachesItsTaskManager) {
    std::string why;
    ASSERT_TRUE(cluster.start(why)) << why;
    cluster.userFile("tm.cmd",
                     "#!/bin/sh\n#KZ output = tm.out\n#KZ error = tm.err\n#KZ tasks_per_node = 2\n#KZ queue\n"
                     "echo $$ >> tm.started; sleep 4; echo $$ >> tm.done\n",
                     0755);
    std::string job = cluster.submit("tm.cmd", why);
    ASSERT_FALSE(job.empty()) << why;
    ASSERT_TRUE(harness::eventually(
        [&] {
            return harness::read_file(cluster.dir.file("log/StartdLog")).find("Status = RUNNING") !=
                   std::string::npos;
        },
        road::kWaitMs))
        << cluster.logs();
    const std::string unix_socket = cluster.comm + "/" + StartdUnixStreamFileName;

    // Refused senders and an unknown step: 1, then -8.
    struct Case {
        const char* name;
        bool tcp;
        int kind;
        std::string step;
    };
    const Case refused[] = {
        {"a job manager", true, KIND_SCHEDD, job + ".0"},
        {"a process of this host that is not the step's starter", false, KIND_STARTER, job + ".0"},
        {"a step the daemon does not hold", true, KIND_STARTER, job + ".9"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        frame_test::Client client;
        ASSERT_TRUE(c.tcp ? client.connectTcp(cluster.startd_port, c.kind)
                          : client.connectUnix(unix_socket.c_str(), c.kind));
        string id = c.step.c_str();
        int first = 0;
        int second = 0;
        ASSERT_TRUE(client.begin(76, c.kind, KIND_STARTD) && client.stream().route(id) && client.send() &&
                    client.reply() && client.stream().route(first) && client.reply() &&
                    client.stream().route(second));
        EXPECT_EQ(first, 1);
        EXPECT_EQ(second, -8);
    }

    // The order of a first machine's starter (130) from a sender that is not a starter of the step: -8
    // alone, and no task manager.
    {
        frame_test::Client client;
        ASSERT_TRUE(client.connectTcp(cluster.startd_port, KIND_SCHEDD));
        string id = (job + ".0").c_str();
        int answer = 0;
        ASSERT_TRUE(client.begin(130, KIND_SCHEDD, KIND_STARTD) && client.stream().route(id) &&
                    client.send() && client.reply() && client.stream().route(answer));
        EXPECT_EQ(answer, -8);
    }

    // A starter of the step on one of its machines (this host): the task manager speaks on the
    // connection, its first line right behind the answer, which is read off the socket as the starters
    // read it (a record stream's buffer would swallow the line).
    frame_test::Client client;
    ASSERT_TRUE(client.connectTcp(cluster.startd_port, KIND_STARTER));
    string id = (job + ".0").c_str();
    int first = 0;
    ASSERT_TRUE(client.begin(76, KIND_STARTER, KIND_STARTD) && client.stream().route(id) && client.send() &&
                starter::read_int_record(client.stream().get_fd(), first, road::kWaitMs));
    EXPECT_EQ(first, 1);
    std::string said;
    char buf[256];
    for (ssize_t n; said.find("end\n") == std::string::npos &&
                    (n = ::read(client.stream().get_fd(), buf, sizeof buf)) > 0;) {
        said.append(buf, static_cast<size_t>(n));
    }
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = said.find('\n', at)) != std::string::npos; at = nl + 1) {
        lines.push_back(said.substr(at, nl - at));
    }
    // Both tasks of this node, and each one's end.
    ASSERT_EQ(lines.size(), 4u) << said;
    int pids[2] = {0, 0};
    ASSERT_EQ(std::sscanf(lines[0].c_str(), "tasks 2 %d %d", &pids[0], &pids[1]), 2) << said;
    EXPECT_EQ(lines[1], "exit " + std::to_string(pids[0]) + " 0");
    EXPECT_EQ(lines[2], "exit " + std::to_string(pids[1]) + " 0");
    EXPECT_EQ(lines[3], "end");
    ASSERT_TRUE(cluster.waitHistory(1)) << cluster.logs();
    std::string done = harness::read_file(cluster.userPath("tm.done"));
    for (int p : pids) {
        EXPECT_NE(done.find(std::to_string(p) + "\n"), std::string::npos) << done;
    }
}

// The MPICH master port: the master task writes its port into the file KELDA_MPICH_PORT_FILE names; the
// starter sends it to the job manager (164), which sends it down the tree (163) once every machine has
// started; the starter writes the master's host and port into the file KELDA_MPICH_MASTER_FILE names, where
// the task reads them.
TEST_F(OneNode, TheMpichMasterPortReachesTheTasksThroughTheJobManager) {
    std::string why;
    ASSERT_TRUE(cluster.start(why)) << why;
    cluster.userFile("mpich.cmd",
                     "#!/bin/sh\n#KZ output = mpich.out\n#KZ error = mpich.err\n#KZ queue\n"
                     "echo 4567 > \"$KELDA_MPICH_PORT_FILE\"\n"
                     "i=0; while [ ! -s \"$KELDA_MPICH_MASTER_FILE\" ] && [ $i -lt 300 ]; do sleep 0.1; "
                     "i=$((i+1)); done\n"
                     "echo \"master $(cat \"$KELDA_MPICH_MASTER_FILE\")\"\n",
                     0755);
    const std::string job = cluster.submitChanged(
        "mpich.cmd",
        [](Job& j) {
            JobStep::cursor_t c = nullptr;
            for (Step* s = j.getFirstStep(c); s != nullptr; s = j.getNextStep(c)) {
                s->jobType(Step::PARALLEL_JOB);
                s->stepVars()->flags(s->stepVars()->flags() | StepVars::MPICH);
            }
        },
        why);
    ASSERT_FALSE(job.empty()) << why;
    ASSERT_TRUE(cluster.waitHistory(1)) << cluster.logs();
    const std::string starter = harness::read_file(cluster.dir.file("log/StarterLog"));
    EXPECT_NE(starter.find("MPICH_READY: Sent master port 4567 of step " + job + ".0 to the job manager."),
              std::string::npos)
        << cluster.logs();
    std::string out = harness::read_file(cluster.userPath("mpich.out"));
    EXPECT_NE(out.find("master "), std::string::npos) << out << cluster.logs();
    EXPECT_NE(out.find(" 4567\n"), std::string::npos) << out;
}

// A task spawned into a running step (167, as the spawners send it; root here) runs as the step's owner
// with its output (and with the stdio flag its input) on the connection; no more spawned tasks than the step
// has tasks on the node, none for a step the daemon does not hold, and a spawned task ends with the step.
TEST_F(OneNode, SpawnedTasksRunAsTheOwnerOnTheConnectionUpToTheNodesTaskCount) {
    std::string why;
    ASSERT_TRUE(cluster.start(why)) << why;
    cluster.userFile(
        "spawn.cmd",
        "#!/bin/sh\n#KZ output = spawn.out\n#KZ error = spawn.err\n#KZ tasks_per_node = 2\n#KZ queue\n"
        "echo started >> spawn.log\nwhile [ ! -e spawn.done ]; do sleep 0.2; done\n",
        0755);
    std::string job = cluster.submit("spawn.cmd", why);
    ASSERT_FALSE(job.empty()) << why;
    ASSERT_TRUE(harness::eventually(
        [&] { return harness::read_file(cluster.userPath("spawn.log")) == "started\nstarted\n"; },
        road::kWaitMs))
        << cluster.logs();
    // Asks for a spawn: the two answers (the second only after a first 1) and, once the task started, the
    // client whose connection carries it.
    auto spawn = [&](const std::string& step, const char* command, int stdio, int& first, int& second,
                     frame_test::Client& client) {
        string id = step.c_str();
        string text = command;
        int ready = 1;
        first = second = 99;
        if (!(client.connectTcp(cluster.startd_port, KIND_STARTER) &&
              client.begin(167, KIND_STARTER, KIND_STARTD) && client.stream().route(id) && client.send() &&
              client.reply() && client.stream().route(first))) {
            return false;
        }
        if (first != 1) {
            return true;
        }
        client.stream().encode();
        if (!(client.stream().route(text) && client.stream().route(stdio) && client.stream().endofrecord(1) &&
              client.reply() && client.stream().route(second))) {
            return false;
        }
        client.stream().encode();
        return second != 0 || (client.stream().route(ready) && client.stream().endofrecord(1));
    };
    auto read_all = [](int fd) {
        std::string said;
        char buf[256];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
            said.append(buf, static_cast<size_t>(n));
        }
        return said;
    };
    struct Case {
        const char* name;
        std::string step;
        const char* command;
        int stdio;
        std::string input;
        int first, second;
        std::string output;
    };
    const Case cases[] = {
        {"a spawned task with its input on the connection", job + ".0", "/bin/sh -c \"id -un; cat\"", 1,
         "through\n", 1, 0, "nobody\nthrough\n"},
        {"a step the daemon does not hold", job + ".9", "/bin/true", 0, "", -8, 99, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        frame_test::Client client;
        int first = 0, second = 0;
        ASSERT_TRUE(spawn(c.step, c.command, c.stdio, first, second, client));
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(second, c.second);
        if (second == 0) {
            const int fd = client.stream().get_fd();
            if (!c.input.empty()) {
                ASSERT_EQ(::write(fd, c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
                ::shutdown(fd, SHUT_WR);
            }
            EXPECT_EQ(read_all(fd), c.output);
        }
    }
    // The second and last spawned task of the node lives until the step ends; a third is refused.
    frame_test::Client last;
    int first = 0, second = 0;
    ASSERT_TRUE(spawn(job + ".0", "/bin/sleep 300", 0, first, second, last));
    ASSERT_EQ(second, 0);
    {
        frame_test::Client refused;
        ASSERT_TRUE(spawn(job + ".0", "/bin/true", 0, first, second, refused));
        EXPECT_EQ(first, 1);
        EXPECT_EQ(second, -7);
    }
    cluster.userFile("spawn.done", "");
    EXPECT_EQ(read_all(last.stream().get_fd()), "");
    ASSERT_TRUE(cluster.waitHistory(1)) << cluster.logs();
    EXPECT_EQ(cluster.history()[0].state, "Completed");
}

// The execution daemon's orders to a running step's starter: a signal (219) and a soft limit (78) reach
// the tasks, a hard limit ends them with the reason, a preempt
// (95) stops them and an unpreempt (96) continues them, and a complete (89) ends them with the step
// completed. The orders are sent as the daemon sends them: root on this host, on the starter's socket.
TEST_F(OneNode, StarterOrdersSignalsLimitsPreemptionAndCompletionReachTheTasks) {
    std::string why;
    ASSERT_TRUE(cluster.start(why)) << why;
    cluster.userFile("orders.cmd",
                     "#!/bin/sh\n#KZ output = orders.out\n#KZ error = orders.err\n#KZ queue\n"
                     "trap 'echo usr2' USR2\ntrap 'echo xcpu' XCPU\necho pid $$\nwhile :; do sleep 1; done\n",
                     0755);
    ASSERT_FALSE(cluster.submit("orders.cmd", why).empty()) << why;
    auto output = [&] { return harness::read_file(cluster.userPath("orders.out")); };
    ASSERT_TRUE(harness::eventually([&] { return output().find("pid ") == 0; }, road::kWaitMs))
        << cluster.logs();
    const pid_t task = static_cast<pid_t>(std::atoi(output().c_str() + 4));
    // The socket of the latest step's starter.
    auto starter_socket = [&] {
        return cluster.comm + "/." + std::to_string(latestStarter()) + "_startd_sun";
    };
    ASSERT_NE(latestStarter(), 0) << cluster.logs();
    std::string socket = starter_socket();
    auto order = [&](int code, const std::function<bool(NetRecordStream&)>& body) {
        frame_test::Client c;
        return c.connectUnix(socket.c_str(), KIND_STARTD) && c.begin(code, KIND_STARTD, KIND_STARTER) &&
               body(c.stream()) && c.send();
    };
    auto limit = [&](int type) {
        return order(78, [type](NetRecordStream& s) {
            int t = type, resource = 17;
            long long hard = 9, soft = 5;
            return s.route(t) && s.route(resource) && s.route(hard) && s.route(soft);
        });
    };
    auto state = [task] { return processState(task); };

    ASSERT_TRUE(order(219, [](NetRecordStream& s) {
        int signal = SIGUSR2, code = 219, mode = 2, one = 1;
        string text = "1";
        return s.route(signal) && s.route(text) && s.route(code) && s.route(mode) && s.route(one);
    }));
    EXPECT_TRUE(
        harness::eventually([&] { return output().find("usr2\n") != std::string::npos; }, road::kWaitMs))
        << output();
    // A soft limit (here the job CPU one) warns the tasks.
    ASSERT_TRUE(limit(1));
    EXPECT_TRUE(
        harness::eventually([&] { return output().find("xcpu\n") != std::string::npos; }, road::kWaitMs))
        << output();
    ASSERT_TRUE(order(95, [](NetRecordStream& s) {
        int release = 0;
        return s.route(release);
    }));
    EXPECT_TRUE(harness::eventually([&] { return state() == 'T'; }, road::kWaitMs)) << state();
    ASSERT_TRUE(order(96, [](NetRecordStream&) { return true; }));
    EXPECT_TRUE(harness::eventually([&] { return state() != 'T'; }, road::kWaitMs)) << state();
    ASSERT_TRUE(order(89, [](NetRecordStream&) { return true; }));
    ASSERT_TRUE(cluster.waitHistory(1)) << cluster.logs();
    EXPECT_EQ(cluster.history()[0].state, std::string("Completed")) << road::describe(cluster.history()[0]);

    // A hard limit ends the tasks: the step is removed, and its record says why.
    ASSERT_TRUE(::unlink(cluster.userPath("orders.out").c_str()) == 0);
    ASSERT_FALSE(cluster.submit("orders.cmd", why).empty()) << why;
    ASSERT_TRUE(harness::eventually([&] { return output().find("pid ") == 0; }, road::kWaitMs))
        << cluster.logs();
    socket = starter_socket();
    ASSERT_TRUE(limit(0));
    ASSERT_TRUE(cluster.waitHistory(2)) << cluster.logs();
    const HistoryRecord removed = cluster.history()[1];
    EXPECT_EQ(removed.state, std::string("Removed")) << road::describe(removed);
    ASSERT_EQ(removed.machines.size(), 1u) << road::describe(removed);
    std::string messages;
    for (const std::string& m : removed.machines[0].messages) {
        messages += m + "\n";
    }
    EXPECT_NE(messages.find("The step reached its hard CPU limit of 9 seconds."), std::string::npos)
        << road::describe(removed);
}

// The job manager's orders for a running step, as it sends them to the execution daemon: a preempt (95)
// stops the step's tasks (state T) and a resume (96) continues them, and so do the local master's suspend
// (48) and resume (46) of the daemon; a kill (53) is answered 1 (the step is known here) and ends the step
// as removed with its whole process tree (the task, its child and the background grandchild); a complete (89)
// is answered 1 and ends the step as completed; a vacate (56) is answered 1 and ends the step's tasks. An
// order from a sender that is not a daemon (a root command) is answered as one for an unknown step (0) and
// changes nothing; a kill for a step the daemon knows nothing of is answered 0.
TEST_F(OneNode, TheJobManagersOrdersPreemptResumeKillCompleteAndVacateARunningStep) {
    std::string why;
    ASSERT_TRUE(cluster.start(why)) << why;
    cluster.userFile("tree.cmd",
                     "#!/bin/sh\n#KZ output = tree.out\n#KZ error = tree.err\n#KZ queue\n"
                     "sleep 300 &\necho child $!\n(sleep 300 & echo grandchild $!; wait) &\nsleep 1\n"
                     "echo pid $$\nwhile :; do sleep 1; done\n",
                     0755);
    auto output = [&] { return harness::read_file(cluster.userPath("tree.out")); };
    // The tree of the latest job: the task, its child and its grandchild.
    auto tree = [&](std::vector<pid_t>& pids) {
        if (!harness::eventually([&] { return output().find("pid ") != std::string::npos; }, road::kWaitMs)) {
            return false;
        }
        std::string text = output();
        pids.clear();
        for (const char* label : {"pid ", "child ", "grandchild "}) {
            size_t at = text.find(std::string("\n") + label);
            at = at == std::string::npos ? text.find(label) : at + 1;
            pids.push_back(static_cast<pid_t>(std::atoi(text.c_str() + at + std::strlen(label))));
        }
        return pids[0] > 0 && pids[1] > 0 && pids[2] > 0;
    };
    // One order for the step, as a daemon of kind `kind`: the answer, or 100 when the order has none,
    // -100 when none came.
    auto order = [&](int code, const std::string& step, int kind) {
        frame_test::Client c;
        string id = step.c_str();
        int answer = -100;
        if (!c.connectTcp(cluster.startd_port, kind) || !c.begin(code, kind, KIND_STARTD) ||
            !c.stream().route(id) || !c.send()) {
            return -100;
        }
        if (code == 95 || code == 96) {
            c.endTransmission();
            return 100;
        }
        return c.reply() && c.stream().route(answer) ? answer : -100;
    };
    auto all = [](const std::vector<pid_t>& pids, const std::function<bool(char)>& is) {
        for (pid_t p : pids) {
            if (!is(processState(p))) {
                return false;
            }
        }
        return true;
    };
    auto stopped = [](char c) { return c == 'T' || c == 't'; };
    auto gone = [](char c) { return c == '?' || c == 'Z'; };

    std::string job = cluster.submit("tree.cmd", why);
    ASSERT_FALSE(job.empty()) << why;
    const std::string step = job + ".0";
    std::vector<pid_t> pids;
    ASSERT_TRUE(tree(pids)) << output() << cluster.logs();

    // A sender that is not a daemon is refused: the tasks run on.
    EXPECT_EQ(order(53, step, KIND_COMMAND), 0);
    EXPECT_EQ(order(95, step, KIND_COMMAND), 100);
    ::sleep(1);
    EXPECT_TRUE(all(pids, [&](char c) { return !stopped(c) && !gone(c); })) << cluster.logs();
    // A step the daemon knows nothing of.
    EXPECT_EQ(order(53, job + ".7", KIND_SCHEDD), 0);

    EXPECT_EQ(order(95, step, KIND_SCHEDD), 100);
    EXPECT_TRUE(harness::eventually([&] { return all(pids, stopped); }, road::kWaitMs)) << cluster.logs();
    EXPECT_EQ(order(96, step, KIND_SCHEDD), 100);
    EXPECT_TRUE(harness::eventually(
        [&] { return all(pids, [&](char c) { return !stopped(c) && !gone(c); }); }, road::kWaitMs))
        << cluster.logs();
    // The local master's suspend of the daemon stops the tasks too (SIGUSR1 to the starter); its resume
    // continues them.
    auto control = [&](int code) {
        frame_test::Client c;
        bool sent = c.connectTcp(cluster.startd_port, KIND_MASTER) &&
                    c.begin(code, KIND_MASTER, KIND_STARTD) && c.send();
        c.endTransmission();
        return sent;
    };
    ASSERT_TRUE(control(48));
    EXPECT_TRUE(harness::eventually([&] { return all(pids, stopped); }, road::kWaitMs)) << cluster.logs();
    ASSERT_TRUE(control(46));
    EXPECT_TRUE(harness::eventually(
        [&] { return all(pids, [&](char c) { return !stopped(c) && !gone(c); }); }, road::kWaitMs))
        << cluster.logs();
    EXPECT_EQ(order(53, step, KIND_SCHEDD), 1);
    ASSERT_TRUE(cluster.waitHistory(1)) << cluster.logs();
    EXPECT_EQ(cluster.history()[0].state, std::string("Removed")) << road::describe(cluster.history()[0]);
    EXPECT_TRUE(harness::eventually([&] { return all(pids, gone); }, road::kWaitMs)) << cluster.logs();

    // A complete (89) is answered 1 and ends the next job's step as completed.
    ASSERT_EQ(::unlink(cluster.userPath("tree.out").c_str()), 0);
    job = cluster.submit("tree.cmd", why);
    ASSERT_FALSE(job.empty()) << why;
    ASSERT_TRUE(tree(pids)) << output() << cluster.logs();
    EXPECT_EQ(order(89, job + ".0", KIND_SCHEDD), 1);
    ASSERT_TRUE(cluster.waitHistory(2)) << cluster.logs();
    EXPECT_EQ(cluster.history()[1].state, std::string("Completed")) << road::describe(cluster.history()[1]);

    // A vacate ends the tasks of the next job's step.
    ASSERT_EQ(::unlink(cluster.userPath("tree.out").c_str()), 0);
    job = cluster.submit("tree.cmd", why);
    ASSERT_FALSE(job.empty()) << why;
    ASSERT_TRUE(tree(pids)) << output() << cluster.logs();
    EXPECT_EQ(order(56, job + ".0", KIND_SCHEDD), 1);
    EXPECT_TRUE(harness::eventually([&] { return gone(processState(pids[0])); }, road::kWaitMs))
        << cluster.logs();
    EXPECT_NE(harness::read_file(cluster.dir.file("log/StartdLog"))
                  .find("Called vacate_order() for step " + job + ".0"),
              std::string::npos);
}

// The limits of a step on its tasks: the class's process limits (file size, open files) hold in the task,
// and the soft wall-clock limit warns the tasks with SIGXCPU before the hard one, so they may end on their
// own.
TEST_F(OneNode, ClassLimitsHoldAndTheSoftWallClockLimitWarnsTheTasks) {
    cluster.extra_config = "class No_Class {\n  FILE_LIMIT = 1kb,1kb\n  NOFILE_LIMIT = 40,40\n}\n";
    std::string why;
    ASSERT_TRUE(cluster.start(why)) << why;
    cluster.userFile("limits.cmd",
                     "#!/bin/sh\n#KZ output = limits.out\n#KZ error = limits.err\n"
                     "#KZ wall_clock_limit = 60,2\n#KZ queue\n"
                     "trap 'echo warned; exit 0' XCPU\n"
                     "echo open files $(ulimit -n)\n"
                     "head -c 5000 /dev/zero > big 2>/dev/null; echo written $(wc -c < big)\n"
                     "while :; do sleep 1; done\n",
                     0755);
    ASSERT_FALSE(cluster.submit("limits.cmd", why).empty()) << why;
    ASSERT_TRUE(cluster.waitHistory(1)) << cluster.logs();
    EXPECT_EQ(harness::read_file(cluster.userPath("limits.out")), "open files 40\nwritten 1024\nwarned\n")
        << harness::read_file(cluster.userPath("limits.err"));
    const HistoryRecord r = cluster.history()[0];
    EXPECT_EQ(r.state, std::string("Completed")) << road::describe(r);
    EXPECT_EQ(r.completion_code, 0) << road::describe(r);
}

// The wall-clock limits are timed by the execution daemon: the soft one expires and is reported to the
// central manager, whose step limit order warns the tasks; the job manager lengthens the hard one (35) before
// it expires, so the tasks are killed only at the new limit, with it as the reason.
TEST_F(OneNode, WallClockLimitsGoThroughTheCentralManagerAndAnExtensionPostponesTheHardOne) {
    std::string why;
    ASSERT_TRUE(cluster.start(why)) << why;
    cluster.userFile("wall.cmd",
                     "#!/bin/sh\n#KZ output = wall.out\n#KZ error = wall.err\n#KZ wall_clock_limit = 4,2\n"
                     "#KZ queue\ntrap 'echo warned' XCPU\necho started\nwhile :; do sleep 1; done\n",
                     0755);
    const auto submitted_at = std::chrono::steady_clock::now();
    std::string job = cluster.submit("wall.cmd", why);
    ASSERT_FALSE(job.empty()) << why;
    ASSERT_TRUE(harness::eventually(
        [&] { return harness::read_file(cluster.userPath("wall.out")).find("started") == 0; }, road::kWaitMs))
        << cluster.logs();
    // The job manager's order: 6 more seconds for the hard limit only.
    frame_test::Client schedd;
    ASSERT_TRUE(schedd.connectTcp(cluster.startd_port, KIND_SCHEDD));
    string id = (job + ".0").c_str();
    long long seconds = 6;
    int hard = 1, soft = 0;
    ASSERT_TRUE(schedd.begin(35, KIND_SCHEDD, KIND_STARTD) && schedd.stream().route(id) &&
                schedd.stream().route(seconds) && schedd.stream().route(hard) &&
                schedd.stream().route(soft) && schedd.send());
    ASSERT_TRUE(cluster.waitHistory(1)) << cluster.logs();
    const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - submitted_at).count();

    EXPECT_EQ(harness::read_file(cluster.userPath("wall.out")), "started\nwarned\n");
    const HistoryRecord r = cluster.history()[0];
    EXPECT_EQ(r.state, "Removed") << road::describe(r);
    EXPECT_NE(road::describe(r).find("hard wall-clock limit of 10 seconds"), std::string::npos)
        << road::describe(r);
    EXPECT_GE(ran, 9.0) << "the hard limit was not lengthened";
    const std::string startd = harness::read_file(cluster.dir.file("log/StartdLog"));
    const std::string negotiator = harness::read_file(cluster.dir.file("log/NegotiatorLog"));
    for (const std::string& said : std::vector<std::string>{
             "_hard_wall_clock_timer prolonged by 6 sec.",
             "WALL_CLOCK_LIMIT_SOFT exceeded for step " + job + ".0",
             "WALL_CLOCK_LIMIT_HARD exceeded for step " + job + ".0",
             "StepLimit: received StepLimit transaction of type \"Hard Wall Clock\" from cm for step " + job +
                 ".0"}) {
        EXPECT_NE(startd.find(said), std::string::npos) << said;
    }
    for (int kind : {3, 2}) {
        EXPECT_NE(negotiator.find("Step limit " + std::to_string(kind) + " for step " + job + ".0 from"),
                  std::string::npos)
            << negotiator;
    }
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

// The directory under /run that a demo's output says it wrote its cluster into (empty when it says none).
std::string demo_directory(const std::string& out) {
    const std::string marker = " into /run/";
    size_t at = out.find(marker);
    if (at == std::string::npos) {
        return std::string();
    }
    size_t end = out.find('\n', at);
    return out.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6);
}

// scripts/demo of a fresh clone of this source tree prints the sample job's output and exits 0 (the
// clone builds into the build tree of this test, which is up to date); a demo whose job does not end in
// time fails. Either way it leaves no directory under /run.
TEST(Demo, FromAFreshClonePrintsTheSampleJobsOutputAndLeavesNothing) {
    KELDA_REQUIRE_ROOT("the demo runs the daemons");
    harness::TempDir clone("road-demo", 0755);
    harness::Outcome c =
        harness::run({"/usr/bin/git", "clone", "-q", "--local", PROJECT_SOURCE_DIR, clone.file("src")});
    ASSERT_EQ(c.status, 0) << c.err;
    const std::string build = "KELDA_BUILD_DIR=" + std::string(PROJECT_BINARY_DIR);
    harness::Outcome o =
        harness::run({clone.file("src/scripts/demo")}, {build, "KELDA_DEMO_TIMEOUT=60"}, -1, "/tmp", 600000);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("Hello from step hello: nobody"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("3: counted by the second step"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("(hello) of job"), std::string::npos) << o.out;
    ASSERT_NE(demo_directory(o.out), "") << o.out;
    EXPECT_NE(::access(demo_directory(o.out).c_str(), F_OK), 0) << o.out;

    harness::Outcome late =
        harness::run({clone.file("src/scripts/demo")}, {build, "KELDA_DEMO_TIMEOUT=0"}, -1, "/tmp", 600000);
    EXPECT_EQ(late.status, 1) << late.out << late.err;
    EXPECT_NE(late.out.find("the job did not end within 0 s."), std::string::npos) << late.out;
    ASSERT_NE(demo_directory(late.out), "") << late.out;
    EXPECT_NE(::access(demo_directory(late.out).c_str(), F_OK), 0) << late.out;
}

}  // namespace
