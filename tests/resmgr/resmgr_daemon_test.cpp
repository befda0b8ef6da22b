// Kelda_resource_mgr as a real process: start-up and the announcement to the master, scheduler
// registrations and the events they receive, the daemons' reports and the machine monitor, the job key
// ranges, and who may send what.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/net/TransAction.h"
#include "tests/resmgr/resmgr_cluster.h"

namespace resmgr_test {
namespace {

constexpr int kNobody = 65534;

class ResMgrDaemon : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::SuiteMunged::start(); }
    static void TearDownTestSuite() { harness::SuiteMunged::stop(); }
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the resource manager's tests need root (daemons run as root)";
        }
        ASSERT_TRUE(scheduler.start());
    }
    void start(const std::string& extra = "") {
        ASSERT_EQ(cluster.writeConfiguration(extra), "");
        cluster.startResmgr();
        ASSERT_TRUE(cluster.waitResmgr()) << cluster.log();
    }
    void restart() {
        const std::string listening = "Listening on port " + std::to_string(cluster.port);
        int starts = cluster.occurrences("STARTING UP");
        int listened = cluster.occurrences(listening);
        cluster.resmgr.signal(SIGTERM);
        ASSERT_NE(cluster.resmgr.waitExit(), -1);
        cluster.startResmgr();
        // Started up and listening again (the listener opens after the start-up line).
        ASSERT_TRUE(harness::eventually(
            [&] {
                return cluster.occurrences("STARTING UP") == starts + 1 &&
                       cluster.occurrences(listening) == listened + 1;
            },
            kWaitMs))
            << cluster.log();
    }
    // Waits until the scheduler has received n events of that name; their records.
    std::vector<Received> events(const std::string& name, size_t n = 1) {
        scheduler.waitFor([&] { return scheduler.of(203, name).size() >= n; });
        return scheduler.of(203, name);
    }
    Ref<KzMachine> machine(const char* name, int configtime) {
        Ref<KzMachine> m(new KzMachine(string(name)), "test");
        m->set_startd_configtime(configtime);
        m->set_startd_state("Idle");
        return m;
    }

    Cluster cluster;
    Listener scheduler;
};

TEST_F(ResMgrDaemon, StartsAnnouncesItselfAndTellsRegisteredSchedulersItIsUpAndDown) {
    start();
    // The RESDnotify to the local master, as root from the resource manager.
    ASSERT_TRUE(cluster.master.waitFor([&] { return !cluster.master.of(193).empty(); })) << cluster.log();
    EXPECT_EQ(cluster.master.of(193)[0].sender_kind, KIND_RESOURCE_MANAGER);
    EXPECT_EQ(cluster.master.of(193)[0].sender_uid, 0);
    // An administrator's registration: answered 0, the machine list to it alone.
    EXPECT_EQ(register_scheduler(cluster.port, "sched1", scheduler.port()), 0);
    std::vector<Received> all = events("KZR_ALL_MACHINES_EVENT");
    ASSERT_EQ(all.size(), 1u) << cluster.log();
    EXPECT_EQ(all[0].target, "sched1");
    // It survives a restart: the new resource manager tells it that it is up.
    restart();
    ASSERT_EQ(events("KZR_RESOURCE_MGR_UP_EVENT").size(), 1u) << cluster.log();
    cluster.resmgr.signal(SIGTERM);
    int status = cluster.resmgr.waitExit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // One down event from each stop.
    EXPECT_EQ(events("KZR_RESOURCE_MGR_DOWN_EVENT", 2).size(), 2u);
    EXPECT_NE(cluster.log().find("Killed by SIGTERM"), std::string::npos);
}

