// The negotiator's scheduler on its own: machines from an installed configuration, jobs built in memory,
// passes run by the test, and the start orders taken instead of sent.
#include "peers/negotiator/Scheduler.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/ConfigParser.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanzaSet.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/model/StepVars.h"

namespace {

constexpr const char* kHost = "schedd1";

class RecordingScheduler : public Scheduler {
public:
    RecordingScheduler() : Scheduler(1000) {}
    ~RecordingScheduler() override { stop(); }

    // "step on m1 m2" for each order, in the order sent.
    std::vector<std::string> started;
    long long last_dispatch = 0;

protected:
    void sendStart(Order& order) override {
        last_dispatch = order.dispatch_time;
        std::string line = order.step_id + " on";
        for (const std::string& m : order.machines) {
            line += " " + m;
        }
        started.push_back(line);
    }
};

struct StepSpec {
    int priority = 0;
    std::string klass;
    bool waits_for_earlier = false;
    int node_usage = StepVars::SHARED;
    long long start_date = 0;
};

class SchedulerTest : public ::testing::Test {
protected:
    void TearDown() override {
        KzConfig::initialize();
        KzConfig::initialize();
    }

    // Machines given as "name CLASS-LIST" lines of a configuration ("" for no CLASS line).
    void machines(const std::vector<std::pair<std::string, std::string>>& list) {
        // The classes the machines name exist (a class stanza each).
        std::string text = "class small {\n}\n";
        for (const auto& [name, classes] : list) {
            text +=
                "machine " + name + " {\n" + (classes.empty() ? "" : "    CLASS = " + classes + "\n") + "}\n";
        }
        KzConfigParser parser;
        KzStanzaSet set;
        ASSERT_EQ(parser.parseText(text.c_str(), "cluster.conf", set), 0);
        KzConfig::install(set);
        scheduler.loadMachines();
    }

    // A job of the given steps reported by the job manager; the ids of its steps.
    std::vector<std::string> arrive(const std::vector<StepSpec>& specs) {
        auto* job = new Job();
        int number = ++next_job;
        job->number(number);
        job->id(string(kHost) + "." + std::to_string(number).c_str());
        std::vector<std::string> ids;
        for (size_t i = 0; i < specs.size(); ++i) {
            auto* step = new Step();
            step->id(job->id() + "." + std::to_string(i).c_str());
            step->number(static_cast<int>(i));
            auto* vars = new StepVars();
            vars->userPriority(specs[i].priority);
            vars->className(specs[i].klass.c_str());
            vars->nodeUsage(specs[i].node_usage);
            vars->startDate(specs[i].start_date);
            if (specs[i].waits_for_earlier) {
                vars->dependency("(step0 == 0)");
            }
            step->stepVars(vars);
            job->addStep(step);
            ids.push_back(step->id().data());
        }
        jobs.emplace_back(job, "test");
        scheduler.jobArrived(kHost, job);
        return ids;
    }

    // The orders of the next pass, and the steps it tried.
    std::vector<std::string> pass(long long* tried = nullptr) {
        scheduler.started.clear();
        long long before = scheduler.triedSteps();
        scheduler.pass();
        if (tried != nullptr) {
            *tried = scheduler.triedSteps() - before;
        }
        return scheduler.started;
    }

    void completed(const std::string& id) {
        scheduler.report(kHost, Scheduler::REPORT_COMPLETED, id.c_str());
    }

