// Virtual IP addresses of checkpointable parallel steps in a real Kelda_schedd among test execution
// daemons, with the virtual-IP server stand-in (peers/vipserver) holding the pool. Each test runs in a
// network namespace of its own (its loopback up), so the job manager's alias is mounted on that loopback
// and seen with ip(8) without touching the machine's own interfaces.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/model/CkptParms.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/Node.h"
#include "kzrapi/model/StepVars.h"
#include "tests/schedd/startd_cluster.h"

namespace {

using schedd_test::kWaitMs;
using schedd_test::machine_name;

constexpr int kNobody = 65534;
constexpr long long kDispatch = 1700000000;

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p) != nullptr) {
            out += buf;
        }
        ::pclose(p);
    }
    return out;
}

// The nodes of the steps: one node with a master task (index 0) and a task of two instances per machine
// (index 1); with machines, the instances placed on them in order (ids 0 for the master, then 1, 2, ...).
void add_node(Step& step, const std::vector<std::string>& machines = {}) {
    Node* node = new Node();
    node->index(0);
    Task* master = new Task();
    master->index(0);
    master->taskType(Task::MASTER_TASK);
    Task* task = new Task();
    task->index(1);
    task->instancesPerMachine(2);
    task->numTasks(6);
    int id = 0;
    if (!machines.empty()) {
        master->addTaskInstance(new TaskInstance(id++, string(machines[0].c_str())));
    }
    for (const std::string& m : machines) {
        for (int k = 0; k < 2; ++k) {
            task->addTaskInstance(new TaskInstance(id++, string(m.c_str())));
        }
    }
    node->addTask(master);
    node->addTask(task);
    step.addNode(node);
}

class ScheddVip : public schedd_test::StartdCluster {
protected:
    static void SetUpTestSuite() {
        // A network of this test's own: the daemons it starts inherit it.
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "a network namespace needs root";
        ASSERT_EQ(std::system("/sbin/ip link set lo up"), 0);
        StartdCluster::SetUpTestSuite();
    }

    void start() {
        KELDA_REQUIRE_ROOT("the job manager runs as root");
        const int vip_port = harness::free_port(SOCK_STREAM);
        std::string pool = "--pool=ckptnet/255.255.255.0/";
        for (int i = 1; i <= 9; ++i) {
            pool += (i > 1 ? "," : "") + std::string("10.77.0.") + std::to_string(i);
        }
        vipLog = cluster.dir.file("vip.log");
        vipState = cluster.dir.file("vip.state");
        vipserver.start({VIPSERVER, "-f", "--no-config", "--stream-port=" + std::to_string(vip_port),
                         "--munge-socket=" + harness::SuiteMunged::socket(), "--log=" + vipLog,
                         "--state=" + vipState, pool},
                        vipLog + ".out");
        ASSERT_TRUE(harness::eventually(
            [&] { return harness::read_file(vipLog).find("Ready:") != std::string::npos; }, kWaitMs))
            << harness::read_file(vipLog) << harness::read_file(vipLog + ".out");
        ckptDir = cluster.dir.file("ckpt");
        ASSERT_EQ(::mkdir(ckptDir.c_str(), 0777), 0);
        ASSERT_EQ(::chmod(ckptDir.c_str(), 0777), 0);
        addMachines(3);
        cluster.debug = "D_STEP D_CKPT";
        writeConfiguration();
        startNegotiator();
        startSchedd("VIPSERVER_LIST = ckptnet=127.0.0.1:" + std::to_string(vip_port) + "\n");
        for (int i = 0; i < 3; ++i) {
            startStartd(i, {"--report=2,4"});
        }
    }

