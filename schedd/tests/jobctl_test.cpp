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

#include "kzrapi/config/ConfigParser.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/file/JobQueue.h"
#include "kzrapi/model/ClusterInfo.h"
#include "kzrapi/model/KzCluster.h"
#include "kzrapi/model/KzMCluster.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/net/HierarchicalCommunique.h"
#include "kzrapi/net/MachineQueue.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/base/Clock.h"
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
#include "schedd/lifecycle/JobStatusOutboundTransaction.h"
#include "schedd/lifecycle/JobModifyInboundTransaction.h"
#include "schedd/dispatch/ExtendWallClockLimitsOutboundTransaction.h"
#include "kzrapi/file/FairShareHashtable.h"
#include "kzrapi/file/FairShareQueue.h"
#include "kzrapi/model/CmdParms.h"
#include "schedd/FairShare.h"
#include "schedd/FairShareTransactions.h"
#include "kzrapi/model/Node.h"
#include "kzrapi/model/Task.h"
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

// The wall-clock orders (35) queued to a machine's execution daemon.
void count_extend(OutboundTransAction* t, void* data) {
    if (dynamic_cast<ExtendWallClockLimitsOutboundTransaction*>(t) != nullptr) {
        ++*static_cast<int*>(data);
    }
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

// The removed-there reports (176) queued to a central manager's negotiator for a step.
struct ClusterReports {
    std::string step;
    int removed = 0;
    int other = 0;
};
void count_cluster_report(OutboundTransAction* t, void* data) {
    auto* counts = static_cast<ClusterReports*>(data);
    auto* r = dynamic_cast<JobStatusOutboundTransaction*>(t);
    if (r != nullptr && r->stepId().data() == counts->step) {
        ++(r->code() == 176 ? counts->removed : counts->other);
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
            s->number(static_cast<int>(i));
            s->stepVars(new StepVars());
            s->stepVars()->flags(StepVars::RESTARTABLE | vars_flags);
            s->preemptable(1);
            s->nodeLevel(node_level);
            job->addStep(s);
        }
        EXPECT_EQ(queue->store(*job, 0), 0);
        EXPECT_EQ(d().store().insertJob(job, 0), 0);
        for (size_t i = 0; i < states.size(); ++i) {
            ScheddStep* step = d().store().findStep(job->id() + "." + std::to_string(i).c_str(), "test");
            step->Lock("test", __LINE__);
            d().store().requeueStep(step, states[i]);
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
        ScheddStep* step = d().store().findStep(id.c_str(), "test");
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
        t.set_data(&d().lifecycle());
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
        ScheddStep* step = d().store().findStep(id.c_str(), "test");
        auto v = f(step->step());
        step->rel_stepRef("test");
        return v;
    }
    int adapterOf(const std::string& id) {
        ScheddStep* step = d().store().findStep(id.c_str(), "test");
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

    // The central manager's JobModify (35), its filter passed.
    void modify(KzModifyParms& parms) {
        Link link(0, "root");
        EXPECT_TRUE(parms.route(*link.peer));
        link.send();
        JobModifyInboundTransaction t(link.ours.get(), nullptr);
        t.set_data(&d().lifecycle());
        t.do_command();
        EXPECT_EQ(link.answers(), std::vector<int>{});
    }
    // Gives the step one node: a master task (its instance on machine, when named) and, for a parallel
    // step, a task of two copies; the tasks ask for what reqs names.
    void giveTasks(const std::string& id, bool parallel, const std::string& machine,
                   const std::vector<std::pair<std::string, long long>>& reqs = {}) {
        with(id, [&](KwStep* s) {
            s->jobType(parallel ? Step::PARALLEL_JOB : Step::SERIAL_JOB);
            Node* n = new Node();
            for (int i = 0; i < (parallel ? 2 : 1); ++i) {
                Task* t = new Task();
                t->index(i);
                t->taskType(i == 0 ? Task::MASTER_TASK : Task::PLAIN_TASK);
                for (const auto& [name, value] : reqs) {
                    t->addResourceReq(name.c_str(), value);
                }
                if (i == 0 && !machine.empty()) {
                    t->addTaskInstance(new TaskInstance(0, machine.c_str()));
                }
                n->addTask(t);
            }
            s->addNode(n);
            return 0;
        });
    }
    // The requirements of each task of the step's first node, as "name=value" texts.
    std::vector<std::vector<std::string>> taskReqs(const std::string& id) {
        return with(id, [](KwStep* s) {
            std::vector<std::vector<std::string>> out;
            ContextList<Node>::cursor_t nc = nullptr;
            Node* n = s->nodes().next(nc);
            ContextList<Task>::cursor_t tc = nullptr;
            for (Task* t = n->tasks().next(tc); t != nullptr; t = n->tasks().next(tc)) {
                std::vector<std::string> reqs;
                ContextList<KzResourceReq>::cursor_t rc = nullptr;
                for (KzResourceReq* r = t->resourceReqs().next(rc); r != nullptr;
                     r = t->resourceReqs().next(rc)) {
                    reqs.push_back(std::string(r->name().data()) + "=" + std::to_string(r->value()));
                }
                out.push_back(reqs);
            }
            return out;
        });
    }
    // Installs into installed a configuration whose cluster ("main", this host node1) is the main cluster of
    // scale-across work, with one member cluster.
    void installScaleAcrossMain(KzConfig& installed) {
        const char* const config = R"(
MULTICLUSTER = true
CLUSTER_NAME = main
multicluster main {
    LOCAL = true
    INBOUND_HOSTS = node1
    OUTBOUND_HOSTS = node1
    MAIN_SCALE_ACROSS_CLUSTER = true
}
multicluster member {
    INBOUND_HOSTS = m1
    OUTBOUND_HOSTS = m1
    ALLOW_SCALE_ACROSS_JOBS = true
}
)";
        KzMCluster::clear_table();
        KzConfig::set_local_host_name("node1");
        KzConfigParser parser;
        KzStanzaSet set;
        ASSERT_EQ(parser.parseText(config, "test.conf", set), 0) << parser.errorText().data();
        ASSERT_EQ(installed.installConfiguration(set), 0);
        ASSERT_EQ(KzConfig::processCluster()->isScaleAcrossMain(), 1);
    }
    // The reports for step id queued to the negotiator of a central manager (another cluster's) at port:
    // removed-there reports (176) and others.
    std::pair<int, int> clusterReports(const char* cm, int port, const std::string& id) {
        ClusterReports counts{id};
        Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(cm, 1), "clusterReports");
        MachineQueue* q = dynamic_cast<KzMachine*>(m.get())->queues().queue(MachineQueues::kNegotiator, port,
                                                                            SOCKET_STREAM);
        if (q != nullptr) {
            q->scan(&count_cluster_report, &counts);
        }
        return std::make_pair(counts.removed, counts.other);
    }
    int extendOrders(const std::string& machine) {
        int n = 0;
        Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(machine.c_str(), 1), "extendOrders");
        MachineQueue* q = dynamic_cast<KzMachine*>(m.get())->queues().queue(
            MachineQueues::kStartd,
            MachineQueues::daemonPortOf(machine.c_str(), MachineQueues::kStartd, SOCKET_STREAM),
            SOCKET_STREAM);
        if (q != nullptr) {
            q->scan(&count_extend, &n);
        }
        return n;
    }
    std::vector<long long> limits(const std::string& id) {
        return with(id, [](KwStep* s) {
            StepVars* v = s->stepVars();
            return std::vector<long long>{v->wallClockHard(), v->wallClockSoft(), v->originalWallClockHard(),
                                          v->originalWallClockSoft()};
        });
    }

    // The step as the job queue holds it (its job, read back, kept in stored).
    Step* storedStep(const std::string& job, const std::string& id, std::unique_ptr<Job>& stored) {
        stored.reset(queue->fetch(std::atoi(job.substr(job.find('.') + 1).c_str())));
        if (stored == nullptr) {
            return nullptr;
        }
        UiLink<JobStep>* at = nullptr;
        for (JobStep* j = stored->steps().getFirstJobStep(at); j != nullptr;
             j = stored->steps().getNextJobStep(at)) {
            auto* s = dynamic_cast<Step*>(j);
            if (s != nullptr && std::string(s->id().data()) == id) {
                return s;
            }
        }
        return nullptr;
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

// The preemption's start is stamped on the step and stored; the resume out of it adds the time since to
// the step's preempted time, and a resume of a step that was running adds nothing.
TEST_F(JobControlRequests, APreemptStampsTheStepAndOnlyTheResumeOutOfItCountsThePreemptedTime) {
    const std::string job = makeJob({Step::STATE_RUNNING}, 1700000000, {"ctl-ts0"}, 139);
    const std::string id = job + ".0";
    const long long before = static_cast<long long>(kz_time());
    EXPECT_EQ(negotiator(95, id), std::vector<int>{1});
    const long long stamp = with(id, [](KwStep* s) { return s->preemptTimeStamp(); });
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, static_cast<long long>(kz_time()));
    {
        std::unique_ptr<Job> stored;
        Step* s = storedStep(job, id, stored);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->preemptTimeStamp(), stamp);
    }
    // A preempt that cannot be stored keeps the stamp the step had.
    with(id, [](KwStep* s) {
        s->preemptTimeStamp(1000);
        return 0;
    });
    d().store().jobQueue(nullptr);
    EXPECT_EQ(negotiator(95, id), std::vector<int>{1});
    EXPECT_EQ(with(id, [](KwStep* s) { return s->preemptTimeStamp(); }), 1000);
    d().store().jobQueue(queue.get());

    // The preemption began 100 s ago; its machines report running again after the user's resume.
    const long long began = static_cast<long long>(kz_time()) - 100;
    with(id, [&](KwStep* s) {
        s->preemptTimeStamp(began);
        return 0;
    });
    auto resumed = [&] {
        EXPECT_EQ(control(221, id, kOwnerUid, "owner"), std::vector<int>{1});
        ScheddStep* step = d().store().findStep(id.c_str(), "test");
        step->Lock("test", __LINE__);
        d().lifecycle().resumeStep(step);
        const int state = step->step()->state();
        const long long preempted = step->step()->preemptedTime();
        step->UnLock("test", __LINE__);
        step->rel_stepRef("test");
        EXPECT_EQ(state, Step::STATE_RUNNING);
        return preempted;
    };
    const long long counted = resumed();
    EXPECT_GE(counted, 100);
    EXPECT_LE(counted, static_cast<long long>(kz_time()) - began);
    EXPECT_EQ(resumed(), counted);
    EXPECT_EQ(with(id, [](KwStep* s) { return s->preemptTimeStamp(); }), began);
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

