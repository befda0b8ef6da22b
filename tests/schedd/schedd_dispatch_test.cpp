// The start of steps in a real Kelda_schedd: start orders from the central manager (the test speaks as it),
// the start orders down the tree of test execution daemons (tests/peers/test_startd, each on a loopback
// address of its own), the reports to the negotiator stand-in, the state machine driven by the execution
// daemons' status reports, and the starter's requests.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/kzstring.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/file/JobQueue.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/stream/NetFile.h"
#include "tests/frame/frame_client.h"
#include "tests/schedd/schedd_cluster.h"
#include "tests/schedd/startd_cluster.h"

namespace {

using schedd_test::Cluster;
using schedd_test::kNoAnswer;
using schedd_test::kWaitMs;
using schedd_test::machine_name;

class ScheddDispatch : public schedd_test::StartdCluster {};

TEST_F(ScheddDispatch, OrdersForUnknownBusyOrUnreadableStepsAndUnreadableClusterLists) {
    addMachines(1);
    writeConfiguration();
    startNegotiator();
    startSchedd();
    startStartd(0, {"--report=2,4"});
    // Unknown step: -1, and the negotiator gets a removed report (8) that carries the id alone.
    EXPECT_EQ(jobStart("nosuch.1.0", {0}), -1);
    EXPECT_TRUE(harness::eventually(
        [&] { return cmCount("Step report 8 for step nosuch.1.0 dispatched at 0 from ") == 1; }, kWaitMs))
        << cmLog() << cluster.log();

    // An idle step whose body is no step: refused (-1), not answered as carried out; the step stays idle.
    std::string idle = submit(1) + ".0";
    {
        MungeCredential::setLocalHost("localhost");
        frame_test::Client c;
        ASSERT_TRUE(c.connectTcp(cluster.streamPort, KIND_CENTRAL_MANAGER));
        ASSERT_TRUE(c.begin(3, KIND_CENTRAL_MANAGER, KIND_SCHEDD));
        string id(idle.c_str());
        int not_a_step = 12345;
        int answer = kNoAnswer;
        ASSERT_TRUE(c.stream().route(id) && c.stream().route(not_a_step) && c.send() && c.reply());
        c.stream().decode();
        EXPECT_TRUE(c.stream().route(answer));
        EXPECT_EQ(answer, -1);
        c.endTransmission();
        MungeCredential::setLocalHost(nullptr);
        EXPECT_TRUE(cluster.waitForLog("JOB_START: Cannot receive step " + idle + " from CM."))
            << cluster.log();
        EXPECT_EQ(cluster.occurrences("Step " + idle + ": state change"), 0) << cluster.log();
    }

    // A step that runs (started, then reported 2 and 4 by its execution daemon): -1 and ResetCM.
    std::string step = submit(1) + ".0";
    ASSERT_EQ(jobStart(step, {0}), 1) << cluster.log();
    ASSERT_TRUE(cluster.waitForLog("->Running(new)")) << cluster.log();
    int resets = cmCount("Received transaction 22");
    EXPECT_EQ(jobStart(step, {0}), -1);
    EXPECT_TRUE(cluster.waitForLog("whose state is Running.")) << cluster.log();
    EXPECT_TRUE(
        harness::eventually([&] { return cmCount("Received transaction 22") == resets + 1; }, kWaitMs))
        << cmLog();

    // ScaleAcrossDispatch whose cluster list cannot be read: no answer at all.
    MungeCredential::setLocalHost("localhost");
    frame_test::Client c;
    ASSERT_TRUE(c.connectTcp(cluster.streamPort, KIND_CENTRAL_MANAGER));
    ASSERT_TRUE(c.begin(110, KIND_CENTRAL_MANAGER, KIND_SCHEDD));
    string id(step.c_str());
    c.stream().route(id);
    ASSERT_TRUE(c.send());
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_TRUE(cluster.waitForLog("JOB_START: Cannot receive cluster list for step " + step + " from CM."));
}

TEST_F(ScheddDispatch, IdleSerialStepStartsOnTwoMachinesAndSurvivesARestart) {
    addMachines(2);
    startSchedd();
    startStartd(0);
    startStartd(1);
    int number = 0;
    std::string job = submit(2, Step::SERIAL_JOB, &number);
    std::string step = job + ".0";
    EXPECT_EQ(jobStart(step, {0, 1}), 1) << cluster.log();
    // Each execution daemon gets the one start order, the first machine of the table at position 0.
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(
            harness::eventually([&] { return startdCount(i, "start order step=" + step) == 1; }, kWaitMs))
            << harness::read_file(startds[i]->log);
    }
    EXPECT_EQ(startdCount(0, "start order step=" + step + " steps=2 machines=2 position=0"), 1);
    EXPECT_EQ(startdCount(1, "start order step=" + step + " steps=2 machines=2 position=1"), 1);

