// The job manager's job control requests of users without the process around them: each transaction runs
// on one end of a socket pair whose sender identity the test sets, over steps in the trees and a job queue
// file of the test's.
#include <fcntl.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/file/JobQueue.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/net/HierarchicalCommunique.h"
#include "kzrapi/net/MachineQueue.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "schedd/JobCheckInboundTransaction.h"
#include "schedd/JobStore.h"
#include "schedd/KwDaemon.h"
#include "schedd/KwJob.h"
#include "schedd/ScheddStep.h"
#include "schedd/dispatch/Dispatch.h"
#include "schedd/dispatch/ScheddJobCmd.h"
#include "schedd/dispatch/StartdPreemptOutboundTransaction.h"
#include "schedd/lifecycle/JobControlPreemptTransactions.h"
#include "schedd/lifecycle/JobIdleInboundTransaction.h"
#include "schedd/lifecycle/JobPreemptTransactions.h"
#include "schedd/lifecycle/JobPrioFlagsTransactions.h"
#include "schedd/StepCounters.h"
#include "tests/harness/harness.h"

namespace {

KwDaemon& daemon_object() {
    static KwDaemon* d = new KwDaemon(1);
    return *d;
}

// The tree orders the job manager gave: (step, command, destinations).
struct Order {
    std::string step;
    int command;
    size_t destinations;
};
std::mutex orders_lock;
std::vector<Order> orders;

void catch_order(HierarchicalCommunique* hc) {
    auto* cmd = dynamic_cast<HierJobCmd*>(hc->data());
    std::lock_guard<std::mutex> g(orders_lock);
    orders.push_back({cmd != nullptr ? cmd->stepId().data() : "", cmd != nullptr ? cmd->command() : -1,
                      static_cast<size_t>(hc->destinationCount())});
    delete hc;
}

std::vector<Order> orders_of(const std::string& step) {
    std::lock_guard<std::mutex> g(orders_lock);
    std::vector<Order> out;
    for (const Order& o : orders) {
        if (o.step == step) {
            out.push_back(o);
        }
    }
    return out;
}

// The direct orders (95 and 96) queued to a machine's execution daemon for a step.
void count_order(OutboundTransAction* t, void* data) {
    auto* counts = static_cast<std::pair<int, int>*>(data);
    if (dynamic_cast<StartdPreemptOutboundTransaction*>(t) != nullptr) {
        ++counts->first;
    } else if (dynamic_cast<StartdResumeOutboundTransaction*>(t) != nullptr) {
        ++counts->second;
    }
}

constexpr int kOwnerUid = 4101;
constexpr int kOtherUid = 4102;

// The two ends of a connection; the request arrives from the peer as the named user.
struct Link {
    explicit Link(int uid, const char* user) {
        FileDesc* ends[2];
        EXPECT_EQ(FileDesc::socketpair(ends), 0);
        ours = std::make_unique<NetRecordStream>(ends[0]);
        peer = std::make_unique<NetRecordStream>(ends[1]);
        ours->set_sender(uid, uid, "node1", 1, user);
        peer->encode();
    }
    // Ends the request: the transaction reads it from the start of its record.
    void send() {
        EXPECT_TRUE(peer->endofrecord(1));
        ::shutdown(peer->get_fd(), SHUT_WR);
        ours->decode();
        EXPECT_TRUE(ours->skiprecord());
    }
    // The answers, one int per record, until the transaction's end.
    std::vector<int> answers() {
        ::shutdown(ours->get_fd(), SHUT_WR);
        peer->decode();
        std::vector<int> out;
        int v = 0;
        while (peer->skiprecord() && peer->route(v)) {
            out.push_back(v);
        }
        return out;
    }
    std::unique_ptr<NetRecordStream> ours;
    std::unique_ptr<NetRecordStream> peer;
};

class JobControlRequests : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Dispatch::treeSendHook = &catch_order; }
    static void TearDownTestSuite() { Dispatch::treeSendHook = nullptr; }
    void SetUp() override {
        daemon_object();
        queue.reset(new JobQueue(dir.file("job_queue").c_str(), O_RDWR | O_CREAT, 0600,
                                 JobQueue::SpoolErrorFn(), JobQueue::JOB_QUEUE));
        d().store().jobQueue(queue.get());
    }
    void TearDown() override { d().store().jobQueue(nullptr); }
    KwDaemon& d() { return daemon_object(); }

    // A job of the owner in the trees and the job queue, its steps in the given states.
    std::string makeJob(const std::vector<int>& states, long long submitted = 1700000000,
                        const std::vector<std::string>& machines = {}, int node_level = 0,
                        int vars_flags = 0) {
        KwJob* job = static_cast<KwJob*>(Job::_allocFcn());
        // Numbers go on across the tests: the trees are the one daemon object's.
        static int next = 1;
        int number = next++;
        job->scheddHost("node1");
        job->number(number);
        job->id(string("node1.") + std::to_string(number).c_str());
        job->submitTime(submitted);
        job->credential(*new Credential(kOwnerUid, kOwnerUid, "owner", "owners"));
        for (size_t i = 0; i < states.size(); ++i) {
            Step* s = Step::_allocFcn();
            s->id(job->id() + "." + std::to_string(i).c_str());
            s->stepVars(new StepVars());
            s->stepVars()->flags(StepVars::RESTARTABLE | vars_flags);
            s->preemptable(1);
            s->nodeLevel(node_level);
            job->addStep(s);
        }
        EXPECT_EQ(queue->store(*job, 0), 0);
        EXPECT_EQ(d().insertJob(job, 0), 0);
        for (size_t i = 0; i < states.size(); ++i) {
            ScheddStep* step = d().findStep(job->id() + "." + std::to_string(i).c_str(), "test");
            step->Lock("test", __LINE__);
            d().requeueStep(step, states[i]);
            if (i == 0 && !machines.empty()) {
                Step* first = step->step();
                Step::MachineStatusList::cursor_t at = nullptr;
                for (const std::string& name : machines) {
                    Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(name.c_str(), 1), "makeJob");
                    auto* a = new Step::MachineStatusList::AttributedAssociation(
                        *dynamic_cast<KzMachine*>(m.get()));
                    a->attribute->state(Status::STATE_RUNNING);
                    first->machineStatusList().insert_last(a, at);
                }
                first->machineCount(static_cast<int>(machines.size()));
                first->dispatchTime(1700000000);
                step->createMachineList();
            }
            step->UnLock("test", __LINE__);
            step->rel_stepRef("test");
        }
        return job->id().data();
    }
    int stateOf(const std::string& id) {
        ScheddStep* step = d().findStep(id.c_str(), "test");
        if (step == nullptr) {
            return -100;
        }
        int s = step->step()->state();
        step->rel_stepRef("test");
        return s;
    }
    std::vector<int> idle(const std::string& id, int uid, const char* user) {
        Link link(uid, user);
        string sid = id.c_str();
        string name = "owner";  // a name in the body is never taken as the sender
        EXPECT_TRUE(link.peer->route(sid) && link.peer->route(name));
        link.send();
        JobIdleInboundTransaction t(link.ours.get(), nullptr);
        t.set_data(&d().lifecycle());
        t.do_command();
        return link.answers();
    }
    std::vector<int> check(const std::string& id, int submitted, int uid, const char* user) {
        Link link(uid, user);
        string sid = id.c_str();
        EXPECT_TRUE(link.peer->route(sid) && link.peer->route(submitted));
        link.send();
        JobCheckInboundTransaction t(link.ours.get(), nullptr);
        t.set_data(&d().store());
        t.do_command();
        return link.answers();
    }

    // A user's resume (221) or preempt (222) of id, as uid.
    std::vector<int> control(int code, const std::string& id, int uid, const char* user, int adapter = 1) {
        Link link(uid, user);
        string sid = id.c_str();
        string other = "node1.9999.0";
        bool sent = code == 221
                        ? link.peer->route(sid) && link.peer->route(other)
                        : link.peer->route(sid) && link.peer->route(other) && link.peer->route(adapter);
        EXPECT_TRUE(sent);
        link.send();
        if (code == 221) {
            JobControlResumeInboundTransaction t(link.ours.get(), nullptr);
            t.set_data(&d().lifecycle());
            t.do_command();
        } else {
            JobControlPreemptInboundTransaction t(link.ours.get(), nullptr);
            t.set_data(&d().lifecycle());
            t.do_command();
        }
        return link.answers();
    }
    // The negotiator's preempt (95) or resume (96) of a step, its filter passed.
    std::vector<int> negotiator(int code, const std::string& id) {
        Link link(0, "root");
        string sid = id.c_str();
        string other = "node1.9999.0";
        int adapter = 1;
        EXPECT_TRUE(code == 96 ||
                    (link.peer->route(sid) && link.peer->route(other) && link.peer->route(adapter)));
        EXPECT_TRUE(code == 95 || link.peer->route(sid));
        link.send();
        if (code == 95) {
            JobPreemptInboundTransaction t(link.ours.get(), nullptr);
            t.set_data(&d().lifecycle());
            t.do_command();
        } else {
            JobResumeInboundTransaction t(link.ours.get(), nullptr);
            t.set_data(&d().lifecycle());
            t.do_command();
        }
        return link.answers();
    }
    // The negotiator's JobPrio (5) or JobFlags (4) from a peer of that protocol version; times, when given,
    // follow the flags word.
    std::vector<int> change(int code, const std::string& id, int value, int version = 161,
                            std::vector<int> times = {}) {
        Link link(0, "root");
        link.ours->set_peer_version(version);
        string sid = id.c_str();
        EXPECT_TRUE(link.peer->route(sid) && link.peer->route(value));
        for (int& t : times) {
            EXPECT_TRUE(link.peer->route(t));
        }
        link.send();
        if (code == 5) {
            JobPrioInboundTransaction t(link.ours.get(), nullptr);
            t.set_data(&d().lifecycle());
            t.do_command();
        } else {
            JobFlagsInboundTransaction t(link.ours.get(), nullptr);
            t.set_data(&d().lifecycle());
            t.do_command();
        }
        return link.answers();
    }
    // Runs f with the step (its reference held).
    template <class F>
    auto with(const std::string& id, F f) {
        ScheddStep* step = d().findStep(id.c_str(), "test");
        auto v = f(step->step());
        step->rel_stepRef("test");
        return v;
    }
    int adapterOf(const std::string& id) {
        ScheddStep* step = d().findStep(id.c_str(), "test");
        int v = step->step()->adapterPreemptable();
        step->rel_stepRef("test");
        return v;
    }
    // The direct preempt and resume orders queued to the machine's execution daemon.
    std::pair<int, int> directOrders(const std::string& machine) {
        std::pair<int, int> counts{0, 0};
        Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(machine.c_str(), 1), "directOrders");
        MachineQueue* q = dynamic_cast<KzMachine*>(m.get())->queues().queue(
            MachineQueues::kStartd,
            MachineQueues::daemonPortOf(machine.c_str(), MachineQueues::kStartd, SOCKET_STREAM),
            SOCKET_STREAM);
        if (q != nullptr) {
            q->scan(&count_order, &counts);
        }
        return counts;
    }

    harness::TempDir dir{"kelda-jobctl"};
    std::unique_ptr<JobQueue> queue;
};