TEST_F(ResMgrDaemon, AConfigurationDatabaseThatCannotBeOpenedEndsTheStartWithStatus1) {
    ASSERT_EQ(cluster.writeConfiguration(), "");
    // The master file names a data source that does not exist.
    std::ofstream(cluster.segment->masterFile(), std::ios::app)
        << "KeldaDB = kelda_resmgr_test_no_such_source\n";
    cluster.startResmgr();
    int status = cluster.resmgr.waitExit();
    ASSERT_TRUE(WIFEXITED(status)) << status << cluster.log();
    EXPECT_EQ(WEXITSTATUS(status), 1) << cluster.log();
    EXPECT_NE(cluster.log().find("connection pool cannot be opened"), std::string::npos) << cluster.log();
}

TEST_F(ResMgrDaemon, ExecutionDaemonReportsBecomeMachineEventsOnlyFromExecutionDaemons) {
    start();
    ASSERT_EQ(register_scheduler(cluster.port, "sched1", scheduler.port()), 0);
    Ref<KzMachine> a = machine("nodeA", 100);
    ASSERT_TRUE(send_startd_info(cluster.port, "nodeA", *a));
    std::vector<Received> config = events("KZR_MACHINE_CONFIG_EVENT");
    ASSERT_EQ(config.size(), 1u) << cluster.log();
    EXPECT_EQ(config[0].names, (std::vector<std::string>{"nodeA"}));
    ASSERT_TRUE(send_startd_info(cluster.port, "nodeA", *a));
    ASSERT_EQ(events("KZR_MACHINE_UPDATE_EVENT").size(), 1u);
    // A new configuration time makes it a configuration event again.
    Ref<KzMachine> reconfigured = machine("nodeA", 200);
    ASSERT_TRUE(send_startd_info(cluster.port, "nodeA", *reconfigured));
    ASSERT_EQ(events("KZR_MACHINE_CONFIG_EVENT", 2).size(), 2u);
    ASSERT_TRUE(send_notice(cluster.port, KIND_STARTD, "nodeA", 27));
    // A machine whose execution daemon never reported still gets its MachineDown.
    ASSERT_TRUE(send_notice(cluster.port, KIND_STARTD, "nodeB", 27));
    std::vector<Received> down = events("KZR_MACHINE_DOWN_EVENT", 2);
    ASSERT_EQ(down.size(), 2u);
    EXPECT_EQ(down[0].names, (std::vector<std::string>{"nodeA"}));
    EXPECT_EQ(down[1].names, (std::vector<std::string>{"nodeB"}));
    // The same reports from a job manager, or from a user, change nothing.
    ASSERT_TRUE(send_notice(cluster.port, KIND_SCHEDD, "nodeC", 27));
    EXPECT_EQ(as_user(kNobody, [&] { return send_notice(cluster.port, KIND_STARTD, "nodeC", 27) ? 1 : 0; }),
              1);
    ASSERT_TRUE(harness::eventually([&] { return cluster.occurrences("Filter prevented transaction") == 2; }))
        << cluster.log();
    EXPECT_EQ(scheduler.of(203, "KZR_MACHINE_DOWN_EVENT").size(), 2u);
}

TEST_F(ResMgrDaemon, AMachineSilentForLongerThanTheIntervalIsDown) {
    cluster.updateInterval = 2;
    start();
    ASSERT_EQ(register_scheduler(cluster.port, "sched1", scheduler.port()), 0);
    Ref<KzMachine> a = machine("nodeA", 100);
    ASSERT_TRUE(send_startd_info(cluster.port, "nodeA", *a));
    ASSERT_TRUE(cluster.waitForLog("resd_machine nodeA down")) << cluster.log();
    std::vector<Received> down = events("KZR_MACHINE_DOWN_EVENT");
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].names, (std::vector<std::string>{"nodeA"}));
    // The log shows the machine's age at each pass: it was up at every pass until its age passed 2 s.
    EXPECT_NE(cluster.log().find("DEBUG resd_machine nodeA current time - time_stamp"), std::string::npos);
}

