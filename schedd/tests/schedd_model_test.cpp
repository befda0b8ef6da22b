// The job manager's model without the process around it: the job and step trees, the step state
// bookkeeping, the machine step queues, and the class checks.
#include <gtest/gtest.h>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/ConfigParser.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanzaSet.h"
#include "kzrapi/model/KzResourceReq.h"
#include "kzrapi/model/Node.h"
#include "kzrapi/model/Task.h"
#include "kzrapi/thread/Thread.h"
#include "schedd/KwDaemon.h"
#include "schedd/KwJob.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"
#include "tests/harness/harness.h"

bool fsmCheck(int step_state, int current_status, int received_status);

namespace {

// One daemon object for the whole program: it installs the job manager's factories.
KwDaemon& daemon_object() {
    static KwDaemon* d = new KwDaemon(1);
    return *d;
}

int next_job = 1;

// A job of the built-in scheduler with n steps, made through the installed factories.
KwJob* make_job(int n, const char* scheduler = "") {
    KwJob* job = static_cast<KwJob*>(Job::_allocFcn());
    int number = next_job++;
    job->scheddHost("node1");
    job->number(number);
    job->id(string("node1.") + std::to_string(number).c_str());
    job->schedulerId(scheduler);
    for (int i = 0; i < n; ++i) {
        Step* s = Step::_allocFcn();
        s->id(job->id() + "." + std::to_string(i).c_str());
        s->stepVars(new StepVars());
        job->addStep(s);
    }
    return job;
}

ScheddStep* step_of(KwJob* job, int i) {
    JobStep::cursor_t c = nullptr;
    Step* s = job->getFirstStep(c);
    for (int k = 0; k < i; ++k) {
        s = job->getNextStep(c);
    }
    return daemon_object().store().findStep(s->id(), "test");
}

// The step into a state, an end state as the lifecycle enters it (with the step's end).
void move(ScheddStep* s, int state) {
    s->Lock("test", __LINE__);
    if (StepFinish::endState(state)) {
        daemon_object().lifecycle().enterEndState(s, state);
    } else {
        daemon_object().store().requeueStep(s, state);
    }
    s->UnLock("test", __LINE__);
}

class ScheddModel : public ::testing::Test {
protected:
    void SetUp() override { daemon_object(); }
    KwDaemon& d() { return daemon_object(); }
};

TEST_F(ScheddModel, InsertJobFillsTreesAndCounters) {
    KwJob* job = make_job(2);
    int jobs = d().store().jobCount();
    int steps = d().store().stepCount();
    int idle = d().counters().counter(KwDaemon::C_IDLE);
    EXPECT_EQ(d().store().insertJob(job, 0), 0);
    EXPECT_EQ(d().store().jobCount(), jobs + 1);
    EXPECT_EQ(d().store().stepCount(), steps + 2);
    EXPECT_EQ(d().counters().counter(KwDaemon::C_IDLE), idle + 2);
    // An empty scheduler id becomes the built-in scheduler's.
    EXPECT_STREQ(job->schedulerId().data(), "_Keldanoria_scheduler_ID_");

    // findStep takes a reference; an unknown id takes none.
    ScheddStep* s = step_of(job, 0);
    ASSERT_NE(s, nullptr);
    int refs = s->display_ref();
    ScheddStep* again = d().store().findStep(s->id(), "test");
    EXPECT_EQ(again->display_ref(), refs + 1);
    again->rel_stepRef("test");
    s->rel_stepRef("test");
    EXPECT_EQ(d().store().findStep(string("no.such.step"), "test"), nullptr);

    // A second job with the same id is refused and leaves the first alone.
    LogCapture log;
    KwJob* dup = make_job(1);
    dup->id(job->id());
    EXPECT_EQ(d().store().insertJob(dup, 0), 1);
    EXPECT_EQ(
        log.count(("insertJob: ATTENTION Job " + std::string(job->id().data()) + " is a duplicate.").c_str()),
        1);
    EXPECT_EQ(d().store().stepCount(), steps + 2);
    delete dup;

    idle = d().counters().counter(KwDaemon::C_IDLE);
    d().store().deleteJob(job);
    EXPECT_EQ(d().store().jobCount(), jobs);
    EXPECT_EQ(d().store().stepCount(), steps);
    // Deleting takes the steps out of the trees; their counts stay with the bookkeeping of their states.
    EXPECT_EQ(d().counters().counter(KwDaemon::C_IDLE), idle);
}

TEST_F(ScheddModel, CompletionIsCountedOnceAndEndsTheJobOnce) {
    KwJob* job = make_job(2);
    ASSERT_EQ(d().store().insertJob(job, 0), 0);
    ScheddStep* a = step_of(job, 0);
    ScheddStep* b = step_of(job, 1);
    int runs = d().stepFinish().stepsHaveTerminatedRuns();

    int running = d().counters().counter(KwDaemon::C_RUNNING);
    int completed = d().counters().counter(KwDaemon::C_COMPLETED);
    move(a, Step::STATE_RUNNING);
    EXPECT_EQ(d().counters().counter(KwDaemon::C_RUNNING), running + 1);
    LogCapture log;
    move(a, Step::STATE_COMPLETED);
    EXPECT_EQ(d().counters().counter(KwDaemon::C_RUNNING), running);
    EXPECT_EQ(d().counters().counter(KwDaemon::C_COMPLETED), completed + 1);
    EXPECT_EQ(log.count("state change Idle(old)->Running(cur)->Completed(new)"), 1);
    EXPECT_EQ(a->job()->completedStepCount(), 1);

    // Requeueing into the state the step is in writes no trace and counts no second completion, which
    // would end the job while step b still runs.
    move(b, Step::STATE_RUNNING);
    move(a, Step::STATE_COMPLETED);
    EXPECT_EQ(log.count("state change"), 2);
    EXPECT_EQ(a->job()->completedStepCount(), 1);
    EXPECT_EQ(d().counters().counter(KwDaemon::C_COMPLETED), completed + 1);
    EXPECT_FALSE(harness::eventually([&] { return d().stepFinish().stepsHaveTerminatedRuns() > runs; }, 200));

    int jobs = d().store().jobCount();
    move(b, Step::STATE_REMOVED);
    EXPECT_TRUE(harness::eventually([&] { return d().stepFinish().stepsHaveTerminatedRuns() == runs + 1; }));
    EXPECT_FALSE(
        harness::eventually([&] { return d().stepFinish().stepsHaveTerminatedRuns() > runs + 1; }, 200));
    // The finished job has left the trees.
    EXPECT_EQ(d().store().jobCount(), jobs - 1);
    a->rel_stepRef("test");
    b->rel_stepRef("test");
}

TEST_F(ScheddModel, RestoredFinishedStepsAndHeldSteps) {
    // A step restored as finished is not counted again in its job.
    KwJob* done = make_job(1);
    JobStep::cursor_t c = nullptr;
    done->getFirstStep(c)->restoreState(Step::STATE_COMPLETED, Step::STATE_RUNNING, 1);
    ASSERT_EQ(d().store().insertJob(done, 1), 0);
    ScheddStep* s = step_of(done, 0);
    EXPECT_EQ(s->job()->completedStepCount(), 0);
    s->rel_stepRef("test");
    d().store().deleteJob(done);

    // A held step leaves the held counter where it was once it has ended.
    KwJob* job = make_job(1);
    c = nullptr;
    job->getFirstStep(c)->stepVars()->holdKind(1);
    int held = d().counters().counter(KwDaemon::C_HELD);
    ASSERT_EQ(d().store().insertJob(job, 0), 0);
    EXPECT_EQ(d().counters().counter(KwDaemon::C_HELD), held + 1);
    ScheddStep* h = step_of(job, 0);
    move(h, Step::STATE_RUNNING);
    EXPECT_EQ(d().counters().counter(KwDaemon::C_HELD), held + 1);
    move(h, Step::STATE_COMPLETE_PENDING);
    move(h, Step::STATE_COMPLETED);
    EXPECT_EQ(d().counters().counter(KwDaemon::C_HELD), held);
    h->rel_stepRef("test");
    d().store().deleteJob(job);
}

TEST(ScheddStates, FsmCheck) {
    EXPECT_FALSE(fsmCheck(21, 18, 4));
    EXPECT_FALSE(fsmCheck(21, 18, 3));
    EXPECT_TRUE(fsmCheck(21, 18, 2));
    EXPECT_TRUE(fsmCheck(20, 18, 4));
}

TEST_F(ScheddModel, MachineStepQueueFollowsTheStatus) {
    ScheddMachine m("queuehost");
    KwJob* job = make_job(1);
    JobStep::cursor_t c = nullptr;
    KwStep* ks = static_cast<KwStep*>(job->getFirstStep(c));
    ScheddStep* s = new ScheddStep(ks);
    s->get_stepRef("test");
    Status st;
    struct Case {
        int code;
        bool queued;
        int state_after;
    };
    // Queued codes set the state and queue the step; 0, 11 and 13 only set it; others change nothing.
    const Case cases[] = {{1, true, 1},   {2, true, 2},   {4, true, 4},    {6, true, 6},    {7, true, 7},
                          {8, true, 8},   {10, true, 10}, {14, true, 14},  {18, true, 18},  {19, true, 19},
                          {20, true, 20}, {0, false, 0},  {11, false, 11}, {13, false, 13}, {3, false, 0},
                          {5, false, 0},  {9, false, 0},  {12, false, 0},  {15, false, 0},  {16, false, 0},
                          {17, false, 0}, {21, false, 0}};
    for (const Case& k : cases) {
        st.state(Status::state_code(0));
        EXPECT_EQ(s->requeueStep(&m, &st, Status::state_code(k.code)), k.state_after) << k.code;
        EXPECT_EQ(m.isQueued(s), k.queued) << k.code;
        s->dequeueStep(&m, &st);
        EXPECT_FALSE(m.isQueued(s)) << k.code;
    }
    // 4 over 4 takes the step off and appends it again at the tail.
    ScheddStep* other = new ScheddStep(ks);
    other->get_stepRef("test");
    Status st2;
    s->enqueueStep(&m, &st, Status::state_code(4));
    other->enqueueStep(&m, &st2, Status::state_code(4));
    EXPECT_EQ(m.queuePosition(s), 0);
    s->requeueStep(&m, &st, Status::state_code(4));
    EXPECT_EQ(m.queuePosition(s), 1);
    EXPECT_EQ(m.queuedStepCount(), 2);
    // A null machine leaves the status alone; an empty table slot answers 17.
    s->dequeueStep(nullptr, &st);
    EXPECT_EQ(st.state(), 4);
    EXPECT_EQ(s->enqueueStep(0, Status::state_code(4)), 17);
    s->dequeueStep(&m, &st);
    other->dequeueStep(&m, &st2);
    EXPECT_EQ(m.queuedStepCount(), 0);
    other->rel_stepRef("test");
    s->rel_stepRef("test");
    delete job;
}

// ---- Class checks.

class ClassChecks : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        daemon_object();
        KzConfigParser parser;
        KzStanzaSet set;
        const char* text =
            "class small {\n"
            "    WALL_CLOCK_LIMIT = 1:00:00, 30:00\n"
            "    DEFAULT_NODE_RESOURCES = ConsumableMemory(512)\n"
            "    DEFAULT_TASK_RESOURCES = ConsumableCpus(1)\n"
            "}\n"
            "class wide {\n"
            "    ALLOW_SCALE_ACROSS_JOBS = true\n"
            "}\n";
        ASSERT_EQ(parser.parseText(text, "classes.conf", set), 0);
        KzConfig::install(set);
    }
    // Twice: the stanzas an installation replaces are freed by the one after it.
    static void TearDownTestSuite() {
        KzConfig::initialize();
        KzConfig::initialize();
    }

    // A step of class cls with one node of two tasks (the first a master task when parallel).
    KwStep* step(const char* cls, bool parallel) {
        KwStep* s = static_cast<KwStep*>(Step::_allocFcn());
        s->id("node1.9.0");
        s->stepVars(new StepVars());
        s->stepVars()->className(cls);
        s->jobType(parallel ? Step::PARALLEL_JOB : Step::SERIAL_JOB);
        Node* n = new Node();
        for (int i = 0; i < 2; ++i) {
            Task* t = new Task();
            t->taskType(i == 0 && parallel ? Task::MASTER_TASK : 0);
            n->addTask(t);
        }
        s->addNode(n);
        return s;
    }
    static Node* node(KwStep* s) {
        ContextList<Node>::cursor_t c = nullptr;
        return s->nodes().next(c);
    }
    static Task* task(KwStep* s, int i) {
        ContextList<Task>::cursor_t c = nullptr;
        Task* t = node(s)->tasks().next(c);
        for (int k = 0; k < i; ++k) {
            t = node(s)->tasks().next(c);
        }
        return t;
    }
};