// A hold of an idle scale-across step takes it off its step clusters, whose central managers hear that it is
// removed there while the cluster is up and contacted; a running one, or one held already, keeps them.
TEST_F(JobControlRequests, AHoldOfAnIdleScaleAcrossStepTakesItOffItsClusters) {
    const std::string job = makeJob({Step::STATE_IDLE, Step::STATE_RUNNING, Step::STATE_IDLE}, 1700000000, {},
                                    0, StepVars::SCALE_ACROSS);
    constexpr int kFarPort = 47611;
    Ref<KzMCluster> far(new KzMCluster("far"), "test");
    far->set_centralManager("far-cm");
    far->set_negotiatorPort(kFarPort);
    far->set_flags(KzMCluster::MC_CLUSTER_UP | KzMCluster::MC_CM_CONTACTED, 1);
    // Contacted but down: told nothing.
    Ref<KzMCluster> down(new KzMCluster("down"), "test");
    down->set_centralManager("far-cm");
    down->set_negotiatorPort(kFarPort);
    down->set_flags(KzMCluster::MC_CM_CONTACTED, 1);
    auto clusters = [&](const std::string& id) {
        return with(id,
                    [](KwStep* s) { return s->stepClusters() == nullptr ? 0 : s->stepClusters()->count(); });
    };
    auto reports = [&](const std::string& id) { return clusterReports("far-cm", kFarPort, id); };
    for (const char* n : {".0", ".1", ".2"}) {
        with(job + n, [&](KwStep* s) {
            s->addStepCluster(far.get());
            return s->addStepCluster(down.get()) != nullptr;
        });
    }
    // The third step is held already: a change of its hold is no new hold.
    with(job + ".2", [](KwStep* s) {
        s->flags(0x2);
        return 0;
    });
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(change(4, job + ".0", Step::SYSTEM_HOLD, 161, {1, 2, 3}), std::vector<int>{1});
    EXPECT_EQ(change(4, job + ".1", Step::USER_HOLD, 161, {1, 2, 3}), std::vector<int>{1});
    EXPECT_EQ(change(4, job + ".2", Step::SYSTEM_HOLD, 161, {1, 2, 3}), std::vector<int>{1});
    EXPECT_EQ(log.count("is going to hold, remove it from all local clusters"), 1) << log.text();
    EXPECT_TRUE(log.contains(("SA: Idle step " + job + ".0 is going to hold").c_str())) << log.text();
    EXPECT_EQ(clusters(job + ".0"), 0);
    EXPECT_EQ(clusters(job + ".1"), 2);
    // One removed-there report for the held idle step, to the cluster that is up only.
    EXPECT_EQ(reports(job + ".0"), std::make_pair(1, 0));
    EXPECT_EQ(reports(job + ".1"), std::make_pair(0, 0));
    // The third was held around the store, which had not withdrawn it: its requeue does.
    EXPECT_EQ(reports(job + ".2"), std::make_pair(1, 0));
    EXPECT_EQ(clusters(job + ".2"), 0);
}

