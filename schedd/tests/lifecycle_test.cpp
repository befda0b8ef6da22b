// The job manager's step lifecycle without the process around it: the state machine against its table,
// completion of parallel steps, forced transitions, the machine failure record, the coschedule group, the
// rejection limit, the counters of API steps that go Not Run in place, the usage reports, and the owner's
// notices (mail decisions and texts, the tracker and the Globus log, both as the owner).
//
// Tree orders are caught by Dispatch::treeSendHook, so every order a test causes is seen and none leaves
// the process.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/ConfigParser.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanzaSet.h"
#include "kzrapi/file/JobQueue.h"
#include "kzrapi/mail/LocalMailer.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Usage.h"
#include "kzrapi/net/HierarchicalCommunique.h"
#include "kzrapi/net/TreePayloads.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "schedd/KwDaemon.h"
#include "schedd/KwJob.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"
#include "schedd/dispatch/Dispatch.h"
#include "schedd/dispatch/ScheddJobCmd.h"
#include "schedd/dispatch/ScheddJobStartOrder.h"
#include "schedd/dispatch/ScheddMasterPort.h"
#include "schedd/dispatch/CompleteJobOutboundTransaction.h"
#include "schedd/dispatch/StartdVacateOutboundTransaction.h"
#include "schedd/lifecycle/AcctUpdateInboundTransaction.h"
#include "schedd/lifecycle/MachineFailureInboundTransaction.h"
#include "schedd/lifecycle/OwnerNotices.h"
#include "schedd/lifecycle/StepLifecycle.h"
#include "tests/harness/harness.h"

namespace {

KwDaemon& daemon_object() {
    static KwDaemon* d = new KwDaemon(1);
    return *d;
}

StepLifecycle& lifecycle() {
    return daemon_object().lifecycle();
}

// The tree orders the job manager gave, by step id: (command, destinations).
struct Order {
    std::string step;
    int command;
    std::vector<std::string> destinations;
};
std::mutex orders_lock;
std::vector<Order> orders;

void catch_order(HierarchicalCommunique* hc) {
    auto* cmd = dynamic_cast<HierJobCmd*>(hc->data());
    Order o{cmd != nullptr ? cmd->stepId().data() : "", cmd != nullptr ? cmd->command() : -1, {}};
    for (int i = 0; i < hc->destinationCount(); ++i) {
        o.destinations.push_back(hc->destinationAt(i).data());
    }
    {
        std::lock_guard<std::mutex> g(orders_lock);
        orders.push_back(o);
    }
    delete hc;
}

std::vector<int> orders_of(const std::string& step) {
    std::lock_guard<std::mutex> g(orders_lock);
    std::vector<int> out;
    for (const Order& o : orders) {
        if (o.step == step) {
            out.push_back(o.command);
        }
    }
    return out;
}

int next_job = 1;

struct StepSpec {
    int steps = 2;  // steps of the job (the others stay idle, so the job does not end)
    int api = 0;    // the job's API flag
    int job_type = Step::SERIAL_JOB;
    bool restartable = true;
    int vars_flags = 0;  // further StepVars flags
};

// A job in the trees; its first step in `state`, dispatched on the named machines with the given statuses.
// The step's record, with a reference.
ScheddStep* make_step(int state, const std::vector<std::pair<std::string, int>>& machines,
                      const StepSpec& spec = {}) {
    KwDaemon& d = daemon_object();
    KwJob* job = static_cast<KwJob*>(Job::_allocFcn());
    int number = next_job++;
    job->scheddHost("node1");
    job->number(number);
    job->id(string("life.") + std::to_string(number).c_str());
    job->apiFlag(spec.api);
    job->credential(*new Credential(0, 0, "root", "root"));
    for (int i = 0; i < spec.steps; ++i) {
        Step* s = Step::_allocFcn();
        s->id(job->id() + "." + std::to_string(i).c_str());
        s->stepVars(new StepVars());
        s->stepVars()->flags((spec.restartable ? StepVars::RESTARTABLE : 0) | spec.vars_flags);
        s->jobType(spec.job_type);
        job->addStep(s);
    }
    EXPECT_EQ(d.store().insertJob(job, 0), 0);
    JobStep::cursor_t c = nullptr;
    Step* first = job->getFirstStep(c);
    ScheddStep* step = d.store().findStep(first->id(), "test");
    step->Lock("test", __LINE__);
    d.store().requeueStep(step, state);
    Step::MachineStatusList::cursor_t at = nullptr;
    for (const auto& [name, st] : machines) {
        Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(name.c_str(), 1), "make_step");
        auto* a = new Step::MachineStatusList::AttributedAssociation(*dynamic_cast<KzMachine*>(m.get()));
        a->attribute->state(st);
        first->machineStatusList().insert_last(a, at);
    }
    first->machineCount(static_cast<int>(machines.size()));
    first->dispatchTime(1700000000);
    step->createMachineList();
    step->UnLock("test", __LINE__);
    return step;
}

int state_of(ScheddStep* step, int index) {
    ScheddMachine* m = step->machine(index);
    Status* st = m != nullptr ? step->step()->machineStatus(*m) : nullptr;
    return st != nullptr ? st->state() : -1;
}

int update(ScheddStep* step, int code, int index) {
    step->Lock("test", __LINE__);
    int rc = lifecycle().updateJobStatus(step, code, index);
    step->UnLock("test", __LINE__);
    return rc;
}