TEST_F(ClassChecks, WallClockTexts) {
    KwStep* s = step("small", false);
    string message = "untouched";
    s->stepVars()->wallClockLimits(3600, 1800);
    EXPECT_TRUE(s->validWallClockLimit(message));
    EXPECT_STREQ(message.data(), "untouched");
    s->stepVars()->wallClockLimits(7200, 3600);
    EXPECT_FALSE(s->validWallClockLimit(message));
    EXPECT_STREQ(
        message.data(),
        "The hard wall clock limit, 02:00:00, for step node1.9.0, exceeds the hard wall clock limit, "
        "01:00:00, for class small. The soft wall clock limit, 01:00:00, for step node1.9.0, exceeds "
        "the soft wall clock limit, 00:30:00, for class small. ");
    // A step without a limit passes; a class without a stanza is checked against "default" (unlimited).
    s->stepVars()->wallClockLimits(-1, -1);
    EXPECT_TRUE(s->validWallClockLimit(message));
    s->stepVars()->className("nosuchclass");
    s->stepVars()->wallClockLimits(999999, 999999);
    EXPECT_TRUE(s->validWallClockLimit(message));
    delete s;
}

TEST_F(ClassChecks, ScaleAcrossClass) {
    KwStep* s = step("small", false);
    string message;
    EXPECT_FALSE(s->validClass(message));
    EXPECT_STREQ(message.data(), "Class small does not allow jobs that require scale-across scheduling.\n");
    s->stepVars()->className("wide");
    EXPECT_TRUE(s->validClass(message));
    delete s;
}