TEST_F(JobControlRequests, AModificationMovesTheWallClockLimitsAndTellsThePrimaryMachine) {
    const int wall = JobModifyInboundTransaction::HARD | JobModifyInboundTransaction::SOFT;
    const int tell = JobModifyInboundTransaction::TELL_STARTD;
    const std::string job =
        makeJob({Step::STATE_RUNNING, Step::STATE_IDLE}, 1700000000, {"mod-m1", "mod-m2"});
    const std::string running = job + ".0";
    const std::string idle = job + ".1";
    giveTasks(running, true, "mod-m2");
    with(running, [](KwStep* s) {
        s->stepVars()->wallClockLimits(600, 500);
        s->stepVars()->originalWallClockLimits(600, 500);
        return 0;
    });
    {
        // 5 minutes more on both limits, the execution daemon told: one order of 300 s to the primary
        // machine (the master task's, the second of the table).
        KzModifyParms p;
        p.stepIds().insert(string(running.c_str()));
        p.addInt64(3 | wall | tell, 5);
        LogCapture log(D_SCHEDULER);
        modify(p);
        EXPECT_EQ(limits(running), (std::vector<long long>{900, 800, 900, 800}));
        EXPECT_TRUE(log.contains("Current Hard Wall Clock Limit: old:  600 sec. new: 900 sec."))
            << log.text();
        EXPECT_TRUE(log.contains("Original Soft Wall Clock Limit: old:  500 sec. new: 800 sec."))
            << log.text();
        EXPECT_TRUE(log.contains("send wall clock limit change request to Startd on mod-m2")) << log.text();
        EXPECT_EQ(extendOrders("mod-m2"), 1);
        EXPECT_EQ(extendOrders("mod-m1"), 0);
    }
    // Set to an hour: all four limits; the execution daemon moves by what the limits moved.
    {
        KzModifyParms p;
        p.stepIds().insert(string(running.c_str()));
        p.addInt64(21 | wall, 3600);
        modify(p);
        EXPECT_EQ(limits(running), (std::vector<long long>{3600, 3600, 3600, 3600}));
        EXPECT_EQ(extendOrders("mod-m2"), 1) << "no order without the central manager's bit";
    }
    // An unlimited step stays unlimited and its execution daemon is not told; a sum beyond the 64-bit
    // range is held at its end; the bits of one change hold for the next kinds and steps.
    {
        KzModifyParms p;
        p.stepIds().insert(string(idle.c_str()));
        p.stepIds().insert(string(running.c_str()));
        p.addInt64(21 | wall, 1LL << 62);
        p.addInt64(3, 1LL << 57);
        LogCapture log;
        modify(p);
        EXPECT_EQ(limits(idle), (std::vector<long long>{LLONG_MAX, LLONG_MAX, LLONG_MAX, LLONG_MAX}));
        EXPECT_EQ(limits(running)[1], LLONG_MAX);
        EXPECT_TRUE(log.contains("is held at")) << log.text();
    }
    {
        KzModifyParms p;
        const std::string job2 = makeJob({Step::STATE_IDLE});
        p.stepIds().insert(string((job2 + ".0").c_str()));
        p.addInt64(3 | wall | tell, 5);
        LogCapture log(D_SCHEDULER);
        modify(p);
        EXPECT_EQ(limits(job2 + ".0"), (std::vector<long long>{-1, -1, -1, -1}));
        EXPECT_FALSE(log.contains("No primary machine")) << log.text();
    }
}

