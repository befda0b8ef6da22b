// The resource manager's job and step mirror as the job managers' events change it, and the machine
// monitor's down decision on a test clock.
#include <gtest/gtest.h>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/ConfigParser.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/model/RmEvent.h"
#include "resmgr/JobMirror.h"
#include "resmgr/MachineMonitor.h"
#include "resmgr/MachineTable.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/rmdSchedulerRegistrationManager.h"

namespace {

// Steps are numbered from 0 and named after the job: make_job("node1.1", 2) gives node1.1.0 and
// node1.1.1. The pointer comes back bare, so each test puts it into a Ref at once.
Job* make_job(const char* id, int steps) {
    Job* job = Job::_allocFcn();
    job->id(id);
    job->scheddHost("node1");
    for (int i = 0; i < steps; ++i) {
        Step* s = Step::_allocFcn();
        s->id((string(id) + "." + std::to_string(i).c_str()));
        s->number(i);
        job->addStep(s);
    }
    return job;
}

// The ids are copied out because the chosen steps end with the loop. The order is that of
// allSteps, and the tests compare it too.
std::vector<std::string> step_ids(JobMirror& m) {
    std::vector<std::string> out;
    for (ChosenStep& c : m.allSteps()) {
        out.push_back(c.step->id().data());
    }
    return out;
}

// A state change event as a job manager sends it; applied to the mirror at once.
int apply_change(JobMirror& m, const char* step, int state, int code, long long date = 1700000000) {
    Ref<JobStateChangeRmEvent> e(new JobStateChangeRmEvent(), "test");
    e->stepId = step;
    e->state = state;
    e->completionCode = code;
    e->completionDate = date;
    return m.changeStepState(*e);
}

class MirrorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        register_model_allocators();
        // Steps made through this pointer, by make_job or by a test directly, are ResMgrStep
        // objects, which the completionDate check below depends on.
        Step::_allocFcn = &ResMgrStep::createNew;
    }
    JobMirror mirror;
};

TEST_F(MirrorTest, AJobIsAddedOnceWithItsSteps) {
    // The two jobs share an id but have two and three steps, so the list of step ids shows which
    // copy the mirror holds.
    Ref<Job> a(make_job("node1.1", 2), "test");
    Ref<Job> again(make_job("node1.1", 3), "test");
    EXPECT_EQ(mirror.addJob(a.get()), 0);
    EXPECT_EQ(mirror.addJob(again.get()), -1);
    EXPECT_EQ(step_ids(mirror), (std::vector<std::string>{"node1.1.0", "node1.1.1"}));
    // The all-jobs event replaces the mirrored copy and its steps.
    EXPECT_EQ(mirror.updateJob(again.get()), 0);
    EXPECT_EQ(step_ids(mirror), (std::vector<std::string>{"node1.1.0", "node1.1.1", "node1.1.2"}));
    // Compared by address, since both copies have the same id: the mirror must now hold the new
    // object itself.
    EXPECT_EQ(mirror.findStep("node1.1.2").job.get(), again.get());
}

TEST_F(MirrorTest, ARunningStepKeepsItsJobUntilItHasEnded) {
    Ref<Job> a(make_job("node1.2", 2), "test");
    mirror.addJob(a.get());
    // The id with the "@node1" suffix reaches the same step as the bare id used for the end event
    // below.
    EXPECT_EQ(apply_change(mirror, "node1.2.1@node1", Step::STATE_RUNNING, 0), 0);
    // -2 means that a step is still running, and the job stays with both its steps; -1, further
    // down, means that there is no such job.
    EXPECT_EQ(mirror.deleteJob("node1.2"), -2);
    EXPECT_EQ(step_ids(mirror).size(), 2u);
    EXPECT_EQ(apply_change(mirror, "node1.2.1", Step::STATE_COMPLETED, 7), 0);
    // Step 0 has never run and does not hold the job back; only the running step 1 had to end
    // first.
    EXPECT_EQ(mirror.deleteJob("node1.2"), 0);
    EXPECT_TRUE(step_ids(mirror).empty());
    EXPECT_EQ(mirror.deleteJob("node1.2"), -1);
    // The steps left with their job, so a late event for one of them finds nothing to change.
    EXPECT_EQ(apply_change(mirror, "node1.2.0", Step::STATE_RUNNING, 0), -1);
}