    // The job queue holds the step Pending with both machines pending (1).
    cluster.schedd.kill();
    int state = -1;
    std::vector<std::pair<std::string, int>> machines;
    ASSERT_TRUE(storedStep(number, step, state, machines));
    EXPECT_EQ(state, Step::STATE_PENDING);
    ASSERT_EQ(machines.size(), 2u);
    EXPECT_EQ(machines[0], std::make_pair(machine_name(0), 1));
    EXPECT_EQ(machines[1], std::make_pair(machine_name(1), 1));

    // Restarted, the job manager holds the step as it was: another start order finds it Pending.
    ::truncate(cluster.logFile.c_str(), 0);
    cluster.startSchedd();
    ASSERT_TRUE(cluster.waitStarted()) << cluster.log();
    EXPECT_EQ(jobStart(step, {0, 1}), -1);
    EXPECT_TRUE(cluster.waitForLog("CM sent start order for Step " + step + " whose state is Pending."))
        << cluster.log();
    EXPECT_EQ(startdCount(0, "start order step=" + step), 1);
}

TEST_F(ScheddDispatch, DrainedJobManagerRejectsTheStartAndCountsIt) {
    addMachines(1);
    const char* limit = "MAX_JOB_REJECT = 2\nACTION_ON_MAX_REJECT = CANCEL\n";
    writeConfiguration(limit);
    startNegotiator();
    startSchedd(limit);
    startStartd(0);
    std::string step = submit(1) + ".0";
    drainSchedd();
    EXPECT_EQ(jobStart(step, {0}), -1);
    EXPECT_TRUE(cluster.waitForLog("JOB_START: Step " + step + " rejected. Schedd flushed or drained."))
        << cluster.log();
    // Idle again, and the negotiator hears of the rejection (11).
    EXPECT_TRUE(harness::eventually(
        [&] { return cmLog().find("Step report 11 for step " + step) != std::string::npos; }, kWaitMs))
        << cmLog();
    EXPECT_EQ(startdCount(0, "start order"), 0);
    // The count went up: the second rejection reaches the limit and cancels the step.
    EXPECT_EQ(jobStart(step, {0}), -1);
    EXPECT_TRUE(
        cluster.waitForLog("REJECT_STEP: Step " + step + " canceled because it has been rejected 2 times."))
        << cluster.log();
}

TEST_F(ScheddDispatch, ParallelStepGetsOneInitiateExecAndARefusalVacatesIt) {
    addMachines(2);
    startSchedd();
    // Both report 2 (starting) once the start order arrives; the first machine refuses the execution start,
    // and both report the vacate done (15) when the vacate order comes.
    startStartd(0, {"--report=2", "--answer-64=-1", "--on-order=56:15"});
    startStartd(1, {"--report=2", "--on-order=56:15"});
    std::string step = submit(1, Step::PARALLEL_JOB) + ".0";
    ASSERT_EQ(jobStart(step, {0, 1}), 1) << cluster.log();
    EXPECT_TRUE(harness::eventually(
        [&] { return startdCount(0, "transaction 64 step=" + step + " answer=-1") == 1; }, kWaitMs))
        << harness::read_file(startds[0]->log) << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("EXEC_START: Step " + step +
                                   " Startd unable to process exec start on 127.0.0.2. "
                                   "Vacating job step."))
        << cluster.log();
    // The vacate order reaches both machines down the tree.
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(harness::eventually(
            [&] { return startdCount(i, "job order step=" + step + " command=56") == 1; }, kWaitMs))
            << harness::read_file(startds[i]->log);
    }
    EXPECT_EQ(startdCount(1, "transaction 64"), 0);
    EXPECT_EQ(startdCount(0, "transaction 64"), 1);
}