class Lifecycle : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        daemon_object();
        Dispatch::treeSendHook = &catch_order;
        LocalMailer::setMailProgram("/bin/true");
    }
    static void TearDownTestSuite() { Dispatch::treeSendHook = nullptr; }
    KwDaemon& d() { return daemon_object(); }
};

// ---------------------------------------------------------------------------------------------------------
// The state machine against its table.

// What a handler does with a reported code (the words of the table).
enum Act {
    NONE,
    REMOVE,           // Remove, the machine's status unchanged
    REC13_REMOVE,     // Record M:=13; Remove (with or without the machine's messages first)
    VACATE,           // Vacate, the machine's status unchanged
    REC0_VACATE,      // Record M:=0; Vacate
    REC0_REJECT5,     // Record M:=0; Step:=5; Reject
    REJECT,           // Reject, the machine's status unchanged
    REC0_REJECT,      // Record M:=0; Reject
    COMPLETE,         // Record M:=11; Completion
    COMPLETION,       // Completion, the machine's status unchanged
    REC2_START,       // Record M:=2; markStepRunning (API) or tryToEnqueue
    SWITCH_STARTING,  // switchToStarting, then as Starting
    REC4_RUN,         // Record M:=4; markStepRunning
    REC_22,           // Record M:=code; Step:=22
    REC4_22_RESUME,   // Record M:=4; Step:=22; resumeStep
    REC_RESUME,       // Record M:=code; resumeStep
    REC4_RESUME,      // Record M:=4; resumeStep
    REC2_ENQUEUE,     // Record M:=2; tryToEnqueue (API flag 0 only)
    REC18_PREEMPT,    // Record M:=18; switchToPreempted
};

// The end-of-step block.
Act end_of_step(int code, bool api) {
    switch (code) {
        case 11:
            return COMPLETE;
        case 12:
            return api ? REC13_REMOVE : REC0_REJECT5;
        case 13:
        case 16:
            return REC13_REMOVE;
        case 14:
            return api ? REMOVE : VACATE;
        case 15:
            return api ? REC13_REMOVE : REC0_VACATE;
        default:
            return NONE;
    }
}

bool in(int code, std::initializer_list<int> codes) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// The table of the state machine: the action for a step state, a reported code and the API flag.
Act table(int state, int code, bool api) {
    bool eos = code >= 11 && code <= 16;
    switch (state) {
        case 0:
        case 15:
            if (code == 13) {
                return REMOVE;
            }
            return in(code, {12, 15}) && api ? REMOVE : NONE;
        case 1:
            if (code == 2) {
                return REC2_START;
            }
            if (in(code, {3, 4})) {
                return SWITCH_STARTING;
            }
            return eos ? end_of_step(code, api) : NONE;
        case 2:
            if (in(code, {3, 4})) {
                return REC4_RUN;
            }
            return eos ? end_of_step(code, api) : NONE;
        case 3:
            return code == 16 ? REC13_REMOVE : code >= 11 && code <= 15 ? end_of_step(code, api) : NONE;
        case 4:
            if (in(code, {1, 2, 3, 4, 18})) {
                return COMPLETION;
            }
            return eos ? end_of_step(code, api) : NONE;
        case 5:
            if (in(code, {1, 2, 3, 4, 18})) {
                return REJECT;
            }
            if (code == 11) {
                return REC0_REJECT;
            }
            if (in(code, {12, 15})) {
                return api ? REC13_REMOVE : REC0_REJECT;
            }
            if (in(code, {13, 16})) {
                return REC13_REMOVE;
            }
            return code == 14 ? (api ? REMOVE : REJECT) : NONE;
        case 6:
            if (in(code, {1, 2, 3, 4, 14, 18})) {
                return REMOVE;
            }
            return in(code, {11, 12, 13, 15, 16}) ? REC13_REMOVE : NONE;
        case 7:
            if (in(code, {1, 2, 3, 4, 18})) {
                return VACATE;
            }
            if (in(code, {11, 12, 15})) {
                return api ? REC13_REMOVE : REC0_VACATE;
            }
            if (in(code, {13, 16})) {
                return REC13_REMOVE;
            }
            return code == 14 ? (api ? REMOVE : VACATE) : NONE;
        case 20:
            if (in(code, {1, 2})) {
                return REC_22;
            }
            if (in(code, {3, 4})) {
                return REC4_22_RESUME;
            }
            return eos ? end_of_step(code, api) : NONE;
        case 21:
            if (code == 2) {
                return api ? NONE : REC2_ENQUEUE;
            }
            if (code == 18) {
                return REC18_PREEMPT;
            }
            return eos ? end_of_step(code, api) : NONE;
        case 22:
            if (in(code, {1, 2})) {
                return REC_RESUME;
            }
            if (in(code, {3, 4})) {
                return REC4_RESUME;
            }
            return eos ? end_of_step(code, api) : NONE;
        default:
            return NONE;
    }
}

struct Outcome {
    int state;
    int machine;  // -1: the step's dispatch data is gone (back to idle)
    std::vector<int> orders;
};

