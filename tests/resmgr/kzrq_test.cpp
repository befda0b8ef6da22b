// kzrq against a private cluster of real processes: the job manager registers the resource manager's
// mirror for its job events, kzsubmit's jobs reach the mirror, and kzrq prints them in its listings; a step
// the job manager starts on a test execution daemon shows running there and leaves at its end; its option
// errors, an empty mirror, an absent resource manager, and what the configuration hides from a user.
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <sstream>
#include <tuple>

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/RmEvent.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/MungeCredential.h"
#include "tests/frame/frame_client.h"
#include "tests/resmgr/resmgr_cluster.h"
#include "tests/schedd/schedd_cluster.h"

namespace resmgr_test {
namespace {

constexpr int kNobody = 65534;

using harness::lines_of;

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// JobStart (3) to the job manager as the central manager of host: the step on the machines, in their order;
// the answer, -99 when none came.
int job_start(int schedd_port, const std::string& host, const std::string& step_id,
              const std::vector<std::string>& machines) {
    MungeCredential::setLocalHost(host.c_str());
    frame_test::Client c;
    if (!c.connectTcp(schedd_port, KIND_CENTRAL_MANAGER)) {
        return -99;
    }
    int answer = schedd_test::job_start(c, step_id, machines);
    c.endTransmission();
    return answer;
}

class Kzrq : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::SuiteMunged::start(); }
    static void TearDownTestSuite() { harness::SuiteMunged::stop(); }
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "kzrq's cluster tests need root (daemons run as root)";
        }
    }
    void startResmgr(const std::string& extra = "") {
        ASSERT_EQ(cluster.writeConfiguration(extra), "");
        cluster.startResmgr();
        ASSERT_TRUE(cluster.waitResmgr()) << cluster.log();
    }
    // The job manager up, its key range taken and the resource manager registered with it.
    void startJobManager() {
        cluster.startNegotiator();
        cluster.startSchedd();
        ASSERT_TRUE(cluster.waitForScheddLog("Setting job key range to 00010000")) << cluster.scheddLog();
        ASSERT_TRUE(cluster.waitForScheddLog("Receive SchedulerRegistrationInbound.")) << cluster.scheddLog();
    }
    std::string jcf(const char* name, const char* extra = "") {
        return std::string("#!/bin/sh\n#KZ job_name = ") + name +
               "\n#KZ executable = /bin/true\n#KZ class = small\n" + extra + "#KZ queue\n";
    }
    // The test execution daemon as machine, reporting starting and running after each start order.
    void startTestStartd(const std::string& machine) {
        startdLog = cluster.dir.file("startd.log");
        startd.start(
            {TEST_STARTD, "-f", "--machine=" + machine, "--munge-socket=" + harness::SuiteMunged::socket(),
             "--log=" + startdLog, "--shutdown-wait=1000", "--report=2,4"},
            startdLog + ".out");
        ASSERT_TRUE(startdSaw("TEST_STARTD: ready")) << harness::read_file(startdLog + ".out");
    }
    bool startdSaw(const std::string& text) const {
        return harness::eventually(
            [&] { return harness::read_file(startdLog).find(text) != std::string::npos; }, kWaitMs);
    }
    // Waits until the mirror holds the job.
    bool mirrored(const std::string& id) { return cluster.waitForLog("Job " + id + " added to jobpath"); }

    Cluster cluster;
    Process startd;
    std::string startdLog;
};