TEST_F(JobControlRequests, AModificationChangesEachKnownStepByKind) {
    // Classes with priorities of their own: a class change takes the new class's, a class without a
    // stanza the default class's.
    KzConfig installed;
    {
        KzConfigParser parser;
        KzStanzaSet set;
        ASSERT_EQ(parser.parseText("class large {\n PRIORITY = 7\n}\nclass default {\n PRIORITY = 2\n}\n",
                                   "test.conf", set),
                  0)
            << parser.errorText().data();
        ASSERT_EQ(installed.installConfiguration(set), 0);
    }
    const std::string job =
        makeJob({Step::STATE_IDLE, Step::STATE_IDLE, Step::STATE_IDLE}, 1700000000, {}, 0);
    const std::string parallel = job + ".0";
    const std::string staging = job + ".1";
    const std::string serial = job + ".2";
    giveTasks(parallel, true, "", {{"ConsumableMemory", 64}});
    giveTasks(serial, false, "", {{"consumablecpus", 2}});
    with(staging, [](KwStep* s) {
        s->stepVars()->flags(s->stepVars()->flags() | 0x800);
        s->stepVars()->className("small");
        return 0;
    });
    {
        // The first id is unknown; the others change. The master task of the parallel step gets no
        // ConsumableCpus of its own; a data-staging step keeps its class.
        KzModifyParms p;
        p.stepIds().insert(string((job + ".9").c_str()));
        p.stepIds().insert(string(parallel.c_str()));
        p.stepIds().insert(string(staging.c_str()));
        p.stepIds().insert(string(serial.c_str()));
        p.addInt64(1, 4);
        p.addText(4, "large");
        p.addText(5, "acct-7");
        p.addInt(6, 0);
        p.addInt(20, 1800000000);
        p.addText(16, "SCALE_ACROSS");
        LogCapture log(D_STEP);
        modify(p);
        EXPECT_TRUE(
            log.contains(("MODIFY: Cannot find step " + job + ".9. No modification will be done.").c_str()))
            << log.text();
        EXPECT_TRUE(
            log.contains(("MODIFY: Cannot update JOB_CLASS from small to large for step " + staging).c_str()))
            << log.text();
        EXPECT_TRUE(log.contains(("Cannot update PREEMPTABLE to 0 for data staging step " + staging).c_str()))
            << log.text();
    }
    EXPECT_EQ(taskReqs(parallel), (std::vector<std::vector<std::string>>{
                                      {"ConsumableMemory=64"}, {"ConsumableMemory=64", "ConsumableCpus=4"}}));
    EXPECT_EQ(taskReqs(serial), (std::vector<std::vector<std::string>>{{"consumablecpus=4"}}));
    EXPECT_EQ(with(staging, [](KwStep* s) { return std::string(s->stepVars()->className().data()); }),
              "small");
    EXPECT_EQ(with(serial, [](KwStep* s) { return std::string(s->stepVars()->className().data()); }),
              "large");
    EXPECT_EQ(with(serial, [](KwStep* s) { return s->classPriority(); }), 7);
    EXPECT_EQ(with(staging, [](KwStep* s) { return s->classPriority(); }), 0);
    EXPECT_EQ(with(serial, [](KwStep* s) { return std::string(s->stepVars()->account().data()); }), "acct-7");
    EXPECT_EQ(with(serial, [](KwStep* s) { return s->preemptable(); }), 0);
    EXPECT_EQ(with(staging, [](KwStep* s) { return s->preemptable(); }), 1);
    EXPECT_EQ(with(serial, [](KwStep* s) { return s->stepVars()->startDate(); }), 1800000000);
    EXPECT_EQ(with(serial, [](KwStep* s) { return s->stepVars()->flagIsSet(StepVars::SCALE_ACROSS); }), true);

    // The changes are in the job queue.
    {
        std::unique_ptr<Job> stored;
        Step* s = storedStep(job, serial, stored);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s->stepVars()->account().data(), "acct-7");
        EXPECT_EQ(s->stepVars()->startDate(), 1800000000);
        EXPECT_STREQ(s->stepVars()->clusterOption().data(), "SCALE_ACROSS");
        EXPECT_EQ(s->stepVars()->originalWallClockHard(), StepVars::NO_LIMIT);
    }

    // Resource lists: a malformed text changes nothing; an empty one empties every task's list but the
    // parallel step's master task's; the last of two entries of one name counts.
    auto requirements = [&](int kind, const char* text) {
        KzModifyParms p;
        p.stepIds().insert(string(parallel.c_str()));
        p.addText(kind, text);
        modify(p);
    };
    requirements(14, "ConsumableCpus(2) ConsumableMemory(");
    EXPECT_EQ(taskReqs(parallel)[1].size(), 2u);
    requirements(14, "ConsumableCpus(2) consumablecpus(3) ConsumableMemory(128)");
    EXPECT_EQ(taskReqs(parallel),
              (std::vector<std::vector<std::string>>{{"ConsumableMemory=64"},
                                                     {"consumablecpus=3", "ConsumableMemory=128"}}));
    requirements(14, "");
    EXPECT_EQ(taskReqs(parallel), (std::vector<std::vector<std::string>>{{"ConsumableMemory=64"}, {}}));
    requirements(15, "RDMA(1)");
    EXPECT_EQ(with(parallel,
                   [](KwStep* s) {
                       ContextList<Node>::cursor_t nc = nullptr;
                       return s->nodes().next(nc)->resourceReqs().count();
                   }),
              1);
    // The block request: a size, a shape or a name, each clearing the other two; the block value keeps
    // the one it replaced (an equal value replaces nothing) and marks the step. A shape that does not parse
    // changes nothing.
    struct Block {
        int size;
        int x, y, z;
        std::string name;
        int option, value, previous;
        bool marked;
        bool operator==(const Block&) const = default;
    };
    auto block = [](const Step* s) {
        const StepVars* v = s->stepVars();
        return Block{
            v->blockSize(),    v->blockShape().x,       v->blockShape().y,
            v->blockShape().z, v->blockName().data(),   v->blockOption(),
            s->blockValue(),   s->previousBlockValue(), (s->flags() & Step::BLOCK_VALUE_MODIFIED) != 0};
    };
    struct BlockCase {
        int kind;
        long long number;
        const char* text;
        Block want;
    } const blocks[] = {
        {8, 32, nullptr, {32, 0, 0, 0, "", 0, 0, 0, false}},
        {7, 3, nullptr, {32, 0, 0, 0, "", 0, 3, 0, true}},
        {9, 0, "2x2X4", {0, 2, 2, 4, "", 0, 3, 0, true}},
        {9, 0, "2x2", {0, 2, 2, 4, "", 0, 3, 0, true}},
        {10, 1, nullptr, {0, 2, 2, 4, "", 1, 3, 0, true}},
        {7, 3, nullptr, {0, 2, 2, 4, "", 1, 3, 0, true}},
        {11, 0, "R00-M1", {0, 0, 0, 0, "R00-M1", 1, 3, 0, true}},
        {7, 5, nullptr, {0, 0, 0, 0, "R00-M1", 1, 5, 3, true}},
        {8, 64, nullptr, {64, 0, 0, 0, "", 1, 5, 3, true}},
    };
    for (const BlockCase& c : blocks) {
        KzModifyParms p;
        p.stepIds().insert(string(serial.c_str()));
        if (c.text != nullptr) {
            p.addText(c.kind, c.text);
        } else {
            p.addInt(c.kind, static_cast<int>(c.number));
        }
        modify(p);
        EXPECT_EQ(with(serial, [&](KwStep* s) { return block(s); }), c.want)
            << "kind " << c.kind << " " << (c.text ? c.text : std::to_string(c.number));
    }
    {
        std::unique_ptr<Job> stored;
        Step* s = storedStep(job, serial, stored);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(block(s), blocks[std::size(blocks) - 1].want);
        EXPECT_EQ(s->classPriority(), 7);
    }

    // Kinds without a change here still write the step.
    {
        KzModifyParms p;
        p.stepIds().insert(string(serial.c_str()));
        p.addInt(13, 1);
        p.addText(19, "x");
        LogCapture log(D_SCHEDULER);
        modify(p);
        EXPECT_TRUE(log.contains(("MODIFY: JobQueue update was successful for Step " + serial).c_str()))
            << log.text();
    }
    // A class without a stanza of its own takes the default class's priority.
    {
        KzModifyParms p;
        p.stepIds().insert(string(serial.c_str()));
        p.addText(4, "unknown");
        modify(p);
        EXPECT_EQ(with(serial, [](KwStep* s) { return s->classPriority(); }), 2);
    }
    KzConfig::initialize();
}