TEST_F(ScheddDispatch, TreeOfSevenWithOneDownRejectsOnTheDownMachine) {
    addMachines(7);
    writeConfiguration();
    startNegotiator();
    startSchedd();
    // Machine 1 is down; its children in the tree (3 and 5 with fan-out 2) are still reached. The live ones
    // report the vacate of the rejection done.
    for (int i = 0; i < 7; ++i) {
        if (i != 1) {
            startStartd(i, {"--on-order=56:15"});
        }
    }
    std::string step = submit(1) + ".0";
    ASSERT_EQ(jobStart(step, {0, 1, 2, 3, 4, 5, 6}), 1) << cluster.log();
    for (int i = 0; i < 7; ++i) {
        if (i != 1) {
            EXPECT_TRUE(
                harness::eventually([&] { return startdCount(i, "start order step=" + step) == 1; }, kWaitMs))
                << i << harness::read_file(startds[i]->log);
        }
    }
    EXPECT_TRUE(cluster.waitForLog("is being rejected due to error(") &&
                cluster.waitForLog("on node (127.0.0.3)."))
        << cluster.log();
    EXPECT_EQ(cluster.occurrences("is being rejected due to error("), 1);
    // Rejected on that machine: vacate orders to the others; once they report, the step is idle again and the
    // negotiator hears of the rejection by 127.0.0.3.
    EXPECT_TRUE(harness::eventually(
        [&] { return cmLog().find("Step report 11 for step " + step) != std::string::npos; }, kWaitMs))
        << cmLog() << cluster.log();
    EXPECT_NE(cmLog().find("rejected by 127.0.0.3"), std::string::npos) << cmLog();
}

// One start-time request of the starter (88 or 59) on a new connection, as the given host; the answer and,
// for 88, the ids of the steps received, for 59 the bytes received.
struct StarterAnswer {
    int answer = kNoAnswer;
    std::vector<std::string> steps;
    std::string bytes;
};

StarterAnswer starter_request(int port, const std::string& host, int code, const std::string& step,
                              const std::string& dir) {
    StarterAnswer r;
    MungeCredential::setLocalHost(host.c_str());
    frame_test::Client c;
    if (!c.connectTcp(port, KIND_STARTER)) {
        MungeCredential::setLocalHost(nullptr);
        return r;
    }
    NetRecordStream& s = c.stream();
    string id(step.c_str());
    if (c.begin(code, KIND_STARTER, KIND_SCHEDD) && s.route(id) && c.send() && c.reply()) {
        s.decode();
        if (s.route(r.answer) && r.answer == 1) {
            if (code == 88) {
                Element* e = nullptr;
                if (s.skiprecord() && Element::route_decode(s, e)) {
                    Ref<Job> job(dynamic_cast<Job*>(e), "starter_request");
                    JobStep::cursor_t cursor = nullptr;
                    for (Step* st = job ? job->getFirstStep(cursor) : nullptr; st != nullptr;
                         st = job->getNextStep(cursor)) {
                        r.steps.push_back(st->id().data());
                    }
                    s.encode();
                    int ack = 1;
                    s.route(ack);
                    s.endofrecord(1);
                }
            } else {
                std::string path = dir + "/received";
                FileDesc* fd = FileDesc::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                NetFile f(path.c_str(), s, fd);
                if (s.skiprecord() && f.receive() >= 0) {
                    r.bytes = harness::read_file(path);
                }
                delete fd;
            }
        }
    }
    c.endTransmission();
    MungeCredential::setLocalHost(nullptr);
    return r;
}

TEST_F(ScheddDispatch, StarterGetsItsStepAndExecutableOnlyFromAMachineOfTheStep) {
    addMachines(2);
    startSchedd();
    startStartd(0);
    int number = 0;
    std::string job = submit(2, Step::SERIAL_JOB, &number);
    std::string step = job + ".1";
    ASSERT_EQ(jobStart(step, {0}), 1) << cluster.log();

    // Root on the step's machine: the job with the requested step alone, and the spooled executable.
    StarterAnswer a = starter_request(cluster.streamPort, machine_name(0), 88, step, cluster.dir.path());
    EXPECT_EQ(a.answer, 1);
    EXPECT_EQ(a.steps, std::vector<std::string>{step});
    StarterAnswer x = starter_request(cluster.streamPort, machine_name(0), 59, step, cluster.dir.path());
    EXPECT_EQ(x.answer, 1);
    char spooled[64];
    std::snprintf(spooled, sizeof spooled, "/job%06d.ickpt.0", number);
    EXPECT_EQ(x.bytes, harness::read_file(cluster.spool + spooled));
    EXPECT_EQ(x.bytes, "#!/bin/sh\necho hello from the spool\n");

    // Root on a machine the step does not run on: refused and logged.
    EXPECT_EQ(starter_request(cluster.streamPort, machine_name(1), 88, step, cluster.dir.path()).answer, 0);
    EXPECT_EQ(starter_request(cluster.streamPort, machine_name(1), 59, step, cluster.dir.path()).answer, 0);
    EXPECT_EQ(cluster.occurrences("requested by uid 0 (root) kind 5 on " + machine_name(1) +
                                  ", which does not run the step"),
              2)
        << cluster.log();

    // A user on the step's machine: refused as well.
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipefd[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(90);
        }
        int answers[2] = {starter_request(cluster.streamPort, machine_name(0), 88, step, "/tmp").answer,
                          starter_request(cluster.streamPort, machine_name(0), 59, step, "/tmp").answer};
        ::write(pipefd[1], answers, sizeof answers);
        ::_exit(0);
    }
    ::close(pipefd[1]);
    int answers[2] = {kNoAnswer, kNoAnswer};
    ASSERT_EQ(::read(pipefd[0], answers, sizeof answers), static_cast<ssize_t>(sizeof answers));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(answers[0], 0);
    EXPECT_EQ(answers[1], 0);
    EXPECT_EQ(cluster.occurrences("which does not run the step; the request is refused."), 4)
        << cluster.log();
}

}  // namespace