// What an action leads to for a serial, restartable step on one machine whose status was m0 (running, 4;
// pending, 1, for a pending step).
Outcome outcome(Act act, int state, int code, bool api, int m0) {
    switch (act) {
        case NONE:
            return {state, m0, {}};
        case REMOVE:
            // The machine still holds the step: a remove order goes to it.
            return {6, 8, {53}};
        case REC13_REMOVE:
            // No machine holds the step: removed at once, the status files removed on the machine.
            return {10, 13, {17}};
        case VACATE:
        case REJECT:
            return {state == 5 ? 5 : 7, 10, {56}};
        case REC0_VACATE:
        case REC0_REJECT5:
        case REC0_REJECT:
            return {0, -1, {17}};
        case COMPLETE:
            return {8, 11, {17}};
        case COMPLETION:
            return {state, m0, {}};
        case REC2_START:
            return {api ? 3 : 2, 2, {}};
        case SWITCH_STARTING:
            return {api ? 1 : 3, 4, {}};
        case REC4_RUN:
            return {api ? 2 : 3, 4, {}};
        case REC_22:
            return {22, code, {}};
        case REC4_22_RESUME:
        case REC4_RESUME:
            return {3, 4, {}};
        case REC_RESUME:
            // Every machine at 1 or 2: pending again, then started (2) or, for an API job, running once all
            // are at 2.
            return {code == 2 ? (api ? 3 : 2) : 1, code, {}};
        case REC2_ENQUEUE:
            return {21, 2, {}};
        case REC18_PREEMPT:
            return {20, 18, {}};
    }
    return {};
}

TEST_F(Lifecycle, UpdateJobStatusFollowsTheTableForEveryStateCodeAndApiFlag) {
    int checked = 0;
    for (int api = 0; api <= 1; ++api) {
        for (int state = 0; state <= 22; ++state) {
            for (int code = 0; code <= 20; ++code) {
                SCOPED_TRACE(testing::Message() << "state " << state << " code " << code << " api " << api);
                int m0 = state == 1 ? 1 : 4;
                ScheddStep* step = make_step(state, {{"unit-t0", m0}}, StepSpec{2, api});
                std::string id = step->id().data();
                EXPECT_EQ(update(step, code, 0), 1);
                Outcome want = outcome(table(state, code, api == 1), state, code, api == 1, m0);
                EXPECT_EQ(static_cast<int>(step->step()->state()), want.state);
                EXPECT_EQ(state_of(step, 0), want.machine);
                EXPECT_EQ(orders_of(id), want.orders);
                if (state == 3 && code == 16) {
                    string text;
                    step->step()->getMessages(text);
                    EXPECT_STREQ(text.data(), "Keldane");
                }
                step->rel_stepRef("test");
                ++checked;
            }
        }
    }
    EXPECT_EQ(checked, 2 * 23 * 21);
}

// A pending step of three machines (1, 1, 2) whose first machine reports running: the others that had not
// answered count as starting, and the step runs.
TEST_F(Lifecycle, PendingStepWithOneRunningMachineSwitchesTheOthersToStarting) {
    ScheddStep* step = make_step(1, {{"unit-p0", 1}, {"unit-p1", 1}, {"unit-p2", 2}});
    update(step, 4, 0);
    EXPECT_EQ(state_of(step, 0), 4);
    EXPECT_EQ(state_of(step, 1), 2);
    EXPECT_EQ(state_of(step, 2), 2);
    EXPECT_EQ(step->step()->state(), Step::STATE_RUNNING);
    step->rel_stepRef("test");
}

// A parallel running step: the first machine's completion sends complete orders and the step waits in
// Complete Pending; the last machine's completion completes it. A machine at 0 counts as finished.
TEST_F(Lifecycle, ParallelStepCompletesWhenItsLastMachineEnds) {
    StepSpec spec;
    spec.job_type = Step::PARALLEL_JOB;
    ScheddStep* step = make_step(3, {{"unit-q0", 4}, {"unit-q1", 4}, {"unit-q2", 0}}, spec);
    std::string id = step->id().data();
    step->step()->machineStatus(*step->machine(0))->exitStatus(0x300);
    update(step, 11, 0);
    EXPECT_EQ(step->step()->state(), Step::STATE_COMPLETE_PENDING);
    EXPECT_EQ(orders_of(id), std::vector<int>{89});
    EXPECT_EQ(state_of(step, 1), 4);
    update(step, 11, 1);
    EXPECT_EQ(step->step()->state(), Step::STATE_COMPLETED);
    EXPECT_EQ(step->step()->completionCode(), 0x300);
    EXPECT_EQ(state_of(step, 2), 11);
    EXPECT_EQ(orders_of(id), (std::vector<int>{89, 17}));
    step->rel_stepRef("test");
}

// A step whose checkpoint order asked to vacate (or hold) after the checkpoint is vacated, not completed,
// when its machines all end; a completion while a checkpoint requester waits is deferred.
TEST_F(Lifecycle, CompletionAfterACheckpointOrderVacatesOrWaits) {
    ScheddStep* held = make_step(3, {{"unit-c0", 4}});
    held->step()->holdAfterCkpt = true;
    update(held, 11, 0);
    EXPECT_EQ(held->step()->state(), Step::STATE_IDLE);
    EXPECT_FALSE(held->step()->holdAfterCkpt);
    held->rel_stepRef("test");

    ScheddStep* waiting = make_step(3, {{"unit-c1", 4}});
    waiting->step()->ckptApiPort(7001);
    update(waiting, 11, 0);
    EXPECT_EQ(waiting->step()->state(), Step::STATE_RUNNING);
    EXPECT_TRUE(waiting->step()->completionDeferred);
    EXPECT_EQ(waiting->step()->deferredCompletionState, Step::STATE_COMPLETED);
    waiting->rel_stepRef("test");
}

