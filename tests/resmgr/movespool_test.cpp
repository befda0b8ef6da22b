// kzrmovespool against a private cluster of real processes: the resource manager, the job manager that
// takes the jobs, the negotiator stand-in; the lost job manager ("nodeA") is a spool directory whose job
// queue file the test writes with the framework's own job queue, as that job manager left it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include <gtest/gtest.h>

#include "kzrapi/api/JobOrders.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/file/JobQueue.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/model/RmEvent.h"
#include "kzrapi/model/RmStartJobStepParms.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/net/TransAction.h"
#include "tests/resmgr/resmgr_cluster.h"

namespace resmgr_test {
namespace {

constexpr int kNobody = 65534;

class MoveSpool : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::SuiteMunged::start(); }
    static void TearDownTestSuite() { harness::SuiteMunged::stop(); }
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the spool move's tests need root (daemons run as root)";
        }
        oldSpool = cluster.dir.file("nodeA-spool");
        ::mkdir(oldSpool.c_str(), 0755);
        ASSERT_EQ(cluster.writeConfiguration(), "");
        cluster.startResmgr();
        ASSERT_TRUE(cluster.waitResmgr()) << cluster.log();
        cluster.startNegotiator();
        cluster.startSchedd();
        ASSERT_TRUE(cluster.waitForScheddLog("Receive SchedulerRegistrationInbound.")) << cluster.scheddLog();
    }
    // nodeA's job queue with jobs 1..n of nobody, each with one executable (and a job command file),
    // the second one held.
    void writeOldSpool(int n, const std::string& owner = "nobody", int uid = kNobody,
                       const std::string& scheduler = "") {
        JobQueue q((oldSpool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660, [](const char*) {},
                   JobQueue::JOB_QUEUE);
        for (int i = 1; i <= n; ++i) {
            Ref<Job> job(make_job("nodeA", i, 1, owner, uid), "test");
            job->executableCount(1);
            if (!scheduler.empty()) {
                job->schedulerId(scheduler.c_str());
            }
            if (i == 2) {
                JobStep::cursor_t c = nullptr;
                job->getFirstStep(c)->restoreState(Step::STATE_HOLD, Step::STATE_IDLE, 1700000000);
            }
            ASSERT_EQ(q.store(*job, 1), 0);
            char name[64];
            std::snprintf(name, sizeof name, "/job%06d.ickpt.0", i);
            std::ofstream(oldSpool + name) << "#!/bin/sh\necho job " << i << "\n";
            std::snprintf(name, sizeof name, "/job%06d.jcf", i);
            std::ofstream(oldSpool + name) << "#KZ queue\n";
        }
    }
    // The job ids nodeA's job queue still holds.
    std::vector<std::string> oldJobs() {
        JobQueue q((oldSpool + "/job_queue").c_str(), O_RDWR, 0660, [](const char*) {}, JobQueue::JOB_QUEUE);
        std::vector<std::string> ids;
        for (Job* j : q.scan()) {
            Ref<Job> held(j, "test");
            ids.push_back(j->id().data());
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    harness::Outcome move(const std::vector<std::string>& words, int uid = -1) {
        return cluster.command(KZRMOVESPOOL, words, uid);
    }

    Cluster cluster;
    std::string oldSpool;
};

TEST_F(MoveSpool, NothingMovesUnlessAnAdministratorCanFenceTheLostJobManager) {
    writeOldSpool(2);
    // nodeA's job manager is up at the resource manager.
    ASSERT_GT(schedd_reset(cluster.port, "nodeA"), 0);
    struct Case {
        const char* what;
        int uid;
        std::vector<std::string> words;
        const char* says;
    };
    for (const Case& c : std::vector<Case>{
             {"the old job manager up",
              -1,
              {"-h", cluster.host, "-d", oldSpool},
              "holds the Kelda_schedd as up"},
             // (root's spool is not even readable to a plain user)
             {"a plain user", kNobody, {"-h", cluster.host, "-d", oldSpool}, "cannot be opened"},
             {"-d without -h",
              -1,
              {"-d", oldSpool},
              "Usage: kzrmovespool { -? | -H | -v | [ -d directory ] -h hostname }"},
         }) {
        harness::Outcome o = move(c.words, c.uid);
        EXPECT_EQ(o.status, 1) << c.what << o.out << o.err;
        EXPECT_NE((o.out + o.err).find(c.says), std::string::npos) << c.what << o.out << o.err;
        if (c.uid < 0 && c.words.size() == 4) {
            EXPECT_NE(o.err.find("8393-730 The Kelda_schedd on host nodeA is not fenced."), std::string::npos)
                << c.what << o.err;
        }
        EXPECT_EQ(oldJobs(), (std::vector<std::string>{"nodeA.1", "nodeA.2"})) << c.what;
    }
    EXPECT_EQ(cluster.occurrences("Processing job"), 0);
    EXPECT_EQ(harness::count_of(cluster.scheddLog(), "Processing job"), 0);
}

TEST_F(MoveSpool, TheJobsOfAFencedJobManagerMoveOnceAndLeaveItsSpool) {
    writeOldSpool(2);
    // nodeA's job manager came up once and was lost.
    ASSERT_GT(schedd_reset(cluster.port, "nodeA"), 0);
    ASSERT_TRUE(send_notice(cluster.port, KIND_SCHEDD, "nodeA", 24));
    // Down: marked down, or, when the notice came in while the reset's answer was being written, never
    // marked up.
    ASSERT_TRUE(harness::eventually(
        [&] {
            const std::string log = cluster.log();
            return log.find("Schedd on machine nodeA is down") != std::string::npos ||
                   log.find("ScheddReset of nodeA: the job manager ended while") != std::string::npos;
        },
        kWaitMs))
        << cluster.log();
    harness::Outcome o = move({"-h", cluster.host, "-d", oldSpool});
    EXPECT_EQ(o.status, 0) << o.out << o.err << cluster.scheddLog();
    EXPECT_NE(
        o.out.find("The job spool records in " + oldSpool + " are being moved to " + cluster.host + "."),
        std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("The records for job nodeA.1 were successfully transferred."), std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("The records for job nodeA.2 were successfully transferred."), std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("The transfer is complete."), std::string::npos) << o.out;
    EXPECT_TRUE(cluster.waitForLog("The Kelda_schedd on nodeA is fenced by root")) << cluster.log();
    // The central manager learned the fence: it takes nothing from nodeA's job manager any more.
    auto cmLog = [&] { return harness::read_file(cluster.dir.file("cm.log")); };
    EXPECT_TRUE(harness::eventually(
        [&] { return cmLog().find("The job manager on nodeA is fenced.") != std::string::npos; }, kWaitMs))
        << cmLog();
    EXPECT_TRUE(send_notice(cluster.negotiatorPort, KIND_SCHEDD, "nodeA", 22));
    EXPECT_TRUE(harness::eventually(
        [&] {
            return cmLog().find(
                       "Transaction 22 (ResetCM) from nodeA discarded: the job manager there is fenced.") !=
                   std::string::npos;
        },
        kWaitMs))
        << cmLog();
    // The old spool no longer holds them, nor their files.
    EXPECT_TRUE(oldJobs().empty());
    EXPECT_NE(::access((oldSpool + "/job000001.ickpt.0").c_str(), F_OK), 0);
    EXPECT_NE(::access((oldSpool + "/job000002.jcf").c_str(), F_OK), 0);
    // The job manager here holds them under their ids, the held one still held; the central manager has
    // them from it, and the resource manager's mirror names this job manager.
    harness::Outcome q = cluster.kzrq({"-l", "nodeA.1", "nodeA.2"});
    EXPECT_NE(q.out.find("Job Step Id: nodeA.1.0@" + cluster.host), std::string::npos) << q.out << q.err;
    EXPECT_NE(q.out.find("Status: Hold"), std::string::npos) << q.out;
    EXPECT_TRUE(harness::eventually(
        [&] {
            return harness::read_file(cluster.dir.file("cm.log"))
                       .find("Received job nodeA.2 with 1 steps from") != std::string::npos;
        },
        kWaitMs))
        << harness::read_file(cluster.dir.file("cm.log"));
    // A second run, in the old spool without -d, finds nothing left to move; the jobs here are not touched.
    harness::Outcome again =
        harness::run({"/bin/sh", "-c",
                      "cd '" + oldSpool + "' && exec '" + std::string(KZRMOVESPOOL) + "' -h " + cluster.host},
                     {"KELDA_CONFIG=" + cluster.segment->masterFile(),
                      "KELDA_MUNGE_SOCKET=" + harness::SuiteMunged::socket()});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(
        again.out.find("The job spool records in " + oldSpool + " are being moved to " + cluster.host + "."),
        std::string::npos)
        << again.out;
    EXPECT_NE(again.out.find("The transfer is complete."), std::string::npos) << again.out;
    EXPECT_EQ(harness::count_of(cluster.scheddLog(), "Processing job"), 2);
    // The same job once more (a duplicate) is refused and stays in the old spool.
    writeOldSpool(1);
    harness::Outcome dup = move({"-h", cluster.host, "-d", oldSpool});
    EXPECT_EQ(dup.status, 1) << dup.out << dup.err;
    EXPECT_NE(dup.err.find("8393-731 The Kelda_schedd on host " + cluster.host +
                           " is already managing a job that has the same job identifier as job nodeA.1."),
              std::string::npos)
        << dup.err;
    EXPECT_NE(dup.out.find("The records for job nodeA.1 were not transferred."), std::string::npos)
        << dup.out;
    EXPECT_EQ(oldJobs(), (std::vector<std::string>{"nodeA.1"}));
}

TEST_F(MoveSpool, ADrainedJobManagerTakesNoJobAndTheOldSpoolKeepsThem) {
    writeOldSpool(2);
    frame_test::Client master;
    ASSERT_TRUE(master.connectTcp(cluster.scheddPort, KIND_MASTER));
    ASSERT_TRUE(master.begin(45, KIND_MASTER, KIND_SCHEDD));
    ASSERT_TRUE(master.send());
    ASSERT_TRUE(cluster.waitForScheddLog("DRAIN_COMMAND: Schedd is draining.")) << cluster.scheddLog();
    master.endTransmission();
    harness::Outcome o = move({"-h", cluster.host, "-d", oldSpool});
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    for (const char* id : {"nodeA.1", "nodeA.2"}) {
        EXPECT_NE(o.out.find(std::string("The records for job ") + id + " were not transferred."),
                  std::string::npos)
            << o.out;
    }
    EXPECT_EQ(harness::count_of(
                  o.err, "8393-726 The Kelda_schedd on host " + cluster.host + " is in the drained state."),
              2)
        << o.err;
    EXPECT_EQ(o.out.find("The transfer is complete."), std::string::npos) << o.out;
    EXPECT_EQ(oldJobs(), (std::vector<std::string>{"nodeA.1", "nodeA.2"}));
    EXPECT_EQ(::access((oldSpool + "/job000001.ickpt.0").c_str(), F_OK), 0);
}

// The job manager takes a moved job only from an administrator's command, and only a job of a user of this
// host other than root.
TEST_F(MoveSpool, TheJobManagerTakesAMovedJobOnlyFromAnAdministratorAndNeverOneOfRoot) {
    int ack = as_user(kNobody, [&] {
        frame_test::Client c;
        if (!c.connectTcp(cluster.scheddPort, KIND_COMMAND) || !c.begin(156, KIND_COMMAND, KIND_SCHEDD)) {
            return -99;
        }
        int last = 1, port = 1234;
        string old("nodeA");
        int answer = -99;
        if (c.stream().route(last) && c.stream().route(port) && c.stream().route(old) && c.send() &&
            c.reply()) {
            c.stream().decode();
            c.stream().route(answer);
        }
        return answer;
    });
    EXPECT_EQ(ack, -1);
    EXPECT_TRUE(
        cluster.waitForScheddLog("on " + cluster.host + " is not a Keldane administrator; no job is taken."))
        << cluster.scheddLog();
    writeOldSpool(1, "root", 0);
    harness::Outcome o = move({"-h", cluster.host, "-d", oldSpool});
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_NE(o.err.find("The owner \"root\" of job nodeA.1 is not a user of host " + cluster.host +
                         " other than root; the job is not taken."),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.out.find("The records for job nodeA.1 were not transferred."), std::string::npos) << o.out;
    EXPECT_EQ(oldJobs(), (std::vector<std::string>{"nodeA.1"}));
}

// A job of an external scheduler is announced to the resource manager alone: it finds the job in its
// mirror, and the mirror follows the job to its new job manager; the central manager hears nothing of it.
TEST_F(MoveSpool, AnExternalSchedulersJobIsFoundInTheMirrorWhichFollowsItToTheNewJobManager) {
    writeOldSpool(1, "nobody", kNobody, "extsched");
    Ref<AddJobRmEvent> add(new AddJobRmEvent(), "test");
    Ref<Job> job(make_job("nodeA", 1, 1, "nobody", kNobody), "test");
    job->schedulerId("extsched");
    add->job(job.get());
    ASSERT_EQ(send_event(cluster.port, "nodeA", *add), 0);
    ASSERT_TRUE(cluster.waitForLog("Job nodeA.1 added to jobpath")) << cluster.log();
    harness::Outcome o = move({"-h", cluster.host, "-d", oldSpool});
    EXPECT_EQ(o.status, 0) << o.out << o.err << cluster.scheddLog();
    EXPECT_NE(o.out.find("The records for job nodeA.1 were successfully transferred."), std::string::npos)
        << o.out;
    EXPECT_EQ(harness::count_of(cluster.scheddLog(), "calling resetResmgr"), 0) << cluster.scheddLog();
    harness::Outcome l;
    EXPECT_TRUE(harness::eventually(
        [&] {
            l = cluster.kzrq({"-l", "nodeA.1"});
            return l.out.find("=============== Job Step nodeA.1.0@" + cluster.host + " ===============") !=
                   std::string::npos;
        },
        kWaitMs))
        << l.out << l.err << cluster.log();
    EXPECT_EQ(harness::read_file(cluster.dir.file("cm.log")).find("nodeA.1"), std::string::npos);
}

// An interactive job (its API process on the submitting host) moves without files, and its API process
// hears of the new job manager.
TEST_F(MoveSpool, AnInteractiveJobsAPIProcessIsToldOfItsNewJobManager) {
    Listener api;
    ASSERT_TRUE(api.start());
    {
        JobQueue q((oldSpool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660, [](const char*) {},
                   JobQueue::JOB_QUEUE);
        Ref<Job> job(make_job("nodeA", 1, 1, "nobody", kNobody), "test");
        job->submitHost(cluster.host.c_str());
        job->apiFlag(1);
        job->apiPort(api.port());
        ASSERT_EQ(q.store(*job, 1), 0);
    }
    harness::Outcome o = move({"-h", cluster.host, "-d", oldSpool});
    EXPECT_EQ(o.status, 0) << o.out << o.err << cluster.scheddLog();
    EXPECT_NE(o.out.find("The records for job nodeA.1 were successfully transferred."), std::string::npos)
        << o.out;
    std::vector<Received> told = api.of(156);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].target, "nodeA.1");
    EXPECT_EQ(told[0].names, (std::vector<std::string>{cluster.host}));
    EXPECT_EQ(told[0].sender_uid, 0);
    EXPECT_TRUE(oldJobs().empty());
}

// A restartable step that ran on a machine whose execution daemon cannot be reached is taken back from it
// (made idle again) and the job is still reported moved.
TEST_F(MoveSpool, AStepOnASilentExecutionDaemonIsMadeIdleAndItsJobReportedMoved) {
    {
        JobQueue q((oldSpool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660, [](const char*) {},
                   JobQueue::JOB_QUEUE);
        Ref<Job> job(make_job("nodeA", 1, 1, "nobody", kNobody), "test");
        job->executableCount(1);
        JobStep::cursor_t c = nullptr;
        Step* step = job->getFirstStep(c);
        step->restoreState(Step::STATE_RUNNING, Step::STATE_IDLE, 1700000000);
        step->stepVars()->flags(step->stepVars()->flags() | StepVars::RESTARTABLE);
        step->machineCount(1);
        step->dispatchTime(1700000000);
        Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine("nodeB", 1), "test");
        Step::MachineStatusList::cursor_t at = nullptr;
        step->machineStatusList().insert_last(
            new Step::MachineStatusList::AttributedAssociation(*dynamic_cast<KzMachine*>(m.get())), at);
        ASSERT_EQ(q.store(*job, 1), 0);
        std::ofstream(oldSpool + "/job000001.ickpt.0") << "#!/bin/sh\n";
    }
    harness::Outcome o = move({"-h", cluster.host, "-d", oldSpool});
    EXPECT_EQ(o.status, 0) << o.out << o.err << cluster.scheddLog();
    EXPECT_NE(o.out.find("The records for job nodeA.1 were successfully transferred."), std::string::npos)
        << o.out;
    EXPECT_TRUE(cluster.waitForScheddLog("Performing recovery on step nodeA.1.0")) << cluster.scheddLog();
    harness::Outcome l;
    EXPECT_TRUE(harness::eventually(
        [&] {
            l = cluster.kzrq({"-l", "nodeA.1"});
            return l.out.find("Status: Idle") != std::string::npos;
        },
        kWaitMs))
        << l.out << l.err << cluster.scheddLog();
}

// A job manager that comes back after it was fenced hears of it from the resource manager and starts no
// step for an external scheduler (-5) until the fence is lifted.
TEST_F(MoveSpool, AFencedJobManagerThatComesBackStartsNoStepUntilItsFenceIsLifted) {
    cluster.schedd.signal(SIGTERM);
    ASSERT_NE(cluster.schedd.waitExit(), -1);
    ASSERT_TRUE(cluster.waitForLog("Schedd on machine " + cluster.host + " is down")) << cluster.log();
    harness::Outcome fence = cluster.command(KZRFENCE, {"-f", cluster.host});
    ASSERT_EQ(fence.status, 0) << fence.out << fence.err;
    cluster.startSchedd();
    ASSERT_TRUE(cluster.waitForScheddLog("The resource manager has fenced this Kelda_schedd"))
        << cluster.scheddLog();
    RmStartJobStepParms parms;
    parms.stepId((cluster.host + ".1.0").c_str());
    EXPECT_EQ(kz_start_job_step("localhost", cluster.scheddPort, parms), -5);
    EXPECT_TRUE(
        cluster.waitForScheddLog("JOB_START: Could not start the job, the schedd is currently fenced."));
    harness::Outcome lift = cluster.command(KZRFENCE, {"-u", cluster.host});
    ASSERT_EQ(lift.status, 0) << lift.out << lift.err;
    ASSERT_TRUE(cluster.waitForScheddLog("The resource manager has lifted the fence of this Kelda_schedd"))
        << cluster.scheddLog();
    // Not fenced, the order goes on to find the step (which is not there).
    EXPECT_EQ(kz_start_job_step("localhost", cluster.scheddPort, parms), -2);
}

}  // namespace
}  // namespace resmgr_test