namespace {

TEST_F(ScheddDispatch, NegotiatorStartsWhatFitsAndTheRestAsStepsEnd) {
    addMachines(3);
    // Three machines of one initiator each in class small.
    std::string text = cluster.configuration("KELDA_ADMIN = root\nSCHEDD_INTERVAL = 1\nclass small {\n}\n");
    for (auto& s : startds) {
        text += "machine " + s->name + " {\n    STARTD_STREAM_PORT = " + std::to_string(s->port) +
                "\n    CLASS = small(1)\n}\n";
    }
    ASSERT_EQ(cluster.segment->write(text), "");
    negotiator.start({KELDA_NEGOTIATOR, "-f", "--machine=localhost", "--schedule-interval=200",
                      "--munge-socket=" + harness::SuiteMunged::socket(),
                      "--negotiator-port=" + std::to_string(cluster.negotiatorPort),
                      "--collector-port=" + std::to_string(cluster.collectorPort), "--log=" + cmLogFile()},
                     cluster.dir.file("cm.out"));
    ASSERT_TRUE(harness::eventually([&] { return cmLog().find("Ready:") != std::string::npos; }, kWaitMs));
    cluster.startSchedd();
    ASSERT_TRUE(cluster.waitStarted()) << cluster.log();
    for (int i = 0; i < 3; ++i) {
        startStartd(i, {"--report=2,4"});
    }
    // Five one-node steps of class small, then one of a class no machine has.
    std::vector<std::string> steps;
    for (int k = 0; k < 5; ++k) {
        steps.push_back(submit(1, Step::SERIAL_JOB, nullptr, "small") + ".0");
    }
    std::string big_step = submit(1, Step::SERIAL_JOB, nullptr, "big") + ".0";

    // Three start, one on each machine; the rest wait.
    auto started = [&] { return cmCount("answered 1."); };
    ASSERT_TRUE(harness::eventually([&] { return started() == 3; }, kWaitMs)) << cmLog() << cluster.log();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(harness::eventually([&] { return startdCount(i, "start order step=") == 1; }, kWaitMs))
            << harness::read_file(startds[i]->log);
    }
    EXPECT_TRUE(harness::eventually(
        [&] {
            return cmCount("Scheduler: step " + big_step + " stays idle: no machine has class big.") == 1;
        },
        kWaitMs))
        << cmLog();
    // Steps 1-3 started in submission order; 4 and 5 wait for initiators.
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(cmCount("Scheduler: step " + steps[k] + " started"), 1) << cmLog();
    }
    EXPECT_EQ(cmCount("Scheduler: step " + steps[3] + " started"), 0);

    // The job manager dies and comes back: the negotiator forgets its jobs at its reset and takes its job
    // list again, in which three steps hold their machines; nothing new starts.
    cluster.schedd.kill();
    cluster.startSchedd();
    ASSERT_TRUE(cluster.waitStarted()) << cluster.log();
    EXPECT_TRUE(harness::eventually([&] { return cmCount("Scheduler: 6 jobs (of 6) from") == 1; }, kWaitMs))
        << cmLog();
    EXPECT_EQ(started(), 3);

    // The step on the first machine ends: the fourth starts there.
    startds[0]->process.signal(SIGUSR1);
    ASSERT_TRUE(harness::eventually([&] { return started() == 4; }, kWaitMs)) << cmLog() << cluster.log();
    EXPECT_EQ(cmCount("Scheduler: step " + steps[3] + " started"), 1) << cmLog();
    EXPECT_TRUE(harness::eventually([&] { return startdCount(0, "start order step=") == 2; }, kWaitMs));
    // The second machine's step ends: the fifth starts; the class big step still waits.
    startds[1]->process.signal(SIGUSR1);
    ASSERT_TRUE(harness::eventually([&] { return started() == 5; }, kWaitMs)) << cmLog();
    EXPECT_EQ(cmCount("Scheduler: step " + steps[4] + " started"), 1) << cmLog();
    EXPECT_EQ(cmCount("Scheduler: step " + big_step + " started"), 0);
    EXPECT_EQ(cmCount("Step report 10 for step "), 2) << cmLog();
}

}  // namespace