// A step changed to scale-across on the main cluster of scale-across work gives its job the cluster
// information, once, kept in the job queue; elsewhere (the test above: no multicluster) the job gets none.
TEST_F(JobControlRequests, AScaleAcrossChangeOnTheMainClusterGivesTheJobItsClusterInformation) {
    KzConfig installed;
    installScaleAcrossMain(installed);
    if (HasFatalFailure()) {
        return;
    }

    const std::string job = makeJob({Step::STATE_IDLE, Step::STATE_IDLE});
    with(job + ".0", [](KwStep* s) {
        s->job()->submitHost("login1");
        return 0;
    });
    auto change = [&](int step, const char* option) {
        KzModifyParms p;
        p.stepIds().insert(string((job + "." + std::to_string(step)).c_str()));
        p.addText(16, option);
        LogCapture log(D_SCHEDULER);
        modify(p);
        return harness::count_of(log.text(), "MODIFY: Create a clusterInfo object for job " + job);
    };
    EXPECT_EQ(change(0, "local"), 0);
    EXPECT_EQ(change(0, "scale_across"), 1);
    // A second scale-across step of the job finds the record made.
    EXPECT_EQ(change(1, "Scale_Across"), 0);
    const std::string want = "submitting main, sending main, requesting login1, user owner, hosts login1";
    auto describe = [](const ClusterInfo* c) {
        if (c == nullptr) {
            return std::string("none");
        }
        std::string hosts;
        for (int i = 0; i < c->hostList.size(); ++i) {
            hosts += (i ? " " : "") + std::string(c->hostList[i].data());
        }
        return "submitting " + std::string(c->submittingCluster.data()) + ", sending " +
               c->sendingCluster.data() + ", requesting " + c->requestingHost.data() + ", user " +
               c->submittingUser.data() + ", hosts " + hosts;
    };
    EXPECT_EQ(with(job + ".0", [&](KwStep* s) { return describe(s->job()->clusterInfo()); }), want);
    std::unique_ptr<Job> stored(queue->fetch(std::atoi(job.substr(job.find('.') + 1).c_str())));
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(describe(stored->clusterInfo()), want);

    installed.releaseMClusterVector(installed.mcluster_vector);
    KzConfig::processCluster()->setMCluster(nullptr);
    KzConfig::initialize();
    KzMCluster::clear_table();
    KzConfig::set_local_host_name("");
}