// Vacating a step that may not be restarted and that no machine holds ends it as Removed.
TEST_F(Lifecycle, VacateOfANonRestartableStepRemovesIt) {
    StepSpec spec;
    spec.restartable = false;
    ScheddStep* step = make_step(3, {{"unit-v0", 4}}, spec);
    update(step, Status::STATE_REQUEUE, 0);
    EXPECT_EQ(step->step()->state(), Step::STATE_REMOVED);
    // Not running when removed: the owner is not mailed a second time about it.
    EXPECT_NE(step->flags & ScheddStep::NO_MAIL, 0);
    step->rel_stepRef("test");
}

// A step on user hold that is vacated goes back to the queue marked vacated-and-held, the mark its report to
// the negotiator carries.
TEST_F(Lifecycle, AVacatedStepOnUserHoldIsMarkedVacatedAndHeld) {
    ScheddStep* step = make_step(3, {{"unit-h0", 4}});
    step->step()->flags(step->step()->flags() | Step::USER_HOLD);
    LogCapture log;
    update(step, Status::STATE_REQUEUE, 0);
    EXPECT_EQ(step->step()->state(), Step::STATE_IDLE);
    EXPECT_TRUE(step->step()->vacateAndHold);
    std::string line = "Setting step " + std::string(step->id().data()) + " to vacate and hold";
    EXPECT_TRUE(log.contains(line.c_str())) << log.text();
    step->rel_stepRef("test");
}

// ---------------------------------------------------------------------------------------------------------
// The status command and the forced transitions.

TEST_F(Lifecycle, StatusCommandTakesTheFirstStartTimeAndTheFirstIndexOfAMachine) {
    ScheddStep* step = make_step(3, {{"unit-s0", 4}, {"unit-s1", 4}});
    ScheddMachine* m = step->machine(1);
    Status* st = step->step()->machineStatus(*m);
    st->startTime(5000);
    st->flag(1);
    step->Lock("test", __LINE__);
    lifecycle().jobStatusCommand(m, step);
    EXPECT_EQ(step->step()->dispatchStart(), 5000);
    EXPECT_EQ(st->flag(), 0);
    EXPECT_EQ(step->messageSlot(1), st);
    st->startTime(6000);
    lifecycle().jobStatusCommand(m, step);
    EXPECT_EQ(step->step()->dispatchStart(), 5000);
    step->UnLock("test", __LINE__);
    step->rel_stepRef("test");
}

TEST_F(Lifecycle, ForcedRemoveAndRejectRecordTheirStatusWithTheirText) {
    ScheddStep* step = make_step(3, {{"unit-f0", 4}});
    lifecycle().forceRemove(step, 0);
    ASSERT_TRUE(harness::eventually([&] { return step->step()->state() == Step::STATE_REMOVED; }, 5000));
    EXPECT_EQ(state_of(step, 0), 13);
    Status* st = step->messageSlot(0);
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(st->messages().size(), 1);
    EXPECT_NE(
        std::string(st->messages()[0].data())
            .find(
                "The Schedd daemon forced this job into reject state due to an internal communication error, "
                "attempting to communicate with startd on unit-f0"),
        std::string::npos);
    // Already removed there: a second forced remove starts nothing.
    long long before = lifecycle().updates();
    lifecycle().forceRemove(step, 0);
    EXPECT_EQ(lifecycle().updates(), before);
    step->rel_stepRef("test");

    ScheddStep* rejected = make_step(2, {{"unit-f1", 2}});
    lifecycle().forceReject(rejected, rejected->machine(0), string("Verification failed."));
    ASSERT_TRUE(harness::eventually([&] { return rejected->step()->state() == Step::STATE_IDLE; }, 5000));
    Status* reason = rejected->messageSlot(0);
    ASSERT_NE(reason, nullptr);
    EXPECT_STREQ(reason->messages()[0].data(),
                 "The Schedd daemon forced this step into reject state. Verification failed.");
    EXPECT_EQ(rejected->rejectCount, 1);
    rejected->rel_stepRef("test");
}

// ---------------------------------------------------------------------------------------------------------
// Machine failure.

class MachineFailure : public Lifecycle {
protected:
    void SetUp() override {
        queue_path = dir.file("job_queue");
        d().store().jobQueue(new JobQueue(queue_path.c_str(), O_RDWR | O_CREAT, 0600,
                                          JobQueue::SpoolErrorFn(), JobQueue::JOB_QUEUE));
    }
    void TearDown() override {
        delete d().jobQueue();
        d().store().jobQueue(nullptr);
    }
    int record(ScheddStep* step, std::vector<std::string> names, MachineFailureInboundTransaction& t) {
        // Handed its component as the command table hands it.
        t.set_data(&lifecycle());
        t.step = step;
        t.stepId = step->id();
        for (const std::string& n : names) {
            t.machines.insert(string(n.c_str()));
        }
        step->Lock("test", __LINE__);
        int rc = t.updateStatusObjects();
        step->UnLock("test", __LINE__);
        return rc;
    }
    harness::TempDir dir{"kelda-lifecycle", 0700};
    std::string queue_path;
};