TEST_F(ClassChecks, DefaultResources) {
    // A parallel step's master task gets no task defaults; the other task and the node do.
    KwStep* p = step("small", true);
    p->applyClassDefaultResources();
    EXPECT_EQ(node(p)->resourceReqs().count(), 1);
    EXPECT_EQ(task(p, 0)->resourceReqs().count(), 0);
    EXPECT_EQ(task(p, 1)->resourceReqs().count(), 1);
    delete p;

    // A serial step: every task. A node that asks only for RDMA still gets the node defaults; a task
    // with a requirement of its own keeps every task from getting the defaults.
    KwStep* s = step("small", false);
    ContextList<KzResourceReq>::cursor_t c = nullptr;
    node(s)->resourceReqs().insert_last(new KzResourceReq("RDMA", 1, 1), c);
    task(s, 1)->addResourceReq("ConsumableCpus", 4);
    s->applyClassDefaultResources();
    EXPECT_EQ(node(s)->resourceReqs().count(), 2);
    EXPECT_EQ(task(s, 0)->resourceReqs().count(), 0);
    EXPECT_EQ(task(s, 1)->resourceReqs().count(), 1);
    delete s;

    // A node asking for another resource keeps the node defaults away.
    KwStep* n = step("small", false);
    c = nullptr;
    node(n)->resourceReqs().insert_last(new KzResourceReq("ConsumableMemory", 64, 1), c);
    n->applyClassDefaultResources();
    EXPECT_EQ(node(n)->resourceReqs().count(), 1);
    EXPECT_EQ(task(n, 0)->resourceReqs().count(), 1);
    delete n;
}

}  // namespace