// The central manager's fair-share orders on the job manager's table and its fair_share_queue file.
// A drain on the main cluster of scale-across work withdraws the scale-across steps that have not started
// from their clusters, whose central managers hear it (176); started steps and steps of one cluster only
// keep theirs.
TEST_F(JobControlRequests, ADrainOnTheScaleAcrossMainClusterWithdrawsTheStepsNotStarted) {
    KzConfig installed;
    installScaleAcrossMain(installed);
    if (HasFatalFailure()) {
        return;
    }

    constexpr int kPort = 47612;
    Ref<KzMCluster> member = Ref<KzMCluster>::adopt(KzMCluster::find_mcluster("member", 0), "test");
    ASSERT_TRUE(member);
    member->set_centralManager("member-cm");
    member->set_negotiatorPort(kPort);
    member->set_flags(KzMCluster::MC_CLUSTER_UP | KzMCluster::MC_CM_CONTACTED, 1);
    const std::string across = makeJob({Step::STATE_IDLE, Step::STATE_RUNNING, Step::STATE_VACATED},
                                       1700000000, {}, 0, StepVars::SCALE_ACROSS);
    const std::string plain = makeJob({Step::STATE_IDLE}, 1700000000);
    for (const std::string& id : {across + ".0", across + ".1", across + ".2", plain + ".0"}) {
        with(id, [&](KwStep* s) { return s->addStepCluster(member.get()) != nullptr; });
    }
    auto clusters = [&](const std::string& id) {
        return with(id,
                    [](KwStep* s) { return s->stepClusters() == nullptr ? 0 : s->stepClusters()->count(); });
    };
    auto removed = [&](const std::string& id) { return clusterReports("member-cm", kPort, id).first; };
    LogCapture log(D_STEP);
    d().drain().drainCommand(false);
    d().drain().resumeCommand();
    EXPECT_EQ(log.count(("Remove scale-across step " + across).c_str()), 2) << log.text();
    EXPECT_EQ(log.count(("Remove scale-across step " + plain).c_str()), 0) << log.text();
    EXPECT_EQ(clusters(across + ".0"), 0);
    EXPECT_EQ(clusters(across + ".1"), 1);
    EXPECT_EQ(clusters(across + ".2"), 0);
    EXPECT_EQ(clusters(plain + ".0"), 1);
    EXPECT_EQ(removed(across + ".0"), 1);
    EXPECT_EQ(removed(across + ".1"), 0);
    EXPECT_EQ(removed(across + ".2"), 1);
    EXPECT_EQ(removed(plain + ".0"), 0);
    KzMCluster::clear_table();
}