    // A job of nobody's with one checkpointable parallel step of the node above, its checkpoint file
    // ckptDir/file; restart marks it to start from its checkpoint. The step id.
    std::string submitStep(const std::string& file, bool restart = false) {
        std::string host;
        int n = -1;
        EXPECT_TRUE(schedd_test::get_jobid(cluster.streamPort, host, n));
        Job* job = schedd_test::make_job(host, n, 1, 1);
        Credential* cred = new Credential();
        cred->uid(kNobody);
        cred->gid(kNobody);
        cred->userName("nobody");
        job->credential(*cred);
        JobStep::cursor_t c = nullptr;
        Step* s = job->getFirstStep(c);
        s->jobType(Step::PARALLEL_JOB);
        s->stepVars()->checkpoint(3);
        s->stepVars()->ckptDir(string(ckptDir.c_str()));
        s->stepVars()->ckptFile(string(file.c_str()));
        s->stepVars()->flags(s->stepVars()->flags() | StepVars::CHECKPOINT | StepVars::RESTARTABLE |
                             (restart ? StepVars::RESTART_FROM_CKPT : 0));
        add_node(*s);
        const std::string id = std::string(job->id().data()) + ".0";
        std::string exe = cluster.dir.file("program.sh");
        std::ofstream(exe) << "#!/bin/sh\necho hello\n";
        std::string jcf = cluster.dir.file("job.cmd");
        std::ofstream(jcf) << "#KZ queue\n";
        schedd_test::Submission sub = schedd_test::send_job(cluster.streamPort, job, {exe}, jcf);
        EXPECT_EQ(sub.a2, 1);
        return id;
    }

    int startOn3(const std::string& step) {
        std::vector<std::string> names = {machine_name(0), machine_name(1), machine_name(2)};
        return jobStart(step, {0, 1, 2}, 3, false, [&](Step& s) { add_node(s, names); });
    }

    std::string state() const { return harness::read_file(vipState); }
    std::string aliases() const { return run("/sbin/ip -o addr show dev lo"); }

    void TearDown() override {
        if (HasFailure()) {
            std::cerr << "vipserver log:\n" << harness::read_file(vipLog) << "state:\n" << state();
        }
        vipserver.stop();
        StartdCluster::TearDown();
    }

    schedd_test::Process vipserver;
    std::string vipLog;
    std::string vipState;
    std::string ckptDir;
};