TEST_F(MirrorTest, ARepeatedStateKeepsTheChangeTimeButTakesTheEndValues) {
    Ref<Job> a(make_job("node1.3", 1), "test");
    mirror.addJob(a.get());
    ASSERT_EQ(apply_change(mirror, "node1.3.0", Step::STATE_COMPLETED, 1), 0);
    ChosenStep s = mirror.findStep("node1.3.0");
    long long when = s.step->stateChangeTime();
    Step::state_code before = s.step->previousState();
    // Same state, but code 9 instead of 1 and a date 99 seconds later, so that what is kept and
    // what is taken can be told apart.
    ASSERT_EQ(apply_change(mirror, "node1.3.0", Step::STATE_COMPLETED, 9, 1700000099), 0);
    EXPECT_EQ(s.step->stateChangeTime(), when);
    EXPECT_EQ(s.step->previousState(), before);
    EXPECT_EQ(s.step->completionCode(), 9);
    EXPECT_EQ(dynamic_cast<ResMgrStep*>(s.step.get())->completionDate, 1700000099);
    // A state outside the step states is not applied.
    EXPECT_EQ(apply_change(mirror, "node1.3.0", 99, 0), -1);
}

TEST_F(MirrorTest, AnUpdatedStepTakesTheOldOnesPlaceInBothIndexes) {
    Ref<Job> a(make_job("node1.4", 3), "test");
    mirror.addJob(a.get());
    // The replacement has the id and number of the middle step and belongs to no job yet;
    // updateStep has to link it to the job.
    Ref<Step> replacement(Step::_allocFcn(), "test");
    replacement->id("node1.4.1");
    replacement->number(1);
    replacement->changeState(Step::STATE_RUNNING);
    EXPECT_EQ(mirror.updateStep(replacement.get()), 0);
    EXPECT_EQ(mirror.findStep("node1.4.1").step.get(), replacement.get());
    EXPECT_EQ(replacement->job(), a.get());
    // The walk goes through the job's own step list, the other index beside the lookup by id. With
    // the middle step replaced, an append at the end would show as 0, 2, 1.
    std::vector<std::string> order;
    JobStep::cursor_t c = nullptr;
    for (Step* s = a->getFirstStep(c); s != nullptr; s = a->getNextStep(c)) {
        order.push_back(s->id().data());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"node1.4.0", "node1.4.1", "node1.4.2"}));
    // updateStep only replaces: a step whose id the mirror does not know is refused with -1, not
    // added.
    Ref<Step> stranger(Step::_allocFcn(), "test");
    stranger->id("node9.9.9");
    EXPECT_EQ(mirror.updateStep(stranger.get()), -1);
    EXPECT_EQ(mirror.changeJobMgr("node1.4", "node7"), 0);
    EXPECT_EQ(a->scheddHost(), string("node7"));
}