TEST_F(MachineFailure, TwoFailedMachinesAreMarkedAndTheRecordKeepsTheMark) {
    ScheddStep* step = make_step(3, {{"unit-x0", 4}, {"unit-x1", 4}, {"unit-x2", 11}});
    ASSERT_EQ(d().jobQueue()->store(*step->step()->job(), 0), 0);
    MachineFailureInboundTransaction t(nullptr, nullptr);
    EXPECT_EQ(record(step, {"unit-x0", "unit-x1", "unit-x2"}, t), 1);
    EXPECT_EQ(state_of(step, 0), 14);
    EXPECT_EQ(state_of(step, 1), 14);
    // A finished machine keeps its status.
    EXPECT_EQ(state_of(step, 2), 11);
    Status* first = step->step()->machineStatus(*step->machine(0));
    Status* last = step->step()->machineStatus(*step->machine(1));
    EXPECT_EQ(first->messages().size(), 0);
    ASSERT_EQ(last->messages().size(), 1);
    EXPECT_STREQ(last->messages()[0].data(),
                 "The following machines failed while attempting to run the job step:\n\tunit-x0\n\tunit-x1\n"
                 "\tunit-x2\n");
    EXPECT_EQ(last->msgLevel(), 2);
    EXPECT_EQ(last->flag(), 0);
    // The stored record still carries the mark, so that a restart applies the failure again.
    Ref<Job> stored(d().jobQueue()->fetch(step->step()->job()->number()), "test");
    ASSERT_TRUE(stored);
    JobStep::cursor_t c = nullptr;
    Step* s = stored->getFirstStep(c);
    Step::MachineStatusList::cursor_t mc = nullptr;
    int marked = 0;
    for (KzMachine* m = s->getFirstMachine(mc); m != nullptr; m = s->getNextMachine(mc)) {
        marked += s->machineStatus(*m)->flag();
    }
    EXPECT_EQ(marked, 1);
    // Applied: the step is vacated.
    step->Lock("test", __LINE__);
    lifecycle().jobStatusCommand(t.lastFailed, step);
    step->UnLock("test", __LINE__);
    EXPECT_EQ(step->step()->state(), Step::STATE_IDLE);
    step->rel_stepRef("test");
}

TEST_F(MachineFailure, RefusalsChangeNothing) {
    ScheddStep* step = make_step(3, {{"unit-y0", 4}, {"unit-y1", 0}, {"unit-y2", 13}});
    MachineFailureInboundTransaction stranger(nullptr, nullptr);
    // A machine that is not the step's, named after one that is: nothing changes.
    EXPECT_EQ(record(step, {"unit-y0", "unit-elsewhere"}, stranger), -1);
    EXPECT_EQ(state_of(step, 0), 4);
    // Only machines at 0 or terminated: nothing to do.
    MachineFailureInboundTransaction idle(nullptr, nullptr);
    EXPECT_EQ(record(step, {"unit-y1", "unit-y2"}, idle), -2);
    // The job queue file cannot take the step (its job was never stored): everything is put back.
    MachineFailureInboundTransaction unstored(nullptr, nullptr);
    EXPECT_EQ(record(step, {"unit-y0"}, unstored), 0);
    Status* st = step->step()->machineStatus(*step->machine(0));
    EXPECT_EQ(st->state(), Status::STATE_RUNNING);
    EXPECT_EQ(st->messages().size(), 0);
    EXPECT_EQ(st->msgLevel(), 0);
    step->rel_stepRef("test");
}

// ---------------------------------------------------------------------------------------------------------
// The coschedule group.

TEST_F(Lifecycle, ARemovedCoscheduleStepRemovesItsGroupAndAVacatedOneVacatesOnlyLiveSiblings) {
    StepSpec spec;
    spec.steps = 3;
    spec.vars_flags = StepVars::COSCHEDULE;
    ScheddStep* step = make_step(3, {{"unit-k0", 4}}, spec);
    ScheddJob* job = step->job();
    std::vector<ScheddStep*> siblings;
    JobStep::cursor_t c = nullptr;
    job->job()->getFirstStep(c);
    for (Step* s = job->job()->getNextStep(c); s != nullptr; s = job->job()->getNextStep(c)) {
        siblings.push_back(d().store().findStep(s->id(), "test"));
    }
    ASSERT_EQ(siblings.size(), 2u);
    update(step, 13, 0);
    EXPECT_EQ(step->step()->state(), Step::STATE_REMOVED);
    for (ScheddStep* s : siblings) {
        EXPECT_TRUE(harness::eventually([&] { return s->step()->state() == Step::STATE_REMOVED; }, 5000));
        s->rel_stepRef("test");
    }
    step->rel_stepRef("test");

    ScheddStep* vacated = make_step(3, {{"unit-k1", 4}}, spec);
    c = nullptr;
    vacated->job()->job()->getFirstStep(c);
    ScheddStep* idle = d().store().findStep(vacated->job()->job()->getNextStep(c)->id(), "test");
    update(vacated, Status::STATE_REQUEUE, 0);
    EXPECT_EQ(vacated->step()->state(), Step::STATE_IDLE);
    // The idle sibling stays idle (the thread finds nothing to vacate).
    long long settled = lifecycle().updates();
    harness::eventually([&] { return false; }, 200);
    EXPECT_EQ(idle->step()->state(), Step::STATE_IDLE);
    EXPECT_EQ(lifecycle().updates(), settled);
    idle->rel_stepRef("test");
    vacated->rel_stepRef("test");
}