// A step on 3 machines takes 5 addresses (the machines 0 to 2 in order, the master the fourth, the job
// manager's alias the fifth), writes them into its checkpoint subdirectory as its owner, is restarted
// from its checkpoint on the same addresses with a new alias, and gives them all back at its end.
TEST_F(ScheddVip, AStepsAddressesAreReservedWrittenTakenAgainAtItsRestartAndGivenBack) {
    start();
    const std::string step = submitStep("ck");
    ASSERT_EQ(startOn3(step), 1) << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("Got 5 virtual addresses for network ckptnet")) << cluster.log();
    EXPECT_NE(aliases().find("10.77.0.5/24"), std::string::npos) << aliases() << cluster.log();
    const std::string subdir = ckptDir + "/ck.vip";
    EXPECT_EQ(harness::read_file(subdir + "/.ckpt_vip.dat"),
              "KZ_API_VERSION::version=410\n"
              "STEP_ZOL::virtual_ip=10.77.0.4\n"
              "STEP::step_pmd_count=3\n"
              "STEP_PMD::virtual_ip=10.77.0.1:task_instance_count=2\n"
              "TASK_INSTANCE::task_id=1:task_instance_adapter_count=0\n"
              "TASK_INSTANCE::task_id=2:task_instance_adapter_count=0\n"
              "STEP_PMD::virtual_ip=10.77.0.2:task_instance_count=2\n"
              "TASK_INSTANCE::task_id=3:task_instance_adapter_count=0\n"
              "TASK_INSTANCE::task_id=4:task_instance_adapter_count=0\n"
              "STEP_PMD::virtual_ip=10.77.0.3:task_instance_count=2\n"
              "TASK_INSTANCE::task_id=5:task_instance_adapter_count=0\n"
              "TASK_INSTANCE::task_id=6:task_instance_adapter_count=0\n")
        << cluster.log();
    EXPECT_EQ(harness::read_file(subdir + "/.polyfold_job_id.dat"), step + std::string(1, '\0'));
    for (const std::string& f : {subdir, subdir + "/.ckpt_vip.dat", subdir + "/.polyfold_job_id.dat"}) {
        struct stat st {};
        ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(static_cast<int>(st.st_uid), kNobody) << f;
    }
    for (int i = 1; i <= 5; ++i) {
        EXPECT_NE(state().find("10.77.0." + std::to_string(i) + " " + step + " " + step + "\n"),
                  std::string::npos)
            << state();
    }

    // A checkpoint, then the step vacated: its addresses go back, and its restart takes them again.
    MungeCredential::setLocalHost(machine_name(0).c_str());
    {
        frame_test::Client c;
        ASSERT_TRUE(c.connectTcp(cluster.streamPort, KIND_STARTD));
        ASSERT_TRUE(c.begin(94, KIND_STARTD, KIND_SCHEDD));
        Ref<CkptParms> p(new CkptParms(3), "order");
        p->stepId(string(step.c_str()));
        p->kind(CkptParms::CKPT);
        Element* e = p.get();
        EXPECT_TRUE(c.stream().route(e) && c.send());
        c.endTransmission();
    }
    for (int event : {CkptUpdateData::STARTED, CkptUpdateData::ENDED}) {
        frame_test::Client c;
        ASSERT_TRUE(c.connectTcp(cluster.streamPort, KIND_STARTD));
        ASSERT_TRUE(c.begin(93, KIND_STARTD, KIND_SCHEDD));
        Ref<CkptUpdateData> u(new CkptUpdateData(), "update");
        u->stepId(string(step.c_str()));
        u->event(event);
        Element* e = u.get();
        EXPECT_TRUE(c.stream().route(e) && c.send());
        c.endTransmission();
        // Each connection has a thread of its own at the job manager: the end goes once the start is in,
        // as a starter's updates come in order.
        if (event == CkptUpdateData::STARTED) {
            ASSERT_TRUE(harness::eventually(
                [&] { return cmCount("Checkpoint update (CKPT_START) for step " + step + " from ") == 1; },
                kWaitMs))
                << cmLog() << cluster.log();
        }
    }
    MungeCredential::setLocalHost(nullptr);
    ASSERT_TRUE(harness::eventually(
        [&] { return cmCount("Checkpoint update (CKPT_END) for step " + step + " from ") == 1; }, kWaitMs))
        << cmLog() << cluster.log();
    for (int i = 0; i < 3; ++i) {
        jobStatus(i, step, kDispatch, Status::STATE_VACATED);
    }
    ASSERT_TRUE(cluster.waitForLog(step + ": Released 5 addresses on network ckptnet.")) << cluster.log();
    EXPECT_EQ(aliases().find("10.77.0.5/"), std::string::npos) << aliases();
    EXPECT_EQ(state().find(" " + step + " " + step), std::string::npos) << state();

    ASSERT_EQ(startOn3(step), 1) << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("Re-using addresses on network ckptnet on restart.")) << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("RESTART: master address virtual is set to 10.77.0.4")) << cluster.log();
    // The master and machine addresses held again, and a new alias.
    for (int i : {1, 2, 3, 4, 6}) {
        EXPECT_NE(state().find("10.77.0." + std::to_string(i) + " " + step + " " + step + "\n"),
                  std::string::npos)
            << i << "\n"
            << state();
    }
    EXPECT_NE(aliases().find("10.77.0.6/24"), std::string::npos) << aliases();

    for (int i = 0; i < 3; ++i) {
        jobStatus(i, step, kDispatch, Status::STATE_COMPLETED);
    }
    ASSERT_TRUE(harness::eventually(
        [&] { return cluster.occurrences(step + ": Released 5 addresses on network ckptnet.") == 2; },
        kWaitMs))
        << cluster.log();
    EXPECT_EQ(state().find(" " + step + " " + step), std::string::npos) << state();
    EXPECT_EQ(aliases().find("10.77.0."), std::string::npos) << aliases();
}

