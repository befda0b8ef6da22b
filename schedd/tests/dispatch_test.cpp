// The job manager's dispatch without the process around it: the per-machine classification of job orders,
// the orders that need no execution daemon, the refusals of a start before anything is sent, job keys and
// switch table indexes, and the queue compression timer's rule.
#include <fcntl.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/ConfigParser.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanzaSet.h"
#include "kzrapi/file/JobQueue.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/KzNetworkUsage.h"
#include "kzrapi/model/RmStartJobStepParms.h"
#include "schedd/JobKeys.h"
#include "schedd/KwDaemon.h"
#include "schedd/KwJob.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"
#include "schedd/ScheddTimers.h"
#include "schedd/dispatch/Dispatch.h"
#include "schedd/dispatch/RmStartJobStepInboundTransaction.h"
#include "tests/harness/harness.h"

namespace {

KwDaemon& daemon_object() {
    static KwDaemon* d = new KwDaemon(1);
    return *d;
}

int next_job = 1;

// A job of one step in the trees (idle), then given the named machines (each with a Status of the given
// state) as a start order would; the step's record with a reference.
ScheddStep* dispatched_step(const std::vector<std::pair<std::string, int>>& machines, int job_type = 0,
                            int flags = 0) {
    KwJob* job = static_cast<KwJob*>(Job::_allocFcn());
    int number = next_job++;
    job->scheddHost("node1");
    job->number(number);
    job->id(string("unit.") + std::to_string(number).c_str());
    Step* s = Step::_allocFcn();
    s->id(job->id() + ".0");
    s->stepVars(new StepVars());
    s->jobType(job_type);
    s->flags(flags);
    job->addStep(s);
    EXPECT_EQ(daemon_object().store().insertJob(job, 0), 0);
    ScheddStep* step = daemon_object().store().findStep(s->id(), "test");
    Step::MachineStatusList::cursor_t at = nullptr;
    for (const auto& [name, state] : machines) {
        Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(name.c_str(), 1), "dispatched_step");
        auto* a = new Step::MachineStatusList::AttributedAssociation(*dynamic_cast<KzMachine*>(m.get()));
        a->attribute->state(state);
        s->machineStatusList().insert_last(a, at);
    }
    s->machineCount(static_cast<int>(machines.size()));
    step->createMachineList();
    return step;
}

int state_of(ScheddStep* step, int index) {
    ScheddMachine* m = step->machine(index);
    Status* st = m != nullptr ? step->step()->machineStatus(*m) : nullptr;
    return st != nullptr ? st->state() : -1;
}

struct Classified {
    int result;
    bool destination;
    bool listed;
    int state;
};

// getDestinationNodes for one machine in the given state.
Classified classify(int command, int state, int flags = 0, int order_flags = 0) {
    ScheddStep* step = dispatched_step({{"unit-m0", state}}, 0, flags);
    step->orderFlags(0, order_flags);
    Vector<string> destinations(0, 5);
    Vector<string> machines(0, 5);
    ScheddMachine* m = step->machine(0);
    int r = daemon_object().dispatch().getDestinationNodes(command, step, m, step->step()->machineStatus(*m),
                                                           destinations, machines);
    Classified c{r, destinations.size() == 1, machines.size() == 1, state_of(step, 0)};
    step->rel_stepRef("test");
    return c;
}