// ---------------------------------------------------------------------------------------------------------
// API steps that go Not Run in place keep the counters right.

TEST_F(Lifecycle, ADrainingJobManagerBecomesDrainedWhenAnApiStepGoesNotRun) {
    if (d().drain().hasActiveSteps()) {
        GTEST_SKIP() << "other tests of this process left active steps (ctest runs each test on its own)";
    }
    StepSpec spec;
    spec.api = 1;
    ScheddStep* step = make_step(1, {{"unit-a0", 1}}, spec);
    int not_run = d().counters().counter(KwDaemon::C_NOT_RUN);
    d().drain().drainCommand(false);
    ASSERT_EQ(d().drain().drainState(), KwDaemon::DRAINING);
    step->Lock("test", __LINE__);
    lifecycle().notRun(step, string("No machine of this cluster fits.\n"));
    step->UnLock("test", __LINE__);
    EXPECT_EQ(step->step()->state(), Step::STATE_NOT_RUN);
    EXPECT_EQ(step->step()->completionCode(), 1002);
    EXPECT_EQ(step->step()->dispatchStart(), 0);
    EXPECT_EQ(d().counters().counter(KwDaemon::C_NOT_RUN), not_run + 1);
    EXPECT_EQ(d().counters().counter(KwDaemon::C_PENDING), 0);
    EXPECT_EQ(d().drain().drainState(), KwDaemon::DRAINED);
    d().drain().resumeCommand();

    // The job manager's own refusal of an API step's start: Not Run in place, counted there.
    ScheddStep* refused = make_step(0, {}, spec);
    int idle = d().counters().counter(KwDaemon::C_IDLE);
    refused->Lock("test", __LINE__);
    lifecycle().scheddRejectStep(refused);
    refused->UnLock("test", __LINE__);
    EXPECT_EQ(refused->step()->state(), Step::STATE_NOT_RUN);
    EXPECT_EQ(refused->rejectCount, 0);
    EXPECT_EQ(d().counters().counter(KwDaemon::C_IDLE), idle - 1);
    EXPECT_EQ(d().counters().counter(KwDaemon::C_NOT_RUN), not_run + 2);
    refused->rel_stepRef("test");
    step->rel_stepRef("test");
}

// ---------------------------------------------------------------------------------------------------------
// The rejection limit.

class RejectLimit : public Lifecycle {
protected:
    void install(const char* action) {
        KzConfigParser parser;
        KzStanzaSet set;
        std::string text = std::string("MAX_JOB_REJECT = 2\nACTION_ON_MAX_REJECT = ") + action + "\n";
        ASSERT_EQ(parser.parseText(text.c_str(), "cluster.conf", set), 0);
        KzConfig::install(set);
    }
    void TearDown() override {
        KzConfig::initialize();
        KzConfig::initialize();
    }
    // A rejection reported by the step's only machine of a step that is starting.
    void rejectOnce(ScheddStep* step) {
        step->Lock("test", __LINE__);
        Step::MachineStatusList::cursor_t at = nullptr;
        if (step->step()->machineCount() == 0) {
            Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine("unit-r0", 1), "test");
            auto* a = new Step::MachineStatusList::AttributedAssociation(*dynamic_cast<KzMachine*>(m.get()));
            a->attribute->state(2);
            step->step()->machineStatusList().insert_last(a, at);
            step->step()->machineCount(1);
            step->createMachineList();
            d().store().requeueStep(step, Step::STATE_STARTING);
        }
        lifecycle().updateJobStatus(step, Status::STATE_REJECTED, 0);
        step->UnLock("test", __LINE__);
    }
};

TEST_F(RejectLimit, HoldRestartsTheCountAndCancelRemovesTheStep) {
    install("HOLD");
    ScheddStep* step = make_step(2, {{"unit-r0", 2}});
    rejectOnce(step);
    EXPECT_EQ(step->rejectCount, 1);
    EXPECT_EQ(step->step()->state(), Step::STATE_IDLE);
    rejectOnce(step);
    // The second rejection reached the limit: held (the hold goes to the negotiator), the count restarts.
    EXPECT_EQ(step->rejectCount, 0);
    EXPECT_EQ(step->step()->state(), Step::STATE_IDLE);
    step->rel_stepRef("test");
    TearDown();

    install("CANCEL");
    ScheddStep* canceled = make_step(2, {{"unit-r0", 2}});
    rejectOnce(canceled);
    rejectOnce(canceled);
    EXPECT_EQ(canceled->step()->state(), Step::STATE_REMOVED);
    canceled->rel_stepRef("test");
}

// ---------------------------------------------------------------------------------------------------------
// Usage reports.