TEST_F(JobControlRequests, FairShareOrdersEmptyOrReplaceTheTableAndItsFile) {
    JobQueue* file = new FairShareQueue(dir.file("fair_share_queue").c_str(), O_RDWR | O_CREAT, 0660,
                                        JobQueue::SpoolErrorFn());
    FairShareHashtable& global = d().fairShareTable();
    global.queue(&file);
    auto seed = [&] {
        FairShareHashtable t("seed");
        t.addEntry(new FairShareData(string("owner"), FairShareData::USER, 12, 100));
        t.addEntry(new FairShareData(string("owners"), FairShareData::GROUP, 12, 100));
        global.clear_db_and_add(&t, "test");
    };
    auto order = [&](int number, FairShareHashtable* table, bool truncate = false) {
        Link link(0, "root");
        if (number >= 0) {
            EXPECT_TRUE(link.peer->route(number));
        }
        if (table != nullptr) {
            if (truncate) {
                int tag = FairShareHashtable::TABLE_NAME;
                EXPECT_TRUE(link.peer->route(tag));
            } else {
                EXPECT_TRUE(table->routeTable(*link.peer));
            }
        }
        link.send();
        FairShareOrderInboundTransaction t(link.ours.get(), nullptr);
        t.set_data(&global);
        t.do_command();
        return link.answers();
    };
    auto stored = [&] {
        FairShareHashtable back("back");
        back.queue(&file);
        return back.readFairShareQueue();
    };
    seed();
    EXPECT_EQ(stored(), 2);
    EXPECT_EQ(order(0, nullptr), std::vector<int>{0});
    EXPECT_EQ(global.size(), 0);
    EXPECT_EQ(stored(), 0);

    seed();
    FairShareHashtable restore("T");
    restore.addEntry(new FairShareData(string("alice"), FairShareData::USER, 3, 100));
    EXPECT_EQ(order(1, &restore), std::vector<int>{0});
    EXPECT_EQ(global.size(), 1);
    std::unique_ptr<FairShareData> alice(
        global.copyOf(FairShareData::keyOf(string("alice"), FairShareData::USER)));
    ASSERT_NE(alice, nullptr);
    EXPECT_DOUBLE_EQ(alice->cpu(), 3);
    EXPECT_EQ(stored(), 1);
    // A table that does not arrive whole, or no order at all: -1 and nothing changed; an unknown order: 0.
    EXPECT_EQ(order(1, &restore, true), std::vector<int>{-1});
    EXPECT_EQ(order(-1, nullptr), std::vector<int>{-1});
    EXPECT_EQ(order(7, nullptr), std::vector<int>{0});
    EXPECT_EQ(global.size(), 1);
    global.clear_db("test");
    global.queue(nullptr);
    delete file;
}