TEST_F(JobControlRequests, IdleStopsAtTheFirstStepItCannotMakeIdleAndOnlyForTheOwner) {
    const std::string job = makeJob({Step::STATE_VACATED, Step::STATE_RUNNING, Step::STATE_VACATED});
    // Another user, whatever name the body carries: -2, nothing changes.
    EXPECT_EQ(idle(job, kOtherUid, "other"), std::vector<int>{-2});
    EXPECT_EQ(stateOf(job + ".0"), Step::STATE_VACATED);
    // The owner: the first step idle, the running one refused, the third untouched.
    EXPECT_EQ(idle(job, kOwnerUid, "owner"), std::vector<int>{-3});
    EXPECT_EQ(stateOf(job + ".0"), Step::STATE_IDLE);
    EXPECT_EQ(stateOf(job + ".1"), Step::STATE_RUNNING);
    EXPECT_EQ(stateOf(job + ".2"), Step::STATE_VACATED);
    // A single step that can be made idle; an unknown step and a word that is no id: -4.
    EXPECT_EQ(idle(job + ".2", kOwnerUid, "owner"), std::vector<int>{1});
    EXPECT_EQ(stateOf(job + ".2"), Step::STATE_IDLE);
    EXPECT_EQ(idle(job + ".7", kOwnerUid, "owner"), std::vector<int>{-4});
    EXPECT_EQ(idle("node1.99999", kOwnerUid, "owner"), std::vector<int>{-4});
    EXPECT_EQ(idle("no..id", kOwnerUid, "owner"), std::vector<int>{-4});
    // An administrator's command (root) may.
    const std::string held = makeJob({Step::STATE_HOLD});
    EXPECT_EQ(idle(held, 0, "root"), std::vector<int>{1});
    EXPECT_EQ(stateOf(held + ".0"), Step::STATE_IDLE);
}