TEST_F(MirrorTest, AQueryKeepsItsJobAliveWhenTheJobLeavesMeanwhile) {
    Ref<Job> a(make_job("node1.5", 1), "test");
    mirror.addJob(a.get());
    // Kept only to compare addresses; it holds no reference. With the test's own Ref reset below,
    // the job lives on through the mirror and then through the chosen step.
    Job* raw = a.get();
    a.reset();
    ChosenStep held = mirror.findStep("node1.5.0");
    EXPECT_EQ(mirror.deleteJob("node1.5"), 0);
    // The chosen step still has its job: both stay until the answer is written.
    ASSERT_TRUE(held.job);
    EXPECT_EQ(held.job.get(), raw);
    EXPECT_EQ(held.step->job(), raw);
    EXPECT_EQ(held.job->id(), string("node1.5"));
}

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        register_model_allocators();
        Machine::_allocFcn = &ResMgrDaemon::allocResMgrMachine;
        KzConfigParser parser;
        KzStanzaSet set;
        // The name "unconfigured" used below is missing here on purpose.
        ASSERT_EQ(parser.parseText("machine nodeA {\n}\nmachine nodeB {\n}\nmachine nodeC {\n}\n",
                                   "monitor.conf", set),
                  0);
        KzConfig::install(set);
        // From here kz_time() follows the test clock, which moves only when a test advances it, so
        // ages are exact to the second.
        kz_set_clock(&clock);
    }
    void TearDown() override {
        // The clock is a member of the fixture and dies with it, so it must be uninstalled before
        // that.
        kz_set_clock(nullptr);
        Machine::clear_table();
        KzConfig::initialize();
    }
    // Finds or creates the machine and dates its last report age seconds before the test clock's
    // present, so the clock must be installed first.
    Ref<ResMgrMachine> machine(const char* name, int flags, long long age) {
        Ref<ResMgrMachine> m = MachineTable::find(name, true);
        m->set_flag(flags);
        m->time_stamp = kz_time() - age;
        return m;
    }

    TestClock clock;
    MachineTable table;
    rmdSchedulerRegistrationManager registry;
    // Declared last because it is built from the table and the registry, which must exist before
    // it and outlive it.
    MachineMonitor monitor{table, registry, nullptr};
};

TEST_F(MonitorTest, AMachineIsDownOnlyWhenItsReportIsOlderThanTheInterval) {
    // The limit itself still counts as up: with an interval of 300, an age of 300 passes and 301
    // does not.
    Ref<ResMgrMachine> exact = machine("nodeA", ResMgrMachine::RESD_STARTD_UP, 300);
    Ref<ResMgrMachine> late = machine(
        "nodeB",
        ResMgrMachine::RESD_STARTD_UP | ResMgrMachine::RESD_CONNECTED | ResMgrMachine::RESD_SCHEDD_UP, 301);
    // Machines that never reported, or are not in the configuration, are never taken down.
    Ref<ResMgrMachine> silent = machine("nodeC", 0, 1000);
    // Up and 1000 seconds old, it would be late by age alone; only its absence from the
    // configuration spares it.
    Ref<ResMgrMachine> gone = machine("unconfigured", ResMgrMachine::RESD_STARTD_UP, 1000);
    LogCapture log(D_ALWAYS | D_SCHEDULER);
    monitor.monitor_machines(300);
    EXPECT_FALSE(log.contains("resd_machine nodeA down"));
    EXPECT_TRUE(log.contains("resd_machine nodeB down"));
    EXPECT_FALSE(log.contains("resd_machine unconfigured down"));
    EXPECT_FALSE(log.contains("resd_machine nodeC down"));
    EXPECT_TRUE(exact->flag(ResMgrMachine::RESD_STARTD_UP));
    EXPECT_FALSE(late->flag(ResMgrMachine::RESD_STARTD_UP | ResMgrMachine::RESD_CONNECTED |
                            ResMgrMachine::RESD_SCHEDD_UP));
    EXPECT_EQ(late->get_startd_state(), string("Down"));
    EXPECT_EQ(late->get_schedd_state(), ResMgrMachine::SCHEDD_DOWN);
    EXPECT_TRUE(log.contains("Send KZR_MACHINE_DOWN_EVENT for machine nodeB"));
    EXPECT_TRUE(log.contains("Send KZR_JOB_MGR_DOWN_EVENT"));
    EXPECT_TRUE(gone->flag(ResMgrMachine::RESD_STARTD_UP));
    // One second on, nodeA is late too; nodeB, down already, is not taken down again.
    log.clear();
    // nodeA is now 301 seconds old and nodeB 302, but nodeB lost its up flags in the first pass.
    clock.advance(1);
    monitor.monitor_machines(300);
    EXPECT_TRUE(log.contains("resd_machine nodeA down"));
    EXPECT_FALSE(log.contains("resd_machine nodeB down"));
}

}  // namespace