// The negotiator's answer to the fair-share data: 0 switches fair share off here; an interval other than
// the local one is adopted; an accepted global table is no longer waiting to be sent.
TEST_F(JobControlRequests, TheNegotiatorsAnswerToFairShareDataSetsFairShareHere) {
    auto deliver = [&](FairShareHashtable* table, int answer) {
        FileDesc* ends[2];
        EXPECT_EQ(FileDesc::socketpair(ends), 0);
        NetRecordStream ours(ends[0]);
        NetRecordStream theirs(ends[1]);
        theirs.encode();
        EXPECT_TRUE(theirs.route(answer) && theirs.endofrecord(1));
        LogCapture log;
        {
            SendFairShareDataOutboundTransaction t(table);
            t.status = 1;
            t.executeCommand(&ours);
        }
        theirs.decode();
        FairShareHashtable got;
        EXPECT_TRUE(theirs.skiprecord() && got.routeTable(theirs));
        EXPECT_EQ(got.size(), 1);
        return log.text();
    };
    auto step_table = [] {
        auto* t = new FairShareHashtable("node1.1.0 completed");
        t->addEntry(new FairShareData(string("owner"), FairShareData::USER, 1, 100));
        return t;
    };
    FairShare::isOn.store(true);
    FairShare::fair_share_interval.store(300);
    std::string log = deliver(step_table(), 0);
    EXPECT_NE(log.find("FAIRSHARE_WARNING: Data in node1.1.0 completed hasn't been accepted by the CM"),
              std::string::npos)
        << log;
    EXPECT_FALSE(FairShare::isOn.load());

    log = deliver(step_table(), 3600);
    EXPECT_NE(
        log.find("FAIRSHARE_WARNING: FAIR_SHARE_INTERVAL has been changed from 300 to 3600 to be consistent "
                 "with the CM."),
        std::string::npos)
        << log;
    EXPECT_EQ(FairShare::fair_share_interval.load(), 3600);

    FairShareHashtable& global = d().fairShareTable();
    global.addEntry(new FairShareData(string("owner"), FairShareData::USER, 1, 100));
    FairShare::wait_to_be_sent.store(true);
    deliver(&global, 3600);
    EXPECT_FALSE(FairShare::wait_to_be_sent.load());
    EXPECT_EQ(global.size(), 1) << "the global table stays";
    global.clear("test");
    FairShare::isOn.store(false);
    FairShare::fair_share_interval.store(0);
}

}  // namespace