TEST_F(Kzrq, ListsTheJobManagersJobsRunningFirstThenIdleAndHeldWithTheSummary) {
    startResmgr();
    startJobManager();
    std::string idle = cluster.submit(jcf("idle"));
    std::string held = cluster.submit(jcf("held", "#KZ hold = user\n"));
    std::string running = cluster.submit(jcf("running"));
    ASSERT_FALSE(idle.empty() || held.empty() || running.empty()) << cluster.scheddLog();
    ASSERT_TRUE(mirrored(idle) && mirrored(held) && mirrored(running)) << cluster.log();
    // The job manager's step reports come with the step lifecycle; here its host reports the start.
    Ref<JobStateChangeRmEvent> start(new JobStateChangeRmEvent(), "test");
    start->stepId = (running + ".0@" + cluster.host).c_str();
    start->state = Step::STATE_RUNNING;
    ASSERT_EQ(send_event(cluster.port, cluster.host, *start), 0);
    ASSERT_TRUE(cluster.waitForLog("state change")) << cluster.log();

    harness::Outcome o = cluster.kzrq({});
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    std::vector<std::string> lines = lines_of(o.out);
    ASSERT_GE(lines.size(), 7u) << o.out;
    EXPECT_TRUE(starts_with(lines[0], "Id ")) << o.out;
    EXPECT_NE(lines[0].find("Owner"), std::string::npos);
    EXPECT_NE(lines[0].find("Running On"), std::string::npos);
    EXPECT_TRUE(starts_with(lines[1], "------------------------ ")) << o.out;
    // Running first, then by queue date the idle and the held step.
    EXPECT_TRUE(starts_with(lines[2], running + ".0")) << o.out;
    EXPECT_NE(lines[2].find(" R "), std::string::npos) << lines[2];
    EXPECT_TRUE(starts_with(lines[3], idle + ".0")) << o.out;
    EXPECT_NE(lines[3].find(" I "), std::string::npos) << lines[3];
    EXPECT_TRUE(starts_with(lines[4], held + ".0")) << o.out;
    EXPECT_NE(lines[4].find(" H "), std::string::npos) << lines[4];
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(lines[6], "3 job step(s) in queue, 1 waiting, 0 pending, 1 running, 1 held, 0 preempted");

    harness::Outcome f = cluster.kzrq({"-f", "%id", "%jn", "%st"});
    ASSERT_EQ(f.status, 0) << f.out << f.err;
    std::vector<std::string> fl = lines_of(f.out);
    ASSERT_GE(fl.size(), 5u) << f.out;
    EXPECT_TRUE(starts_with(fl[0], "Step Id")) << f.out;
    EXPECT_NE(fl[0].find("Job Name"), std::string::npos);
    EXPECT_TRUE(starts_with(fl[1], "------------------------ ")) << f.out;
    // -f lines come in query order, one per step.
    EXPECT_NE(f.out.find(idle + ".0@" + cluster.host), std::string::npos) << f.out;
    EXPECT_NE(f.out.find(" held "), std::string::npos) << f.out;

    harness::Outcome r = cluster.kzrq({"-r", "%id", "%st", "%jn"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(running + ".0@" + cluster.host + "!R!running\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(held + ".0@" + cluster.host + "!H!held\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("job step(s)"), std::string::npos) << r.out;

    harness::Outcome l = cluster.kzrq({"-l", idle});
    ASSERT_EQ(l.status, 0) << l.out << l.err;
    EXPECT_NE(l.out.find("=============== Job Step " + idle + ".0@" + cluster.host + " ==============="),
              std::string::npos)
        << l.out;
    EXPECT_NE(l.out.find("           Job Name: idle\n"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("             Status: Idle\n"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("              Class: small\n"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("1 job step(s) in query, 1 waiting"), std::string::npos) << l.out;
    EXPECT_EQ(l.out.find("Job Name: held"), std::string::npos) << l.out;

    // -s: the report of the listed steps, as another cluster's job manager asks for it.
    harness::Outcome report = cluster.kzrq({"-s", idle + ".0", held + ".0"});
    ASSERT_EQ(report.status, 0) << report.out << report.err;
    EXPECT_NE(report.out.find("=============== Job Step " + idle + ".0@" + cluster.host), std::string::npos)
        << report.out;
    EXPECT_NE(report.out.find("=============== Job Step " + held + ".0@" + cluster.host), std::string::npos)
        << report.out;
    EXPECT_EQ(report.out.find("Job Name: running"), std::string::npos) << report.out;
    EXPECT_NE(report.out.find("2 job step(s) in query"), std::string::npos) << report.out;
    // Any other word refuses the query before it is made.
    for (const std::string& word : {std::string("-x"), std::string("a;b"), idle, "$(id)." + idle + ".0"}) {
        SCOPED_TRACE(word);
        harness::Outcome refused = cluster.kzrq({"-s", idle + ".0", word});
        EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
        EXPECT_EQ(refused.out.find("Job Step"), std::string::npos) << refused.out;
    }
    EXPECT_NE(cluster.kzrq({"-s", "a;b"})
                  .out.find("kzrq: The -s option takes step ids (host.job.step) only; "
                            "\"a;b\" is not one."),
              std::string::npos);

    // A job that leaves the job manager's queue leaves the listing: the job manager's delete event.
    harness::Outcome again = cluster.kzrq({"-u", "root"});
    EXPECT_NE(again.out.find("3 job step(s) in query"), std::string::npos) << again.out;
}

// The standard listing asks for the answer in its own order and prints each line as it comes: running steps
// first, the earlier submitted job first among equals, whatever job a step belongs to; the other listings
// still get each job once with all its steps.
TEST_F(Kzrq, TheStandardListingComesInItsOrderStepByStep) {
    startResmgr();
    // Jobs 1 (two steps), 2 and 3, submitted in that order.
    Ref<AllJobsRmEvent> all(new AllJobsRmEvent(), "test");
    for (auto [number, steps] : {std::pair{1, 2}, {2, 1}, {3, 1}}) {
        Ref<Job> job(make_job(cluster.host, number, steps, "root", 0), "test");
        all->addJob(job.get());
    }
    ASSERT_EQ(send_event(cluster.port, cluster.host, *all), 0);
    const std::string id = cluster.host + ".";
    for (auto [step, state] : {std::pair{"1.1", Step::STATE_RUNNING},
                               {"2.0", Step::STATE_RUNNING},
                               {"3.0", Step::STATE_COMPLETED}}) {
        Ref<JobStateChangeRmEvent> change(new JobStateChangeRmEvent(), "test");
        change->stepId = (id + step).c_str();
        change->state = state;
        ASSERT_EQ(send_event(cluster.port, cluster.host, *change), 0);
    }
    ASSERT_TRUE(harness::eventually([&] {
        return cluster.kzrq({"-r", "%id", "%st"}).out.find(id + "3.0@" + cluster.host + "!C") !=
               std::string::npos;
    })) << cluster.log();

    harness::Outcome o = cluster.kzrq({});
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    std::vector<std::string> lines = lines_of(o.out);
    ASSERT_EQ(lines.size(), 8u) << o.out;
    const char* order[][2] = {{"1.1", " R "}, {"2.0", " R "}, {"1.0", " I "}, {"3.0", " C "}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(order[i][0]);
        EXPECT_TRUE(starts_with(lines[2 + i], id + order[i][0])) << o.out;
        EXPECT_NE(lines[2 + i].find(order[i][1]), std::string::npos) << lines[2 + i];
    }
    EXPECT_EQ(lines[6], "");
    EXPECT_EQ(lines[7], "3 job step(s) in queue, 1 waiting, 0 pending, 2 running, 0 held, 0 preempted");

    // -W measures every line first: the same order, through the answer of whole jobs and the sort.
    harness::Outcome wide = cluster.kzrq({"-W"});
    ASSERT_EQ(wide.status, 0) << wide.out << wide.err;
    std::vector<std::string> wl = lines_of(wide.out);
    ASSERT_EQ(wl.size(), 8u) << wide.out;
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(starts_with(wl[2 + i], id + order[i][0])) << wide.out;
    }
    EXPECT_EQ(wl[7], lines[7]);

    // The long listing of job 1: one job with both steps.
    harness::Outcome l = cluster.kzrq({"-l", id + "1"});
    ASSERT_EQ(l.status, 0) << l.out << l.err;
    EXPECT_NE(l.out.find("Job Step " + id + "1.0@"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("Job Step " + id + "1.1@"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("2 job step(s) in query, 1 waiting, 0 pending, 1 running"), std::string::npos)
        << l.out;

    // A query by job and by one of its steps lists that step once.
    harness::Outcome both = cluster.kzrq({id + "2", id + "2.0"});
    ASSERT_EQ(both.status, 0) << both.out << both.err;
    EXPECT_NE(both.out.find("1 job step(s) in query"), std::string::npos) << both.out;
}

// The job manager's own events carry a step it runs: the dispatch brings the step's machine, the execution
// daemon's reports (starting, running) its state, and its completion ends the job, which leaves the mirror.
TEST_F(Kzrq, AStepTheJobManagerRunsIsListedRunningOnItsMachineAndLeavesAtItsEnd) {
    const std::string machine = "127.0.0.2";
    const int startd_port = harness::free_port(SOCK_STREAM);
    startResmgr("machine " + machine + " {\n    STARTD_STREAM_PORT = " + std::to_string(startd_port) +
                "\n}\n");
    startTestStartd(machine);
    startJobManager();
    std::string job = cluster.submit(jcf("runs"));
    ASSERT_FALSE(job.empty()) << cluster.scheddLog();
    ASSERT_TRUE(mirrored(job)) << cluster.log();
    const std::string step = job + ".0@" + cluster.host;
    ASSERT_EQ(job_start(cluster.scheddPort, cluster.host, job + ".0", {machine}), 1) << cluster.scheddLog();
    ASSERT_TRUE(startdSaw("reported step=" + job + ".0 status=4")) << harness::read_file(startdLog);

    // kzrq asks the resource manager, whose mirror only the job manager's events fill.
    harness::Outcome running;
    EXPECT_TRUE(harness::eventually(
        [&] {
            running = cluster.kzrq({"-r", "%id", "%st", "%h"});
            return running.out.find(step + "!R!") != std::string::npos;
        },
        kWaitMs))
        << running.out << running.err << cluster.log();
    EXPECT_NE(running.out.find(step + "!R!" + machine), std::string::npos) << running.out;
    harness::Outcome listing = cluster.kzrq({});
    EXPECT_NE(
        listing.out.find("1 job step(s) in queue, 0 waiting, 0 pending, 1 running, 0 held, 0 preempted"),
        std::string::npos)
        << listing.out;

    // The execution daemon reports the step completed: the job ends and leaves the listing.
    startd.signal(SIGUSR1);
    ASSERT_TRUE(startdSaw("reported step=" + job + ".0 status=11")) << harness::read_file(startdLog);
    harness::Outcome ended;
    EXPECT_TRUE(harness::eventually(
        [&] {
            ended = cluster.kzrq({});
            return ended.out == "kzrq: There is currently no job status to report.\n";
        },
        kWaitMs))
        << ended.out << ended.err << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("Job " + job + " removed from jobpath")) << cluster.log();
    EXPECT_EQ(cluster.log().find("not deleted because step"), std::string::npos) << cluster.log();
}

TEST_F(Kzrq, WorkloadFiguresComeFromEachMachineOfARunningStep) {
    const std::string machine = "127.0.0.2";
    const std::string cut = "127.0.0.3";
    const int startd_port = harness::free_port(SOCK_STREAM);
    startResmgr("ENFORCE_RESOURCE_USAGE = ConsumableMemory\nmachine " + machine +
                " {\n    STARTD_STREAM_PORT = " + std::to_string(startd_port) + "\n}\nmachine " + cut +
                " {\n    STARTD_STREAM_PORT = " + std::to_string(harness::free_port(SOCK_STREAM)) + "\n}\n");
    startTestStartd(machine);
    startJobManager();
    std::string idle = cluster.submit(jcf("idle"));
    std::string job = cluster.submit(jcf("runs"));
    ASSERT_FALSE(idle.empty() || job.empty()) << cluster.scheddLog();
    ASSERT_TRUE(mirrored(idle) && mirrored(job)) << cluster.log();
    const std::string step = job + ".0@" + cluster.host;
    ASSERT_EQ(job_start(cluster.scheddPort, cluster.host, job + ".0", {machine, cut}), 1)
        << cluster.scheddLog();
    ASSERT_TRUE(startdSaw("reported step=" + job + ".0 status=4")) << harness::read_file(startdLog);
    harness::Outcome running;
    ASSERT_TRUE(harness::eventually(
        [&] {
            running = cluster.kzrq({"-r", "%id", "%st"});
            return running.out.find(step + "!R") != std::string::npos;
        },
        kWaitMs))
        << running.out << running.err << cluster.log();

    // One header for the step, then each machine in the step's order: the figures of the one, 8393-301 for
    // the one that cannot be reached; the exit code says a machine failed.
    harness::Outcome o = cluster.kzrq({"-w", job});
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    const std::string cut_off =
        "kzrq: 8393-301 An error occurred while receiving data from the Kelda_startd daemon on host " + cut +
        ".\n";
    EXPECT_EQ(o.out,
              "=============== Job Step " + step + " ===============\n" + machine +
                  ":\n\tResource: CPU\n\t\tsnapshot: 7\n\t\ttotal: 1234\n\tResource: Real Memory\n"
                  "\t\tsnapshot: 2048\n\t\thigh water: 4096\n\tResource: Virtual Memory\n\t\tsnapshot: "
                  "8192\n\t\thigh water: 16384\n\tResource: Large Page Memory\n\t\tsnapshot: 0\n" +
                  cut_off)
        << o.err;
    EXPECT_TRUE(startdSaw("TEST_STARTD: workload figures of " + job + ".0\n"));
    // An idle job's step has no figures: said once, and no failure.
    harness::Outcome i = cluster.kzrq({"-w", idle});
    EXPECT_EQ(i.status, 0) << i.out << i.err;
    EXPECT_EQ(i.out + i.err, "kzrq: There is currently no job status to report.\n");
    startd.signal(SIGUSR1);
}

TEST_F(Kzrq, OptionErrorsAnEmptyMirrorAndAnAbsentResourceManager) {
    startResmgr();
    struct Case {
        std::vector<std::string> words;
        const char* message;
    } refused[] = {
        {{"-l", "-f", "%jn"}, "8393-038 The -f option and the -l option are not compatible."},
        {{"-f", "%jn", "-l"}, "8393-038 The -l option and the -f option are not compatible."},
        {{"-w", "-u", "alice"}, "8393-038 The -u option and the -w option are not compatible."},
        {{"-s"}, "The -s option needs a list of step ids (host.job.step)."},
        {{"-f"}, "8393-271"},
        {{"-f", "%nope"}, "8393-296"},
        {{"node1.5", "-u", "alice"}, "8393-261"},
        {{"-u", "alice", "-j", "node1.5"}, "8393-274"},
    };
    for (const Case& c : refused) {
        harness::Outcome o = cluster.kzrq(c.words);
        SCOPED_TRACE(c.words[0] + " ...");
        EXPECT_EQ(o.status, 1) << o.out << o.err;
        if (c.message != nullptr) {
            EXPECT_NE(o.out.find(c.message), std::string::npos) << o.out << o.err;
        }
    }
    EXPECT_NE(cluster.kzrq({"-s"}).out.find("Usage: kzrq [ -? ] [ -H ] [ -v ] [ -W ] [ -l ] [ -w ]"),
              std::string::npos);
    harness::Outcome v = cluster.kzrq({"-v"});
    EXPECT_EQ(v.status, 0);
    EXPECT_TRUE(starts_with(v.out, "kzrq             ")) << v.out;
    EXPECT_NE(v.out.find(" 210\n"), std::string::npos) << v.out;

    harness::Outcome none = cluster.kzrq({});
    EXPECT_EQ(none.status, 0) << none.out << none.err;
    EXPECT_EQ(none.out, "kzrq: There is currently no job status to report.\n");

    cluster.resmgr.kill();
    harness::Outcome down = cluster.kzrq({});
    EXPECT_EQ(down.status, 1) << down.out << down.err;
    EXPECT_NE(
        down.out.find(
            "8393-301 An error occurred while receiving data from the Kelda_resource_mgr daemon on host " +
            cluster.host),
        std::string::npos)
        << down.out << down.err;
}

TEST_F(Kzrq, AJobChangesHandsOnlyFromAFencedJobManagerToTheSender) {
    startResmgr();
    Ref<AddJobRmEvent> add(new AddJobRmEvent(), "test");
    Ref<Job> job(make_job(cluster.host, 1, 1, "root", 0), "test");
    add->job(job.get());
    ASSERT_EQ(send_event(cluster.port, cluster.host, *add), 0);
    ASSERT_TRUE(mirrored(cluster.host + ".1")) << cluster.log();
    const std::string id = cluster.host + ".1";
    struct Case {
        const char* what;
        std::string new_manager;
        std::string logged;
    } cases[] = {
        {"a job manager naming another", "nodeC", "Job " + id + " is not a job of the job manager on nodeB"},
        {"the sender, while the owner is not fenced", "nodeB",
         "Job " + id + " stays with the job manager on " + cluster.host + ", which is not fenced"},
    };
    for (const Case& c : cases) {
        Ref<JobIdChangedRmEvent> change(new JobIdChangedRmEvent(), "test");
        change->oldJobId = (id + "@" + cluster.host).c_str();
        change->newJobId = "nodeB.1";
        change->newJobManager = c.new_manager.c_str();
        ASSERT_EQ(send_event(cluster.port, "nodeB", *change), 0);
        EXPECT_TRUE(cluster.waitForLog(c.logged)) << c.what << "\n" << cluster.log();
    }
    // The job is still its first job manager's.
    harness::Outcome l = cluster.kzrq({"-l", id});
    EXPECT_NE(l.out.find("=============== Job Step " + id + ".0@" + cluster.host + " ==============="),
              std::string::npos)
        << l.out << l.err;
}

TEST_F(Kzrq, AUserSeesOnlyWhatTheConfigurationShowsHimWhateverHisRequestSays) {
    startResmgr("PRIVATE_JOB_QUERIES = true\n");
    struct passwd* pw = ::getpwuid(kNobody);
    ASSERT_NE(pw, nullptr);
    std::string nobody = pw->pw_name;
    for (auto [number, owner, uid] :
         {std::tuple{1, std::string("root"), 0}, std::tuple{2, nobody, kNobody}}) {
        Ref<AddJobRmEvent> add(new AddJobRmEvent(), "test");
        Ref<Job> job(make_job(cluster.host, number, 1, owner, uid), "test");
        add->job(job.get());
        ASSERT_EQ(send_event(cluster.port, cluster.host, *add), 0);
    }
    ASSERT_TRUE(mirrored(cluster.host + ".1") && mirrored(cluster.host + ".2")) << cluster.log();
    // A job event from another host's job manager about this host's jobs is not taken.
    Ref<DeleteJobRmEvent> foreign(new DeleteJobRmEvent(), "test");
    foreign->text((cluster.host + ".1").c_str());
    ASSERT_EQ(send_event(cluster.port, "nodeB", *foreign), 0);
    ASSERT_TRUE(cluster.waitForLog("is not a job of the job manager on nodeB")) << cluster.log();

    harness::Outcome mine = cluster.kzrq({}, kNobody);
    ASSERT_EQ(mine.status, 0) << mine.out << mine.err;
    EXPECT_NE(mine.out.find(cluster.host + ".2.0"), std::string::npos) << mine.out;
    EXPECT_EQ(mine.out.find(cluster.host + ".1.0"), std::string::npos) << mine.out;
    EXPECT_NE(mine.out.find("1 job step(s) in queue"), std::string::npos) << mine.out;
    // Asking for root's jobs by name or by id shows nothing either.
    harness::Outcome by_user = cluster.kzrq({"-u", "root"}, kNobody);
    EXPECT_EQ(by_user.out, "kzrq: There is currently no job status to report.\n")
        << by_user.out << by_user.err;
    harness::Outcome by_id = cluster.kzrq({cluster.host + ".1"}, kNobody);
    EXPECT_EQ(by_id.out, "kzrq: There is currently no job status to report.\n") << by_id.out << by_id.err;
    // The administrator sees both.
    harness::Outcome root = cluster.kzrq({});
    EXPECT_NE(root.out.find("2 job step(s) in queue"), std::string::npos) << root.out;
}

// A job of a job manager with a long host name: the standard listing shows its step id whole, the other
// columns after it, aligned with the header.
TEST_F(Kzrq, TheStandardListingShowsALongStepIdWhole) {
    startResmgr();
    const std::string host = "averyveryverylonghostname.example.com";
    Ref<AddJobRmEvent> add(new AddJobRmEvent(), "test");
    Ref<Job> job(make_job(host, 7, 1, "root", 0), "test");
    add->job(job.get());
    ASSERT_EQ(send_event(cluster.port, host, *add), 0);
    ASSERT_TRUE(mirrored(host + ".7")) << cluster.log();
    harness::Outcome o = cluster.kzrq({});
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    std::vector<std::string> lines = lines_of(o.out);
    ASSERT_GE(lines.size(), 3u) << o.out;
    const std::string id = "averyveryverylonghostname.7.0@" + host;
    EXPECT_TRUE(starts_with(lines[2], id + " ")) << o.out;
    EXPECT_EQ(lines[0].find("Owner"), id.size() + 1) << o.out;
    EXPECT_EQ(lines[2].find("root"), id.size() + 1) << o.out;
}

TEST_F(Kzrq, TheJobManagersOwnQueryAnswersForTheUserItsConnectionProves) {
    startResmgr("PRIVATE_JOB_QUERIES = true\n");
    startJobManager();
    std::string id = cluster.submit(jcf("roots"));
    ASSERT_FALSE(id.empty()) << cluster.scheddLog();
    // Query (31) to the job manager: all jobs, the request naming root as its user.
    auto ask = [&] {
        frame_test::Client c;
        if (!c.connectTcp(cluster.scheddPort, KIND_COMMAND) || !c.begin(31, KIND_COMMAND, KIND_SCHEDD)) {
            return -1;
        }
        QueryParms parms(0);
        parms.flags(QueryParms::Q_ALL);
        parms.userName("root");
        parms.uid(0);
        Element* e = &parms;
        if (!c.stream().route(e) || !c.send() || !c.reply()) {
            return -1;
        }
        int jobs = frame_test::answer_jobs(c);
        c.endTransmission();
        return jobs;
    };
    EXPECT_EQ(ask(), 1);
    EXPECT_EQ(as_user(kNobody, ask), 0);
    EXPECT_TRUE(cluster.waitForScheddLog("QUERY: Sender root doesn't match userid")) << cluster.scheddLog();
}

}  // namespace
}  // namespace resmgr_test