TEST_F(JobControlRequests, AnIdleThatCannotBeStoredLeavesTheStepAsItWas) {
    const std::string job = makeJob({Step::STATE_REJECTED});
    d().store().jobQueue(nullptr);
    EXPECT_EQ(idle(job, kOwnerUid, "owner"), std::vector<int>{-3});
    EXPECT_EQ(stateOf(job + ".0"), Step::STATE_REJECTED);
}

TEST_F(JobControlRequests, TheJobCheckAnswersOnlyTheOwnerAboutTheSameJob) {
    const std::string job = makeJob({Step::STATE_IDLE}, 1700000123);
    EXPECT_EQ(check(job, 1700000123, kOwnerUid, "owner"), std::vector<int>{0});
    EXPECT_EQ(check(job, 1700000124, kOwnerUid, "owner"), std::vector<int>{-1});
    EXPECT_EQ(check(job, 1700000123, kOtherUid, "other"), std::vector<int>{-1});
    EXPECT_EQ(check("node1.99999", 1700000123, kOwnerUid, "owner"), std::vector<int>{-1});
}

TEST_F(JobControlRequests, AUsersResumeAndPreemptGoThroughTheTreeOrDirectlyByNodeLevel) {
    // Node level 140: one tree message to both machines; a pending step may be resumed.
    const std::string tree = makeJob({Step::STATE_PENDING}, 1700000000, {"ctl-t0", "ctl-t1"}, 140);
    EXPECT_EQ(control(221, tree, kOtherUid, "other"), std::vector<int>{-3});
    EXPECT_EQ(stateOf(tree + ".0"), Step::STATE_PENDING);
    EXPECT_EQ(control(221, tree, kOwnerUid, "owner"), std::vector<int>{1});
    EXPECT_EQ(stateOf(tree + ".0"), Step::STATE_RESUME_PENDING);
    std::vector<Order> sent = orders_of(tree + ".0");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].command, 96);
    EXPECT_EQ(sent[0].destinations, 2u);

    // Node level 139: one direct order per machine.
    const std::string direct =
        makeJob({Step::STATE_RUNNING, Step::STATE_IDLE}, 1700000000, {"ctl-d0", "ctl-d1"}, 139);
    EXPECT_EQ(negotiator(95, direct + ".0"), std::vector<int>{1});
    EXPECT_EQ(stateOf(direct + ".0"), Step::STATE_PREEMPT_PENDING);
    EXPECT_TRUE(orders_of(direct + ".0").empty());
    EXPECT_EQ(directOrders("ctl-d0"), std::make_pair(1, 0));
    EXPECT_EQ(directOrders("ctl-d1"), std::make_pair(1, 0));

    // Unknown steps: -2 for the user, 1 for the negotiator; an idle step is neither resumed nor preempted.
    EXPECT_EQ(control(221, direct + ".7", kOwnerUid, "owner"), std::vector<int>{-2});
    EXPECT_EQ(control(222, direct + ".7", kOwnerUid, "owner"), std::vector<int>{-2});
    EXPECT_EQ(control(221, direct + ".1", kOwnerUid, "owner"), std::vector<int>{-4});
    EXPECT_EQ(negotiator(96, direct + ".7"), std::vector<int>{1});
}