// A job manager that restarts while the step runs still takes its alias down and gives back all five
// addresses at the step's end.
TEST_F(ScheddVip, AJobManagerRestartedDuringTheStepStillGivesEverythingBackAtItsEnd) {
    start();
    const std::string step = submitStep("again");
    ASSERT_EQ(startOn3(step), 1) << cluster.log();
    ASSERT_TRUE(cluster.waitForLog("->Running(new)")) << cluster.log();
    ASSERT_NE(aliases().find("10.77.0.5/24"), std::string::npos) << aliases() << cluster.log();
    cluster.schedd.kill();
    ::truncate(cluster.logFile.c_str(), 0);
    cluster.startSchedd();
    ASSERT_TRUE(cluster.waitStarted()) << cluster.log();
    for (int i = 0; i < 3; ++i) {
        jobStatus(i, step, kDispatch, Status::STATE_COMPLETED);
    }
    ASSERT_TRUE(cluster.waitForLog(step + ": Released 5 addresses on network ckptnet.")) << cluster.log();
    EXPECT_EQ(state().find(" " + step + " " + step), std::string::npos) << state();
    EXPECT_EQ(aliases().find("10.77.0."), std::string::npos) << aliases();
}

// Restarts whose file is not this step's, or not one of this version, or short of machines, fail with
// their text and hold no address.
TEST_F(ScheddVip, ARestartFromABadOrForeignFileIsRejectedAndHoldsNothing) {
    start();
    const std::string owner = submitStep("owner");
    ASSERT_EQ(startOn3(owner), 1) << cluster.log();
    ASSERT_TRUE(cluster.waitForLog("Got 5 virtual addresses for network ckptnet")) << cluster.log();
    const std::string held = state();
    const std::string good = harness::read_file(ckptDir + "/owner.vip/.ckpt_vip.dat");

    struct Case {
        const char* name;
        std::string file;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"foreign", good, "is not step "},
        {"version", "KZ_API_VERSION::version=400\n" + good.substr(good.find('\n') + 1),
         "was created with KZ_API_VERSION 400.  This Schedd is running 410."},
        {"short",
         "KZ_API_VERSION::version=410\nSTEP_ZOL::virtual_ip=10.77.0.4\nSTEP::step_pmd_count=1\n"
         "STEP_PMD::virtual_ip=10.77.0.1:task_instance_count=2\n"
         "TASK_INSTANCE::task_id=1:task_instance_adapter_count=0\n"
         "TASK_INSTANCE::task_id=2:task_instance_adapter_count=0\n",
         "has pmd count of 1, but this job step has at least 2 machines."},
    };
    for (const Case& c : cases) {
        const std::string dir = ckptDir + "/" + c.name + ".vip";
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        std::ofstream(dir + "/.ckpt_vip.dat") << c.file;
        std::ofstream(dir + "/.polyfold_job_id.dat") << "x";
        const std::string step = submitStep(c.name, true);
        EXPECT_EQ(startOn3(step), -1) << c.name << cluster.log();
        EXPECT_TRUE(cluster.waitForLog(c.text)) << c.name << cluster.log();
        EXPECT_TRUE(cluster.waitForLog(step +
                                       ": Errors encountered while adding PolyFold virtual IP addresses "
                                       "to job step on restart from a checkpoint."))
            << c.name << cluster.log();
        EXPECT_EQ(state(), held) << c.name;
    }
    // A link in place of the file is not followed.
    const std::string dir = ckptDir + "/link.vip";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::symlink((ckptDir + "/owner.vip/.ckpt_vip.dat").c_str(), (dir + "/.ckpt_vip.dat").c_str()), 0);
    const std::string step = submitStep("link", true);
    EXPECT_EQ(startOn3(step), -1) << cluster.log();
    EXPECT_TRUE(cluster.waitForLog(step + ": Unable to open file " + dir + "/.ckpt_vip.dat for reading"))
        << cluster.log();
    EXPECT_EQ(state(), held);
}

}  // namespace