TEST_F(ResMgrDaemon, OnlyAnAdministratorRegistersAndAHeldFileLockRefusesTheRegistration) {
    start();
    EXPECT_EQ(as_user(kNobody, [&] { return register_scheduler(cluster.port, "evil", scheduler.port()); }),
              2);
    EXPECT_TRUE(cluster.waitForLog("is not a Keldane administrator")) << cluster.log();
    std::string file = cluster.spool + "/scheduler_registrations";
    std::string before = harness::read_file(file);
    // Another process holds the file's lock: the registration is refused after the attempts, and nothing of
    // it is kept.
    pid_t holder = harness::hold_write_lock(file);
    ASSERT_GT(holder, 0);
    EXPECT_EQ(register_scheduler(cluster.port, "sched2", scheduler.port()), 4);
    harness::kill_and_reap(holder);
    EXPECT_EQ(harness::read_file(file), before);
    EXPECT_TRUE(scheduler.of(203, "KZR_ALL_MACHINES_EVENT").empty());
    // Once the lock is free the same registration is taken.
    EXPECT_EQ(register_scheduler(cluster.port, "sched2", scheduler.port()), 0);
    EXPECT_EQ(events("KZR_ALL_MACHINES_EVENT").size(), 1u);
    EXPECT_EQ(register_scheduler(cluster.port, "nobody-knows", scheduler.port(), true), 3);
}

TEST_F(ResMgrDaemon, JobManagersGetTheirKeyRangeByNameAgainAfterARestart) {
    start();
    EXPECT_EQ(schedd_reset(cluster.port, "nodeA"), 0x10000);
    EXPECT_EQ(schedd_reset(cluster.port, "nodeB"), 0x20000);
    EXPECT_EQ(schedd_reset(cluster.port, "nodeA"), 0x10000);
    // Only a job manager gets a range.
    EXPECT_EQ(schedd_reset(cluster.port, "nodeC", KIND_STARTD), -1);
    restart();
    EXPECT_EQ(schedd_reset(cluster.port, "nodeA"), 0x10000);
    EXPECT_EQ(schedd_reset(cluster.port, "nodeC"), 0x30000);
}

TEST_F(ResMgrDaemon, AJobManagerThatResetsIsUpWithTheRegistrationsAndItsShutdownTakesItDown) {
    start();
    ASSERT_EQ(register_scheduler(cluster.port, "sched1", scheduler.port()), 0);
    ASSERT_GT(schedd_reset(cluster.port, "nodeA"), 0);
    std::vector<Received> up = events("KZR_JOB_MGR_UP_EVENT");
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].names, (std::vector<std::string>{"nodeA"}));
    EXPECT_EQ(cluster.occurrences("Schedd on machine nodeA is up"), 1);
    ASSERT_TRUE(send_notice(cluster.port, KIND_SCHEDD, "nodeA", 24));
    std::vector<Received> down = events("KZR_JOB_MGR_DOWN_EVENT");
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].names, (std::vector<std::string>{"nodeA"}));
    // A report of state 0 brings it back up; one of state 2 (draining) takes it down again.
    ASSERT_TRUE(send_schedd_info(cluster.port, "nodeA", 0));
    ASSERT_EQ(events("KZR_JOB_MGR_UP_EVENT", 2).size(), 2u);
    ASSERT_TRUE(send_schedd_info(cluster.port, "nodeA", 2));
    ASSERT_EQ(events("KZR_JOB_MGR_DOWN_EVENT", 2).size(), 2u);
}

// The job manager's spool-move check (156) as the job manager of sender: the resource manager's answer,
// -1 when none came.
int move_check(int port, const std::string& sender, const std::string& job, const std::string& former) {
    DaemonClient d(port, KIND_SCHEDD, sender);
    int answer = -1;
    string id(job.c_str()), old(former.c_str()), to(sender.c_str());
    if (d.begin(156) && d.client().stream().route(id) && d.client().stream().route(old) &&
        d.client().stream().route(to) && d.client().send() && d.client().reply()) {
        d.client().stream().decode();
        if (!d.client().stream().route(answer)) {
            answer = -1;
        }
    }
    return answer;
}