TEST_F(JobControlRequests, APreemptIsRefusedForStepsThatCannotBePreemptedAndKeepsTheirState) {
    // A scale-across step: -3, its state kept, its adapter-preemptable flag set all the same.
    const std::string across =
        makeJob({Step::STATE_RUNNING}, 1700000000, {"ctl-s0"}, 140, StepVars::SCALE_ACROSS);
    EXPECT_EQ(control(222, across, kOwnerUid, "owner", 1), std::vector<int>{-3});
    EXPECT_EQ(stateOf(across + ".0"), Step::STATE_RUNNING);
    EXPECT_EQ(adapterOf(across + ".0"), 1);
    // A step of the built-in scheduler without the cluster's preemption support.
    const std::string plain = makeJob({Step::STATE_RUNNING}, 1700000000, {"ctl-p0"}, 140);
    EXPECT_EQ(control(222, plain, kOwnerUid, "owner"), std::vector<int>{-3});
    EXPECT_EQ(stateOf(plain + ".0"), Step::STATE_RUNNING);
    // The negotiator's preempt of a completed step: answered 1, only logged.
    const std::string done = makeJob({Step::STATE_COMPLETED});
    EXPECT_EQ(negotiator(95, done + ".0"), std::vector<int>{1});
    EXPECT_EQ(stateOf(done + ".0"), Step::STATE_COMPLETED);
    // A preempt that cannot be stored: the step keeps running and no order goes out.
    d().store().jobQueue(nullptr);
    EXPECT_EQ(negotiator(95, plain + ".0"), std::vector<int>{1});
    EXPECT_EQ(stateOf(plain + ".0"), Step::STATE_RUNNING);
    EXPECT_TRUE(orders_of(plain + ".0").empty());
}