TEST_F(Lifecycle, UsageTotalsAreRecomputedOnceEveryMachineReported) {
    ScheddStep* step = make_step(3, {{"unit-u0", 4}, {"unit-u1", 4}, {"unit-u2", 4}});
    auto report = [&](int index, long long user_seconds) {
        Ref<Status> received(new Status(), "test");
        Ref<DispatchUsage> usage(new DispatchUsage(), "test");
        usage->jobUsage().usage.ru_utime_sec = user_seconds;
        received->dispatchUsage(usage.get());
        step->Lock("test", __LINE__);
        EXPECT_TRUE(AcctUpdateInboundTransaction::takeUsage(step, *step->machine(index), *received));
        step->UnLock("test", __LINE__);
    };
    report(0, 10);
    report(1, 20);
    EXPECT_EQ(step->usageReportCount, 2);
    EXPECT_EQ(step->step()->stepUsageTotal().usage.ru_utime_sec, 0);
    report(2, 30);
    EXPECT_EQ(step->usageReportCount, 0);
    EXPECT_EQ(step->step()->stepUsageTotal().usage.ru_utime_sec, 60);
    // A machine reports again: counted, the totals wait for the next round.
    report(0, 15);
    EXPECT_EQ(step->usageReportCount, 1);
    EXPECT_EQ(step->step()->stepUsageTotal().usage.ru_utime_sec, 60);
    // A machine that is not the step's changes nothing.
    Ref<Machine> other = Ref<Machine>::adopt(Machine::find_machine("unit-u9", 1), "test");
    Ref<Status> received(new Status(), "test");
    EXPECT_FALSE(
        AcctUpdateInboundTransaction::takeUsage(step, *dynamic_cast<KzMachine*>(other.get()), *received));
    step->rel_stepRef("test");
}

// ---------------------------------------------------------------------------------------------------------
// The per-machine vacate order (56) over a connection whose other end plays the execution daemon.

TEST_F(Lifecycle,
       VacateAnsweredMinusOneRejectsOnThatMachineAndAnUnreachableOneIsForcedIdleAfterThreeRetries) {
    struct Peer {
        Peer() {
            FileDesc* ends[2];
            EXPECT_EQ(FileDesc::socketpair(ends), 0);
            ours = std::make_unique<NetRecordStream>(ends[0]);
            theirs = std::make_unique<NetRecordStream>(ends[1]);
        }
        // Runs the order against this end: the execution daemon reads the step id and answers.
        std::string run(StartdVacateOutboundTransaction& t, int answer) {
            theirs->encode();
            EXPECT_TRUE(theirs->route(answer) && theirs->endofrecord(1));
            t.status = 1;
            t.executeCommand(ours.get());
            theirs->decode();
            string id;
            EXPECT_TRUE(theirs->skiprecord() && theirs->route(id));
            return id.data();
        }
        std::unique_ptr<NetRecordStream> ours;
        std::unique_ptr<NetRecordStream> theirs;
    };

    // Acknowledged: nothing changes on the job manager's side.
    ScheddStep* acked = make_step(Step::STATE_RUNNING, {{"unit-v0", 4}, {"unit-v1", 4}});
    {
        Peer peer;
        StartdVacateOutboundTransaction t(acked, 1, d().dispatch());
        EXPECT_EQ(peer.run(t, 0), acked->id().data());
        EXPECT_NE(t.status, 0);
    }
    EXPECT_EQ(acked->rejectCount, 0);
    EXPECT_EQ(state_of(acked, 0), 4);
    EXPECT_EQ(state_of(acked, 1), 4);
    EXPECT_EQ(orders_of(acked->id().data()), std::vector<int>{});
    acked->rel_stepRef("test");

    // Refused (-1): rejected on that machine (recorded idle there), and the vacate goes on through the tree
    // to the machine still running the step.
    ScheddStep* refused = make_step(Step::STATE_RUNNING, {{"unit-v2", 4}, {"unit-v3", 4}});
    {
        Peer peer;
        StartdVacateOutboundTransaction t(refused, 1, d().dispatch());
        EXPECT_EQ(peer.run(t, -1), refused->id().data());
    }
    EXPECT_EQ(state_of(refused, 1), Status::STATE_IDLE);
    EXPECT_EQ(refused->rejectMachineIndex, 1);
    EXPECT_EQ(state_of(refused, 0), Status::STATE_VACATE_PENDING);
    EXPECT_EQ(orders_of(refused->id().data()), std::vector<int>{56});
    refused->rel_stepRef("test");

    // Not delivered: three retries, then the machine is given up as idle for the step, which was on that
    // machine alone and so is idle again.
    ScheddStep* lost = make_step(Step::STATE_RUNNING, {{"unit-v4", 4}});
    {
        StartdVacateOutboundTransaction t(lost, 0, d().dispatch());
        LogCapture log;
        for (int attempt = 1; attempt <= 3; ++attempt) {
            EXPECT_EQ(t.reInit(attempt), 1) << attempt;
        }
        EXPECT_EQ(t.reInit(4), 0);
        std::string line = "VACATE_FRGN_JOB: Step " + std::string(lost->id().data()) +
                           " cannot contact Startd on unit-v4. Purging vacate request.";
        EXPECT_TRUE(log.contains(line.c_str())) << log.text();
    }
    EXPECT_TRUE(harness::eventually([&] { return lost->step()->state() == Step::STATE_IDLE; }, 5000))
        << lost->step()->stateName();
    EXPECT_EQ(lost->rejectCount, 0);
    lost->rel_stepRef("test");
}