TEST(Dispatch, JobOrdersClassifyEachMachineByItsState) {
    daemon_object();
    struct Case {
        int command;
        int state;
        int result;
        bool destination;
        bool listed;
        int after;
    } cases[] = {
        // remove
        {53, 0, 1, false, true, 13},
        {53, 11, 1, false, true, 11},
        {53, 13, 1, false, true, 13},
        {53, 14, 1, false, true, 13},
        {53, 2, 0, true, false, 8},
        {53, 20, 0, true, false, 8},
        {53, 12, 0, false, false, 12},
        // verify
        {55, 0, 1, false, true, 0},
        {55, 13, 1, false, true, 13},
        {55, 4, 1, true, false, 4},
        // vacate
        {56, 0, 1, false, true, 0},
        {56, 11, 1, false, true, 0},
        {56, 14, 1, false, true, 0},
        {56, 1, 0, true, false, 10},
        {56, 12, 0, false, true, 12},
        {56, 15, 0, false, true, 15},
        {56, 16, 0, false, false, 16},
        // complete
        {89, 0, 1, false, false, 11},
        {89, 13, 1, false, false, 11},
        {89, 11, 1, false, false, 11},
        {89, 4, 0, true, false, 4},
        // signal, and any other order
        {219, 12, 1, true, false, 12},
        {17, 4, 1, false, false, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "order " << c.command << " state " << c.state);
        Classified got = classify(c.command, c.state);
        EXPECT_EQ(got.result, c.result);
        EXPECT_EQ(got.destination, c.destination);
        EXPECT_EQ(got.listed, c.listed);
        EXPECT_EQ(got.state, c.after);
    }
    // A remove order to a step that allocates no machines leaves a running machine alone.
    Classified no_allocate = classify(53, 2, Step::NO_ALLOCATE);
    EXPECT_EQ(no_allocate.result, 1);
    EXPECT_FALSE(no_allocate.destination);
    EXPECT_EQ(no_allocate.state, 2);
    // A verify order is not queued again while a direct start or verify is queued to the machine.
    for (int bit : {Dispatch::DIRECT_START_QUEUED, Dispatch::DIRECT_VERIFY_QUEUED}) {
        Classified queued = classify(55, 4, 0, bit);
        EXPECT_EQ(queued.result, 1);
        EXPECT_FALSE(queued.destination);
        EXPECT_FALSE(queued.listed);
    }
}

TEST(Dispatch, OrdersNoMachineNeedsSendNothing) {
    Dispatch& d = daemon_object().dispatch();
    long long sent = d.jobOrdersSent();
    // Vacate when every machine is idle, complete when every machine is idle or removed.
    ScheddStep* idle = dispatched_step({{"unit-a", 0}, {"unit-b", 0}});
    EXPECT_EQ(d.sendCommands(idle, idle->step(), 56, nullptr), 1);
    ScheddStep* done = dispatched_step({{"unit-a", 0}, {"unit-b", 13}});
    EXPECT_EQ(d.sendCommands(done, done->step(), 89, nullptr), 1);
    EXPECT_EQ(state_of(done, 0), 11);
    EXPECT_EQ(state_of(done, 1), 11);
    EXPECT_EQ(d.jobOrdersSent(), sent);
    idle->rel_stepRef("test");
    done->rel_stepRef("test");
}

TEST(Dispatch, StartsRefusedBeforeAnythingIsSent) {
    Dispatch& d = daemon_object().dispatch();
    long long orders = d.startOrdersSent();
    // A parallel step of an external scheduler before the resource manager gave the key base: -4, unchanged.
    ScheddStep* external = dispatched_step({{"unit-a", 0}}, Step::PARALLEL_JOB);
    external->step()->job()->schedulerId("OtherScheduler");
    ASSERT_LT(daemon_object().jobKeys().base(), 0);
    external->Lock("test", __LINE__);
    EXPECT_EQ(d.initiateStepStart(external, external->step()), Dispatch::START_NO_JOB_KEYS);
    EXPECT_EQ(external->step()->state(), Step::STATE_IDLE);
    EXPECT_EQ(external->step()->machineCount(), 1);
    external->UnLock("test", __LINE__);

    // An MPICH step on nodes of level 139: refused, the message appended, the dispatch data gone, the step
    // idle with its rejection counted.
    ScheddStep* mpich = dispatched_step({{"unit-a", 0}});
    mpich->step()->stepVars()->flags(mpich->step()->stepVars()->flags() | StepVars::MPICH);
    mpich->step()->nodeLevel(139);
    mpich->Lock("test", __LINE__);
    EXPECT_EQ(d.initiateStepStart(mpich, mpich->step()), Dispatch::START_REFUSED);
    string messages;
    mpich->step()->getMessages(messages);
    EXPECT_NE(std::string(messages.data()).find("This MPICH Job is not run"), std::string::npos);
    EXPECT_EQ(mpich->step()->machineCount(), 0);
    EXPECT_EQ(mpich->step()->state(), Step::STATE_IDLE);
    EXPECT_EQ(mpich->rejectCount, 1);
    mpich->UnLock("test", __LINE__);
    EXPECT_EQ(d.startOrdersSent(), orders);
    external->rel_stepRef("test");
    mpich->rel_stepRef("test");
}