TEST_F(ResMgrDaemon, AnAdministratorFencesOnlyAJobManagerThatIsDownAndTheFenceOutlivesARestartUntilLifted) {
    start();
    ASSERT_GT(schedd_reset(cluster.port, "nodeA"), 0);
    // The move check refuses to take the jobs of a job manager that is not fenced.
    EXPECT_EQ(move_check(cluster.port, "nodeB", "nodeA.1", "nodeA"), 4);
    struct Refusal {
        const char* what;
        int uid;
        std::vector<std::string> words;
        const char* says;
    };
    for (const Refusal& r : std::vector<Refusal>{
             {"a plain user", kNobody, {"-f", "nodeA"}, "Only a Keldane administrator"},
             {"a job manager that is up", -1, {"-f", "nodeA"}, "is up; only a Kelda_schedd that is down"},
             {"a host outside the configuration",
              -1,
              {"-f", "nodeZ"},
              "is not a machine of the configuration"},
             {"no host", -1, {"-f"}, "Usage: kzrfence"},
         }) {
        harness::Outcome o = cluster.command(KZRFENCE, r.words, r.uid);
        EXPECT_EQ(o.status, 1) << r.what << o.out << o.err;
        EXPECT_NE((o.out + o.err).find(r.says), std::string::npos) << r.what << o.out << o.err;
    }
    EXPECT_TRUE(
        cluster.waitForLog("is not a Keldane administrator; the Kelda_schedd on nodeA is not fenced"));
    EXPECT_FALSE(harness::read_file(cluster.spool + "/fenced_schedds").find("nodeA") != std::string::npos);

    ASSERT_TRUE(send_notice(cluster.port, KIND_SCHEDD, "nodeA", 24));
    ASSERT_TRUE(harness::eventually(
        [&] {
            return cluster.command(KZRFENCE, {"-f", "nodeA"})
                       .out.find("The Kelda_schedd on host nodeA is fenced.") != std::string::npos;
        },
        kWaitMs))
        << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("The Kelda_schedd on nodeA is fenced by root"));
    EXPECT_NE(harness::read_file(cluster.spool + "/fenced_schedds").find("nodeA"), std::string::npos);
    // Fenced: its resets get no range, its jobs may go to another job manager (2: this one is not mirrored),
    // and the fence stays over a restart.
    EXPECT_EQ(schedd_reset(cluster.port, "nodeA"), -1);
    EXPECT_EQ(move_check(cluster.port, "nodeB", "nodeA.1", "nodeA"), 2);
    restart();
    EXPECT_TRUE(cluster.waitForLog("The Kelda_schedd on nodeA is fenced (recorded in")) << cluster.log();
    EXPECT_EQ(schedd_reset(cluster.port, "nodeA"), -1);
    EXPECT_TRUE(cluster.waitForLog("ScheddReset command for \"nodeA\" discarded. Schedd has been fenced."));
    EXPECT_EQ(move_check(cluster.port, "nodeB", "nodeA.1", "nodeA"), 2);
    // Nor does a fenced job manager take jobs in.
    EXPECT_EQ(move_check(cluster.port, "nodeA", "nodeX.1", "nodeX"), 5);

    // Only an administrator lifts it; then the job manager is served again, also after a restart.
    harness::Outcome plain = cluster.command(KZRFENCE, {"-u", "nodeA"}, kNobody);
    EXPECT_EQ(plain.status, 1) << plain.out << plain.err;
    harness::Outcome lifted = cluster.command(KZRFENCE, {"-u", "nodeA"});
    EXPECT_EQ(lifted.status, 0) << lifted.out << lifted.err;
    EXPECT_NE(lifted.out.find("The Kelda_schedd on host nodeA is no longer fenced."), std::string::npos);
    EXPECT_EQ(schedd_reset(cluster.port, "nodeA"), 0x10000);
    restart();
    EXPECT_EQ(cluster.occurrences("The Kelda_schedd on nodeA is fenced (recorded in"), 1);
    EXPECT_EQ(schedd_reset(cluster.port, "nodeA"), 0x10000);
}

}  // namespace
}  // namespace resmgr_test