TEST_F(JobControlRequests, PriorityAndFlagsAreStoredOrLeftAsTheyWere) {
    const std::string job = makeJob({Step::STATE_IDLE, Step::STATE_COMPLETED, Step::STATE_RUNNING});
    EXPECT_EQ(change(5, job + ".0", 42), std::vector<int>{1});
    EXPECT_EQ(with(job + ".0", [](KwStep* s) { return s->priority(); }), 42);
    // A completed step keeps its priority; an unknown one is answered all the same.
    EXPECT_EQ(change(5, job + ".1", 42), std::vector<int>{1});
    EXPECT_EQ(with(job + ".1", [](KwStep* s) { return s->priority(); }), 0);
    EXPECT_EQ(change(5, job + ".9", 42), std::vector<int>{1});

    // A system hold of the idle step from a peer of version 161: flags, the three hold times, the held count.
    const int held_before = d().counters().counter(StepCounters::C_HELD);
    {
        LogCapture log(D_SCHEDULER);
        EXPECT_EQ(change(4, job + ".0", Step::SYSTEM_HOLD, 161, {11, 12, 13}), std::vector<int>{1});
        EXPECT_EQ(log.count("new state HOLD"), 1) << log.text();
    }
    EXPECT_EQ(with(job + ".0", [](KwStep* s) { return s->flags(); }), Step::SYSTEM_HOLD);
    EXPECT_EQ(with(job + ".0", [](KwStep* s) { return s->flagValue(2); }), 13);
    EXPECT_EQ(d().counters().counter(StepCounters::C_HELD), held_before + 1);
    {
        // Held to held: no event; from a peer of version 159 the hold times are not read.
        LogCapture log(D_SCHEDULER);
        EXPECT_EQ(change(4, job + ".0", 0x2, 159), std::vector<int>{1});
        EXPECT_EQ(log.count("new state"), 0) << log.text();
    }
    EXPECT_EQ(with(job + ".0", [](KwStep* s) { return s->flagValue(0); }), 11);
    {
        LogCapture log(D_SCHEDULER);
        EXPECT_EQ(change(4, job + ".0", 0, 161, {0, 0, 0}), std::vector<int>{1});
        EXPECT_EQ(log.count("new state IDLE"), 1) << log.text();
    }
    EXPECT_EQ(d().counters().counter(StepCounters::C_HELD), held_before);
    // A running step's hold is stored without an event.
    {
        LogCapture log(D_SCHEDULER);
        EXPECT_EQ(change(4, job + ".2", Step::USER_HOLD, 161, {5, 6, 7}), std::vector<int>{1});
        EXPECT_EQ(log.count("new state"), 0) << log.text();
    }
    EXPECT_EQ(with(job + ".2", [](KwStep* s) { return s->flags(); }), Step::USER_HOLD);
    // The hold time: stamped by the hold; the step released above has none.
    const long long stamped = with(job + ".2", [](KwStep* s) { return s->holdTime(); });
    EXPECT_GT(stamped, 0);
    EXPECT_EQ(with(job + ".0", [](KwStep* s) { return s->holdTime(); }), 0);
    const int held_now = d().counters().counter(StepCounters::C_HELD);
    EXPECT_EQ(held_now, held_before + 1);
    // A hold time that does not arrive: no answer, nothing changed.
    EXPECT_EQ(change(4, job + ".0", Step::SYSTEM_HOLD, 161, {1}), std::vector<int>{});
    EXPECT_EQ(with(job + ".0", [](KwStep* s) { return s->flags(); }), 0);

    // Nothing stored: -1 and the old values.
    d().store().jobQueue(nullptr);
    EXPECT_EQ(change(5, job + ".0", 7), std::vector<int>{-1});
    EXPECT_EQ(with(job + ".0", [](KwStep* s) { return s->priority(); }), 42);
    EXPECT_EQ(change(4, job + ".0", Step::SYSTEM_HOLD, 161, {1, 2, 3}), std::vector<int>{-1});
    EXPECT_EQ(with(job + ".0", [](KwStep* s) { return s->flags(); }), 0);
    EXPECT_EQ(d().counters().counter(StepCounters::C_HELD), held_now);
}

}  // namespace