// An external scheduler's start order that is refused leaves the step as it was before the order: its
// nodes (the earlier placement's instances included, none made for the order), no machines, no adapter
// windows; the step idle.
TEST(Dispatch, AnExternalSchedulersRefusedStartLeavesTheStepAsItWas) {
    KzConfigParser parser;
    KzStanzaSet set;
    ASSERT_EQ(parser.parseText("machine unit-a {\n}\nmachine unit-b {\n}\n", "unit.conf", set), 0)
        << parser.errorText().data();
    KzConfig::install(set);
    Dispatch& d = daemon_object().dispatch();
    ASSERT_LT(daemon_object().jobKeys().base(), 0);
    struct Case {
        const char* what;
        const char* scheduler;
        bool mpich;
        const char* second_machine;
        int answer;
    } cases[] = {
        {"no job keys yet", "OtherScheduler", false, "unit-b", Dispatch::START_NO_JOB_KEYS},
        {"refused by the start (MPICH on old nodes)", "", true, "unit-b", Dispatch::START_REFUSED},
        {"a machine the configuration does not know", "", false, "unit-unknown", Dispatch::START_REFUSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScheddStep* step = dispatched_step({}, Step::PARALLEL_JOB);
        KwStep* kw = step->step();
        kw->job()->schedulerId(string(c.scheduler));
        if (c.mpich) {
            kw->stepVars()->flags(kw->stepVars()->flags() | StepVars::MPICH);
            kw->nodeLevel(139);
        }
        auto* node = new Node();
        auto* master = new Task();
        master->taskType(Task::MASTER_TASK);
        node->addTask(master);
        auto* task = new Task();
        task->index(1);
        task->instancesPerMachine(2);
        task->addTaskInstance(new TaskInstance(1, string("unit-old")));
        node->addTask(task);
        kw->addNode(node);

        // Two tasks on the first machine share node 0; one on the second needs a node of its own.
        RmStartJobStepParms parms;
        RmResourceAssignment& a = parms.makeAssignment();
        a.machines.push_back({string("unit-a"), 2, {{1, {0, 1}}, {2, {2, 3}}}});
        a.machines.push_back({string(c.second_machine), 1, {}});
        a.networks.push_back({5000000000LL, 7, string("sn0"), 1, 5});
        step->Lock("test", __LINE__);
        EXPECT_EQ(RmStartJobStepInboundTransaction::startStep(d, step, parms), c.answer);
        EXPECT_EQ(kw->state(), Step::STATE_IDLE);
        EXPECT_EQ(kw->nodes().count(), 1);
        EXPECT_EQ(kw->taskInstanceCount(), 1);
        ContextList<TaskInstance>::cursor_t ic = nullptr;
        TaskInstance* kept = kw->getAnyNonMasterTask()->instances().next(ic);
        ASSERT_NE(kept, nullptr);
        EXPECT_STREQ(kept->machineName().data(), "unit-old");
        EXPECT_EQ(kw->machineStatusList().count(), 0);
        EXPECT_EQ(kw->machineCount(), 0);
        EXPECT_EQ(kw->networkUsages().size(), 0);
        EXPECT_EQ(kw->savedNodes(), nullptr);
        step->UnLock("test", __LINE__);
        step->rel_stepRef("test");
    }
    KzConfig::initialize();
}

TEST(Dispatch, JobKeysAndSwitchTableIndexes) {
    JobKeys keys;
    EXPECT_EQ(keys.createJobKey(), -1);
    keys.base(0x00120000);
    int a = keys.createJobKey();
    int b = keys.createJobKey();
    EXPECT_EQ(a, 0x00120000);
    EXPECT_EQ(b, 0x00120001);
    keys.returnJobKey(nullptr, a);
    EXPECT_EQ(keys.createJobKey(), a);

    KwDaemon& d = daemon_object();
    int first = d.switchTableIndex();
    EXPECT_EQ(d.switchTableIndex(), first + 1);
    EXPECT_EQ(d.switchTableIndex(), first + 2);
}

// ---- The queue compression timer.

class CompressionTimer : public ::testing::Test {
protected:
    // A queue file holding `jobs` jobs (of about `bytes` bytes each) of which all but `kept` were removed
    // again.
    JobQueue* queue(const char* name, int jobs, int kept, int bytes) {
        std::string path = dir.file(name);
        auto* q =
            new JobQueue(path.c_str(), O_RDWR | O_CREAT, 0600, JobQueue::SpoolErrorFn(), JobQueue::JOB_QUEUE);
        queues.emplace_back(q);
        std::vector<Job*> made;
        for (int i = 0; i < jobs; ++i) {
            Job* job = Job::_allocFcn();
            job->number(q->getCluster());
            job->id(string("timer.") + std::to_string(job->number()).c_str());
            job->name(string(std::string(bytes, 'x').c_str()));
            EXPECT_EQ(q->store(*job, 0), 0);
            made.push_back(job);
        }
        for (int i = kept; i < jobs; ++i) {
            q->terminate(*made[i]);
        }
        for (Job* j : made) {
            delete j;
        }
        return q;
    }

    harness::TempDir dir{"kelda-timer"};
    std::vector<std::unique_ptr<JobQueue>> queues;
};

TEST_F(CompressionTimer, CompressesEmptyLargeFilesAndAdaptsTheInterval) {
    daemon_object();
    // Mostly empty and large: compressed, and the interval comes down to two thirds (not below an hour).
    {
        JobQueueTimer t(50);
        JobQueue* q = queue("sparse", 40, 4, 2000);
        ASSERT_GT(q->fileSize(), 20000);
        ASSERT_LT(q->efficiency(), 25);
        long long before = q->fileSize();
        t.addQueue(q);
        t.update_interval(43200000);
        t.IntervalAction();
        EXPECT_LT(q->fileSize(), before);
        EXPECT_EQ(t.interval(), 28800000);
        t.update_interval(4000000);
        q = queue("sparse2", 40, 4, 2000);
        t.forgetQueues();
        t.addQueue(q);
        t.IntervalAction();
        EXPECT_EQ(t.interval(), 3600000);
        t.stop();
    }
    // A large empty file beside a quiet one: compressed, and the interval shrinks; it never grows in the
    // same pass.
    {
        JobQueueTimer t(50);
        t.addQueue(queue("quiet", 8, 8, 16000));
        t.update_interval(43200000);
        t.addQueue(queue("sparse3", 40, 4, 2000));
        t.IntervalAction();
        EXPECT_EQ(t.interval(), 28800000);
        t.stop();
    }
    // Every file with little empty space: the interval grows by half, up to the largest 32-bit value.
    {
        JobQueueTimer t(50);
        for (const char* name : {"full1", "full2", "full3"}) {
            JobQueue* q = queue(name, 8, 8, 16000);
            ASSERT_GT(q->efficiency(), 75) << name;
            t.addQueue(q);
        }
        t.update_interval(43200000);
        t.IntervalAction();
        EXPECT_EQ(t.interval(), 64800000);
        t.update_interval(1431655764);
        t.IntervalAction();
        EXPECT_EQ(t.interval(), 2147483647);
        t.stop();
    }
}

TEST(ScheddTimers, DefaultsWithoutAConfiguration) {
    KwDaemon& d = daemon_object();
    LogCapture log;
    d.init_wakeup_timers();
    EXPECT_EQ(log.count("init_wakeup_timers: Using default SCHEDD_INTERVAL 120."), 1);
    EXPECT_EQ(d.contextTimer().interval(), 120000);
    EXPECT_EQ(d.jobQueueTimer().interval(), 43200000);
    EXPECT_EQ(d.jobQueueTimer().threshold(), 50);
    EXPECT_EQ(d.ckptCleanupTimer().interval(), 0);
    d.contextTimer().stop();
    d.jobQueueTimer().stop();
}

}  // namespace