// A completion order to an execution daemon that is never reached is tried six times; the sixth failure
// gives the machine up: it is forced removed for the step.
TEST_F(Lifecycle, ACompletionOrderThatIsNeverDeliveredForcesItsMachineRemovedAfterTheSixthFailure) {
    ScheddStep* step = make_step(Step::STATE_RUNNING, {{"unit-c0", 4}});
    {
        CompleteJobOutboundTransaction t(step, 0, d().dispatch());
        LogCapture log;
        for (int attempt = 1; attempt <= 5; ++attempt) {
            EXPECT_EQ(t.reInit(attempt), 1) << attempt;
        }
        EXPECT_FALSE(log.contains("Giving up")) << log.text();
        EXPECT_EQ(t.reInit(6), 0);
        std::string line = "COMPLETE_JOB: Step " + std::string(step->id().data()) +
                           " tried to send to Startd on unit-c0 6 times. Giving up.";
        EXPECT_TRUE(log.contains(line.c_str())) << log.text();
        EXPECT_TRUE(log.contains("COMPLETE_JOB: Removing job step.")) << log.text();
    }
    EXPECT_TRUE(harness::eventually([&] { return state_of(step, 0) == Status::STATE_REMOVED; }, 5000))
        << state_of(step, 0);
    step->rel_stepRef("test");
}

// ---------------------------------------------------------------------------------------------------------
// The failure reports of tree orders: the payloads the framework makes when it decodes a report (102) are
// the job manager's, and their failures act on its steps.

TEST_F(Lifecycle, TreePayloadsTheFrameworkMakesReportTheirFailuresToTheJobManager) {
    // Job orders that did not arrive (error 4, unreachable) or arrived and failed (8) on the first machine
    // of a running step; a report may first name a machine the job manager does not know.
    struct Case {
        const char* what;
        int command;
        int error;
        std::vector<int> statuses;  // the machines' statuses before
        bool unknown_first;         // the report names an unknown machine first
        int state;                  // the step's state after
        std::vector<int> after;     // the machines' statuses after
        std::vector<int> orders;    // the tree orders sent
    };
    const int running = Step::STATE_RUNNING;
    const std::vector<Case> cases = {
        // Recorded back in the queue (15, then 0 as the vacate records it), the vacate goes on to the other.
        {"vacate lost", 56, 0x4, {4, 4}, true, Step::STATE_VACATE_PENDING, {0, 10}, {56}},
        {"vacate failed on an ended machine", 56, 0x8, {11, 4}, false, running, {11, 4}, {}},
        {"verify lost", 55, 0x4, {4, 4}, false, running, {4, 4}, {}},
        {"remove lost on a removed machine", 53, 0x4, {13, 4}, false, running, {13, 4}, {}},
        // Recorded completed; the completion check waits for the other machine.
        {"complete lost", 89, 0x4, {4, 4}, false, running, {11, 4}, {}},
    };
    int m = 0;
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, int>> machines;
        for (int st : c.statuses) {
            machines.emplace_back("unit-w" + std::to_string(m++), st);
        }
        ScheddStep* step = make_step(running, machines);
        {
            Ref<HierJobCmd> cmd(HierJobCmd::allocHierJobCmd(), "test");
            ASSERT_NE(dynamic_cast<ScheddJobCmd*>(cmd.get()), nullptr);
            cmd->stepId(step->id());
            cmd->command(c.command);
            cmd->dispatchTime(1700000000);
            if (c.unknown_first) {
                cmd->addErrorMachine(string("unit-no-such-machine"), c.error);
            }
            cmd->addErrorMachine(string(machines[0].first.c_str()), c.error);
            cmd->reportFailure();
        }
        // A remove that did arrive would run on a thread of its own: give it the time to show.
        harness::eventually([] { return false; }, c.command == 53 ? 200 : 0);
        EXPECT_EQ(step->step()->state(), c.state) << c.what;
        for (size_t i = 0; i < c.after.size(); ++i) {
            EXPECT_EQ(state_of(step, static_cast<int>(i)), c.after[i]) << c.what << " machine " << i;
        }
        EXPECT_EQ(orders_of(step->id().data()), c.orders) << c.what;
        step->rel_stepRef("test");
    }

    // A start order and a master-port notice that did not reach their machine reject the step there.
    const std::vector<std::pair<const char*, std::function<HierarchicalData*(const string&)>>> rejecting = {
        {"start order",
         [](const string& id) {
             JobStartOrder* o = JobStartOrder::allocJobStartOrder(0);
             EXPECT_NE(dynamic_cast<ScheddJobStartOrder*>(o), nullptr);
             o->stepId(id);
             return o;
         }},
        {"master port", [](const string& id) {
             HierMasterPort* o = HierMasterPort::allocHierMasterPort();
             EXPECT_NE(dynamic_cast<ScheddMasterPort*>(o), nullptr);
             o->stepId(id);
             return o;
         }}};
    for (const auto& [what, make] : rejecting) {
        std::string machine = "unit-w" + std::to_string(m++);
        ScheddStep* step = make_step(Step::STATE_PENDING, {{machine, 1}});
        {
            Ref<HierarchicalData> payload(make(step->id()), "test");
            payload->addErrorMachine(string(machine.c_str()), HierarchicalData::HIC_ERR_UNREACHABLE);
            payload->reportFailure();
        }
        EXPECT_TRUE(harness::eventually([&] { return step->step()->state() == Step::STATE_IDLE; }, 5000))
            << what << ": " << step->step()->stateName();
        EXPECT_EQ(step->rejectCount, 1) << what;
        step->rel_stepRef("test");
    }
}

}  // namespace