    RecordingScheduler scheduler;
    std::vector<Ref<Job>> jobs;
    int next_job = 0;
};

using Orders = std::vector<std::string>;

TEST_F(SchedulerTest, PlacesByPriorityThenArrivalOnFreeSlotsOfTheClass) {
    machines({{"m1", ""}, {"m2", "small(2)"}});
    std::string low = arrive({{}})[0];
    std::string high = arrive({{5, ""}})[0];
    std::string later = arrive({{}})[0];
    std::string small1 = arrive({{0, "small"}})[0];
    std::string small2 = arrive({{0, "small"}})[0];
    std::string big = arrive({{9, "big"}})[0];

    // One No_Class slot (m1) and two small slots (m2): the higher priority first, then the others in
    // arrival order; the class no machine has waits.
    EXPECT_EQ(pass(), (Orders{high + " on m1", small1 + " on m2", small2 + " on m2"}));
    EXPECT_EQ(scheduler.idleSteps(), 3);
    EXPECT_EQ(pass(), Orders{});

    // Ending steps free their slots: the earlier low step goes before the later one.
    completed(high);
    EXPECT_EQ(pass(), Orders{low + " on m1"});
    scheduler.report(kHost, Scheduler::REPORT_REMOVED, later.c_str());
    completed(low);
    EXPECT_EQ(pass(), Orders{});
    EXPECT_EQ(scheduler.idleSteps(), 1);

    // A held step is passed over while its class has room.
    std::string held = arrive({{}})[0];
    std::string next = arrive({{}})[0];
    scheduler.hold(kHost, held.c_str(), 0);
    EXPECT_EQ(pass(), Orders{next + " on m1"});
}

// A not_shared step gets a machine that runs nothing else, and nothing else goes there while it runs.
TEST_F(SchedulerTest, ANotSharedStepHasItsMachineToItself) {
    machines({{"m1", "No_Class(2)"}, {"m2", "No_Class(2)"}});
    std::string shared = arrive({{}})[0];
    EXPECT_EQ(pass(), Orders{shared + " on m1"});
    std::string alone = arrive({{0, "", false, StepVars::NOT_SHARED}})[0];
    EXPECT_EQ(pass(), Orders{alone + " on m2"});
    // m2 has a free slot but is held whole; m1 takes the next shared step, and the next not_shared one waits.
    std::string second = arrive({{}})[0];
    EXPECT_EQ(pass(), Orders{second + " on m1"});
    std::string waiting = arrive({{0, "", false, StepVars::NOT_SHARED}})[0];
    std::string third = arrive({{}})[0];
    EXPECT_EQ(pass(), Orders{});
    completed(alone);
    EXPECT_EQ(pass(), Orders{waiting + " on m2"});
    completed(waiting);
    EXPECT_EQ(pass(), Orders{third + " on m2"});
}

TEST_F(SchedulerTest, APassTriesOnlyTheStepsNewToTheQueueOrThoseThatFreedSlotsCanTake) {
    machines({{"m1", ""}});
    std::vector<std::string> ids;
    for (int i = 0; i < 2000; ++i) {
        ids.push_back(arrive({{}})[0]);
    }
    long long tried = 0;
    // The first pass walks the class from its head and stops once the only slot is taken.
    EXPECT_EQ(pass(&tried), Orders{ids[0] + " on m1"});
    EXPECT_EQ(tried, 1);
    // Nothing changed: nothing is tried. One arrival: that step only.
    EXPECT_EQ(pass(&tried), Orders{});
    EXPECT_EQ(tried, 0);
    std::string last = arrive({{}})[0];
    EXPECT_EQ(pass(&tried), Orders{});
    EXPECT_EQ(tried, 1);
    // The slot is freed: the head of the queue takes it, and the walk stops there.
    completed(ids[0]);
    EXPECT_EQ(pass(&tried), Orders{ids[1] + " on m1"});
    EXPECT_EQ(tried, 1);
    EXPECT_EQ(scheduler.idleSteps(), 1999);
}

TEST_F(SchedulerTest, ALaterStepOfAJobGoesWhenTheEarlierOnesEnd) {
    machines({{"m1", ""}, {"m2", "small"}});
    std::vector<std::string> job = arrive({{0, "small"}, {0, "", true}});
    EXPECT_EQ(pass(), Orders{job[0] + " on m2"});
    EXPECT_EQ(pass(), Orders{});
    // The earlier step ends: the waiting one is tried again although no machine of its class was freed
    // (m1 was free all along).
    completed(job[0]);
    EXPECT_EQ(pass(), Orders{job[1] + " on m1"});
}

TEST_F(SchedulerTest, ARefusedOrRejectedStepWaitsBeforeItIsPlacedAgain) {
    machines({{"m1", ""}});
    struct Case {
        const char* name;
        bool refused;  // the start answered -1; otherwise a rejection report after the start
    };
    for (const Case& c : {Case{"refused", true}, Case{"rejected", false}}) {
        std::string id = arrive({{}})[0];
        ASSERT_EQ(pass(), Orders{id + " on m1"}) << c.name;
        if (c.refused) {
            // The order's dispatch time is the scheduler's; a refusal for another one is ignored.
            scheduler.startAnswered(id.c_str(), scheduler.last_dispatch + 1, -1);
            EXPECT_EQ(scheduler.idleSteps(), 0) << c.name;
            scheduler.startAnswered(id.c_str(), scheduler.last_dispatch, -1);
        } else {
            scheduler.report(kHost, Scheduler::REPORT_REJECTED, id.c_str());
        }
        EXPECT_EQ(scheduler.idleSteps(), 1) << c.name;
        EXPECT_EQ(pass(), Orders{}) << c.name;
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        EXPECT_EQ(pass(), Orders{id + " on m1"}) << c.name;
        completed(id);
    }
}

// What the job manager stored of a control request reaches the scheduler's copy: a step held, then
// released, waits and then goes; a new priority moves a waiting step ahead; the steps of an id are found
// with their owner, flags and limits.
TEST_F(SchedulerTest, StoredFlagsAndPriorityOfAControlRequestChangeThePlacement) {
    machines({{"m1", ""}});
    const long long times[3] = {5, 6, 7};
    std::vector<std::string> job = arrive({{}, {}});
    jobs.back()->credential(*new Credential(4101, 4101, "alice", "staff"));
    scheduler.flagsStored(job[0], Step::USER_HOLD, times);
    scheduler.flagsStored(job[1], Step::USER_HOLD, times);
    EXPECT_EQ(pass(), Orders{}) << "held steps wait";

    std::vector<Scheduler::StepView> views = scheduler.stepsOf(job[0].substr(0, job[0].rfind('.')));
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[0].id, job[0]);
    EXPECT_EQ(views[1].id, job[1]);
    EXPECT_EQ(views[0].owner_uid, 4101);
    EXPECT_EQ(views[0].owner_name, "alice");
    EXPECT_EQ(views[0].flags, Step::USER_HOLD);
    EXPECT_EQ(views[0].hold_times[2], 7);
    EXPECT_EQ(scheduler.stepsOf(job[1]).size(), 1u);
    EXPECT_TRUE(scheduler.stepsOf(job[0] + "9").empty());

    // Both released, the second first raised: it takes the one slot.
    scheduler.flagsStored(job[0], 0, times);
    scheduler.flagsStored(job[1], 0, times);
    scheduler.priorityStored(job[1], 9);
    EXPECT_EQ(pass(), Orders{job[1] + " on m1"});
    EXPECT_EQ(scheduler.stepsOf(job[1])[0].priority, 9);
    completed(job[1]);
    EXPECT_EQ(pass(), Orders{job[0] + " on m1"});
    scheduler.limitsStored(job[0], 600, 500);
    EXPECT_EQ(scheduler.stepsOf(job[0])[0].wall_hard, 600);
}

// A step is not placed before its start date: one whose date passed goes at once, one whose date is to
// come waits outside its class's queue (no pass tries it, freed machines or not) until its date is moved.
TEST_F(SchedulerTest, AStepIsNotPlacedBeforeItsStartDate) {
    machines({{"m1", ""}});
    const long long now = static_cast<long long>(kz_time());
    LogCapture log;
    StepSpec spec;
    spec.start_date = now + 3600;
    const std::string later = arrive({spec})[0];
    spec.start_date = now - 60;
    const std::string past = arrive({spec})[0];
    EXPECT_EQ(pass(), Orders{past + " on m1"});
    EXPECT_EQ(log.count(("step " + later + " stays idle: it waits for its start date").c_str()), 1)
        << log.text();
    completed(past);
    long long tried = 0;
    EXPECT_EQ(pass(&tried), Orders{});
    EXPECT_EQ(tried, 0);
    EXPECT_EQ(scheduler.idleSteps(), 1);
    // A date still to come keeps it waiting; none at all lets it go.
    scheduler.startDateStored(later, now + 7200);
    EXPECT_EQ(pass(), Orders{});
    scheduler.startDateStored(later, 0);
    EXPECT_EQ(pass(), Orders{later + " on m1"});
}

}  // namespace
