// The resource-manager events and scheduler registrations through a memory stream: every class as the
// receiver of transaction 203 builds it (type, then the fast form through the context factory), and a
// body cut short.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/KzNetworkUsage.h"
#include "kzrapi/model/Node.h"
#include "kzrapi/model/Task.h"
#include "kzrapi/model/TaskInstance.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/model/RmEvent.h"
#include "kzrapi/model/RmStartJobStepParms.h"
#include "kzrapi/model/SchedulerRegistration.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/net/SchedulerRegistrationManager.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/stream/MemoryStream.h"

namespace {

// Builds a job whose steps are numbered from 0 and take their ids from the job: "node1.7" with two
// steps gets "node1.7.0" and "node1.7.1". With a count of 0 the job has no steps. The result is a
// raw pointer that the callers put into a Ref at once.
Job* make_job(const char* id, int steps) {
    Job* job = Job::_allocFcn();
    job->id(id);
    job->name("j");
    job->scheddHost("node1");
    for (int i = 0; i < steps; ++i) {
        Step* s = Step::_allocFcn();
        s->id((string(id) + "." + std::to_string(i).c_str()));
        s->number(i);
        job->addStep(s);
    }
    return job;
}

// Encodes the event as the sender of 203 does and reads it back through the factory; null when the
// reading fails.
RmEvent* round_trip(RmEvent& event, size_t cut = 0) {
    // The type goes ahead of the body because the fast form does not say which class it belongs
    // to; the reader needs the number to create the right object before it can read the rest.
    MemoryStream out;
    int type = event.sub_type();
    EXPECT_TRUE(out.route(type) && event.routeFastPath(out) && out.endofrecord(1));
    std::vector<unsigned char> bytes = out.bytes();
    if (cut > 0) {
        // Keeps the record mark's promise but drops the last bytes: the reader runs out inside the body.
        bytes.resize(bytes.size() - cut);
    }
    MemoryStream in(bytes);
    int read_type = 0;
    if (!in.route(read_type)) {
        return nullptr;
    }
    // Creates an empty event of the class that belongs to the number just read; routeFastPath then
    // fills it.
    Context* made = Context::allocate_context(read_type);
    // Covers two failures at once: the cast gives null when nothing was made and also when the
    // object is a context but not an event. Deleting a null pointer does nothing, so the branch
    // needs no further check.
    auto* e = dynamic_cast<RmEvent*>(made);
    if (e == nullptr) {
        delete made;
        return nullptr;
    }
    // A body that ends early can leave the event partly filled. It is deleted here, so the caller
    // gets either a complete event or null.
    if (!e->routeFastPath(in)) {
        delete e;
        return nullptr;
    }
    return e;
}

class RmEventTest : public ::testing::Test {
protected:
    // gtest runs this once, before the first test of the group. Both registrations are needed: the
    // first covers jobs, steps and machines carried as payload, the second the event classes
    // themselves.
    static void SetUpTestSuite() {
        register_model_allocators();
        RmEvent::registerAllocators();
    }
};

// One event class: how to build it, what kind it must report, and how to check its payload after
// the trip.
struct Case {
    const char* name;
    // Returns a new event, which the test loop puts into a Ref.
    std::function<RmEvent*()> make;
    // The value of kind(), which is separate from the sub_type() number that round_trip writes
    // ahead of the body.
    int kind;
    // Receives the decoded event, never the one sent. A failed ASSERT inside it leaves only this
    // function, and the loop goes on with the next row.
    std::function<void(RmEvent&)> check;
};

TEST_F(RmEventTest, EveryEventComesBackAsItsClassWithItsPayload) {
    const Case cases[] = {
        {"AddJob",
         [] {
             auto* e = new AddJobRmEvent();
             // This Ref ends with the function, before the event is sent, so the event has to hold
             // a reference of its own to the job.
             Ref<Job> j(make_job("node1.7", 2), "test");
             e->job(j.get());
             return e;
         },
         RM_JOB_ADD,
         [](RmEvent& e) {
             Job* j = dynamic_cast<AddJobRmEvent&>(e).job();
             ASSERT_NE(j, nullptr);
             EXPECT_EQ(j->id(), string("node1.7"));
             EXPECT_EQ(j->stepCount(), 2);
             JobStep::cursor_t c = nullptr;
             // The step's pointer to its job has to be set up again on the reading side and must
             // lead to the decoded job.
             EXPECT_EQ(j->getFirstStep(c)->job(), j);
         }},
        {"DeleteJob",
         [] {
             auto* e = new DeleteJobRmEvent();
             e->text("node1.7@node1");
             return e;
         },
         RM_JOB_DELETE,
         [](RmEvent& e) { EXPECT_EQ(dynamic_cast<DeleteJobRmEvent&>(e).jobId(), string("node1.7@node1")); }},
        {"JobStateChange",
         [] {
             auto* e = new JobStateChangeRmEvent();
             e->stepId = "node1.7.0";
             e->state = Step::STATE_COMPLETED;
             // The braces set all counters to zero, so the 12 seconds of user time are the only
             // usage reported.
             rusage64 u{};
             u.ru_utime_sec = 12;
             e->usage.reset(new Rusage(u), "test");
             e->completionDate = 1700000000;
             e->completionCode = 3;
             return e;
         },
         RM_JOB_STEP_STATE_CHANGE,
         [](RmEvent& e) {
             auto& c = dynamic_cast<JobStateChangeRmEvent&>(e);
             EXPECT_EQ(c.stepId, string("node1.7.0"));
             EXPECT_EQ(c.state, Step::STATE_COMPLETED);
             ASSERT_TRUE(c.usage);
             EXPECT_EQ(c.usage->usage.ru_utime_sec, 12);
             EXPECT_EQ(c.completionDate, 1700000000);
             EXPECT_EQ(c.completionCode, 3);
         }},
        {"MachineConfig",
         [] {
             auto* e = new MachineConfigRmEvent();
             Ref<KzMachine> m(new KzMachine("nodeA"), "test");
             m->set_opsys("Linux");
             e->router().addHost(m.get());
             // The same machine is added a second time on purpose: the router keeps it once, and
             // the size checked after the trip is 1.
             e->router().addHost(m.get());
             return e;
         },
         RM_MACHINE_CONFIG,
         [](RmEvent& e) {
             MachineRouter& r = dynamic_cast<MachineConfigRmEvent&>(e).router();
             ASSERT_EQ(r.size(), 1);
             EXPECT_EQ(r.machine(0)->name(), string("nodeA"));
             EXPECT_EQ(r.machine(0)->get_opsys(), string("Linux"));
         }},
        {"AllMachines, empty", [] { return new AllMachinesRmEvent(); }, RM_ALL_MACHINES,
         [](RmEvent& e) { EXPECT_EQ(dynamic_cast<AllMachinesRmEvent&>(e).router().size(), 0); }},
        {"MachineDown",
         [] {
             auto* e = new MachineDownRmEvent();
             e->text("nodeA");
             return e;
         },
         RM_MACHINE_DOWN,
         [](RmEvent& e) { EXPECT_EQ(dynamic_cast<MachineDownRmEvent&>(e).text(), string("nodeA")); }},
        {"ResourceManagerUp, targeted",
         [] {
             auto* e = new ResourceManagerUpRmEvent();
             // The target belongs to the common event base, which is why the check reads it
             // without a cast. The ResourceManagerDown row shows the other case, where no target
             // was set and it comes back empty.
             e->target("sched1");
             return e;
         },
         RM_RESOURCE_MGR_UP, [](RmEvent& e) { EXPECT_EQ(e.target(), string("sched1")); }},
        {"ResourceManagerDown", [] { return new ResourceManagerDownRmEvent(); }, RM_RESOURCE_MGR_DOWN,
         [](RmEvent& e) { EXPECT_TRUE(e.target().empty()); }},
        {"AllJobs",
         [] {
             auto* e = new AllJobsRmEvent();
             Ref<Job> a(make_job("node1.1", 1), "test");
             Ref<Job> b(make_job("node1.2", 3), "test");
             e->addJob(a.get());
             e->addJob(b.get());
             return e;
         },
         RM_ALL_JOBS,
         [](RmEvent& e) {
             auto& all = dynamic_cast<AllJobsRmEvent&>(e);
             ASSERT_EQ(all.jobCount(), 2);
             // A null cursor starts the walk and each call moves it on. The first call gives
             // node1.1 and the second node1.2 with its three steps, so the jobs keep the order in
             // which they were added.
             UiLink<Job>* c = nullptr;
             EXPECT_EQ(all.nextJob(c)->id(), string("node1.1"));
             EXPECT_EQ(all.nextJob(c)->stepCount(), 3);
         }},
        {"UpdateStep",
         [] {
             auto* e = new UpdateStepRmEvent();
             Ref<Step> s(Step::_allocFcn(), "test");
             s->id("node1.7.0");
             // The state is set to running so that the check can tell a state that travelled from
             // the one a new step begins with.
             s->changeState(Step::STATE_RUNNING);
             e->step(s.get());
             return e;
         },
         RM_UPDATE_STEP,
         [](RmEvent& e) {
             Step* s = dynamic_cast<UpdateStepRmEvent&>(e).step();
             ASSERT_NE(s, nullptr);
             EXPECT_EQ(s->id(), string("node1.7.0"));
             EXPECT_EQ(s->state(), Step::STATE_RUNNING);
         }},
        {"JobIdChanged",
         [] {
             auto* e = new JobIdChangedRmEvent();
             e->oldJobId = "node1.7";
             e->newJobId = "node2.3";
             e->newJobManager = "node2";
             e->oldStepIds.insert("node1.7.0");
             e->newStepIds.insert("node2.3.0");
             return e;
         },
         RM_JOB_ID_CHANGE,
         [](RmEvent& e) {
             auto& c = dynamic_cast<JobIdChangedRmEvent&>(e);
             EXPECT_EQ(c.oldJobId, string("node1.7"));
             EXPECT_EQ(c.newJobManager, string("node2"));
             ASSERT_EQ(c.newStepIds.size(), 1);
             EXPECT_EQ(c.newStepIds[0], string("node2.3.0"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<RmEvent> sent(c.make(), "test");
        // Holds null when reading failed; the assertion after it then ends the test before the
        // event is used.
        Ref<RmEvent> got(round_trip(*sent), "test");
        ASSERT_TRUE(got);
        EXPECT_EQ(got->sub_type(), sent->sub_type());
        EXPECT_EQ(got->kind(), c.kind);
        EXPECT_STREQ(got->name(), sent->name());
        // Most of the checks cast by reference, so an event of the wrong class throws
        // std::bad_cast there instead of giving a null pointer.
        c.check(*got);
    }
}

TEST_F(RmEventTest, NewEventsAreEmptyWithTheirKind) {
    // Made straight from its number, with no stream involved, so the values checked are those the
    // constructor leaves: the right kind, empty ids and empty lists.
    Ref<Context> changed(Context::allocate_context(KZ_JOB_ID_CHANGED_RM_EVENT), "test");
    auto* c = dynamic_cast<JobIdChangedRmEvent*>(changed.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->kind(), RM_JOB_ID_CHANGE);
    EXPECT_TRUE(c->oldJobId.empty() && c->newJobManager.empty());
    EXPECT_EQ(c->oldStepIds.size() + c->newStepIds.size(), 0);
    Ref<Context> up(Context::allocate_context(KZ_RESOURCE_MANAGER_UP_RM_EVENT), "test");
    EXPECT_EQ(dynamic_cast<RmEvent*>(up.get())->kind(), RM_RESOURCE_MGR_UP);
    EXPECT_TRUE(dynamic_cast<RmEvent*>(up.get())->target().empty());
}

TEST_F(RmEventTest, ABodyCutShortIsNotAnEvent) {
    Ref<AllJobsRmEvent> all(new AllJobsRmEvent(), "test");
    Ref<Job> a(make_job("node1.1", 2), "test");
    all->addJob(a.get());
    // Six bytes are missing at the end. The type and the start of the body can still be read, so
    // the failure comes inside the body, and round_trip must drop the half-read event and return
    // null.
    EXPECT_EQ(round_trip(*all, 6), nullptr);
}

TEST_F(RmEventTest, RegistrationsTravelByTheirFastFormAndStartWithTheRecontactFlag) {
    SchedulerRegistration r("sched1", "hostA", 7000);
    r.registrationTime(1700000123);
    r.provedUser("sched");
    r.provedHost("hostA");
    // Set to 0 before sending, yet the copy reports 1: the flag is not taken from the stream, and
    // a registration that has just been read starts with it set.
    r.recontact(0);
    MemoryStream out;
    ASSERT_TRUE(r.routeFastPath(out) && out.endofrecord(1));
    MemoryStream in(out.bytes());
    SchedulerRegistration back;
    ASSERT_TRUE(back.routeFastPath(in));
    EXPECT_EQ(back.id(), string("sched1"));
    EXPECT_EQ(back.host(), string("hostA"));
    EXPECT_EQ(back.port(), 7000);
    EXPECT_EQ(back.registrationTime(), 1700000123);
    EXPECT_EQ(back.provedUser(), string("sched"));
    EXPECT_EQ(back.provedHost(), string("hostA"));
    EXPECT_EQ(back.recontact(), 1);
}

// The registered scheduler is the proved user on the proved host; a registration that proved nobody is
// nobody's, and an empty id (the resource manager's own registration) is never a scheduler.
TEST_F(RmEventTest, TheRegisteredSchedulerIsTheUserAndHostItsRegistrationProved) {
    SchedulerRegistrationManager registry;
    auto* proved = new SchedulerRegistration("sched1", "hostA", 7000);
    proved->provedUser("sched");
    proved->provedHost("hostA");
    // Names a host but never has a proved user or host set. The "sched2" row shows that the host
    // given to the constructor is not enough.
    auto* unproved = new SchedulerRegistration("sched2", "hostA", 7001);
    // Has a proved user and host like the first registration, so the empty id is the only reason
    // left for its refusal.
    auto* own = new SchedulerRegistration("", "hostA", 7002);
    own->provedUser("sched");
    own->provedHost("hostA");
    {
        // The lock is held while registrations are added, and the inner block ends it before the
        // lookups begin. The registrations are handed over as raw pointers and not deleted by the
        // test.
        RegistryLock lock(registry, "test");
        for (SchedulerRegistration* r : {proved, unproved, own}) {
            registry.addSchedulerRegistration(r);
        }
    }
    struct Case {
        const char* what;
        const char* id;
        // The rows for "sched1" differ from the accepted first row only in the identity: another
        // host, another user, no account name, or no identity at all. The last rows keep the
        // accepted identity and change the id instead.
        PeerIdentity who;
        bool registered;
    };
    const Case cases[] = {
        {"the proved user on the proved host", "sched1", PeerIdentity(1001, 1001, "hostA", 7, "sched"), true},
        {"the same user on another host", "sched1", PeerIdentity(1001, 1001, "hostB", 7, "sched"), false},
        {"another user on the host", "sched1", PeerIdentity(1002, 1002, "hostA", 7, "other"), false},
        {"a uid without an account here", "sched1", PeerIdentity(1001, 1001, "hostA", 7, ""), false},
        {"not authenticated", "sched1", PeerIdentity(), false},
        {"a registration that proved no one", "sched2", PeerIdentity(1001, 1001, "hostA", 7, "sched"), false},
        {"the empty id", "", PeerIdentity(1001, 1001, "hostA", 7, "sched"), false},
        {"an id not registered", "sched9", PeerIdentity(1001, 1001, "hostA", 7, "sched"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(registry.isRegisteredScheduler(string(c.id), c.who), c.registered);
    }
}

// The parameters written in their tagged form and read into received: false when the form did not read back.
bool through_tagged_form(RmStartJobStepParms& sent, RmStartJobStepParms& received) {
    // Writes the parameters as a tagged element and closes the record; either step failing ends
    // the function before anything is read.
    MemoryStream out;
    Element* e = &sent;
    if (!out.route(e) || !out.endofrecord(1)) {
        return false;
    }
    MemoryStream in(out.bytes());
    // Points at an existing object, so the decoder fills received instead of creating a new one as
    // it does for a null pointer. The caller keeps ownership of both objects.
    Element* target = &received;
    return Element::route_decode(in, target) != 0;
}

// A start order's parameters through the tagged form: machines with and without task entries, each task's
// own CPUs, a network entry and the class text come back as sent; counts that do not add up are refused.
TEST_F(RmEventTest, StartOrderParametersTravelWholeAndCountsThatDoNotAddUpAreRefused) {
    RmStartJobStepParms sent;
    sent.stepId("node1.4.0");
    sent.startFlag(1);
    // A reference into the parameters, so the machines, networks and class text added through it
    // are part of what is sent.
    RmResourceAssignment& a = sent.makeAssignment();
    // The count of 2 is matched by two task entries: task 0 on CPUs 0 and 1, task 1 on CPU 2.
    a.machines.push_back({string("m1"), 2, {{0, {0, 1}}, {1, {2}}}});
    // One task but no entries. Leaving out the entries altogether is accepted; a list that covers
    // only some of the tasks is not, as the second half of the test shows.
    a.machines.push_back({string("m2"), 1, {}});
    // The network number 5000000000 is above 4294967295, so it would not survive a 32-bit field.
    a.networks.push_back({5000000000LL, 7, string("sn0"), 1, 5});
    a.classText = "large";
    RmStartJobStepParms back;
    ASSERT_TRUE(through_tagged_form(sent, back));
    // Reading and checking are separate steps: the decoder accepts the form, and this call decides
    // whether the counts agree. The contents are examined only after it has passed.
    ASSERT_TRUE(back.verify_content());
    EXPECT_EQ(back.stepId(), string("node1.4.0"));
    EXPECT_EQ(back.startFlag(), 1);
    ASSERT_NE(back.assignment(), nullptr);
    const RmResourceAssignment& b = *back.assignment();
    ASSERT_EQ(b.machines.size(), 2u);
    EXPECT_EQ(b.machines[0].name, string("m1"));
    ASSERT_EQ(b.machines[0].tasks.size(), 2u);
    EXPECT_EQ(b.machines[0].tasks[0].cpus, (std::vector<unsigned int>{0, 1}));
    EXPECT_EQ(b.machines[0].tasks[1].taskId, 1);
    EXPECT_EQ(b.machines[0].tasks[1].cpus, (std::vector<unsigned int>{2}));
    EXPECT_EQ(b.machines[1].taskCount, 1);
    EXPECT_TRUE(b.machines[1].tasks.empty());
    ASSERT_EQ(b.networks.size(), 1u);
    EXPECT_EQ(b.networks[0].network, 5000000000LL);
    EXPECT_EQ(b.networks[0].adapter, string("sn0"));
    EXPECT_EQ(b.networks[0].windowMode, 5);
    EXPECT_EQ(b.classText, string("large"));

    // Task entries for one task of a machine that has two.
    RmStartJobStepParms bad;
    bad.stepId("node1.4.0");
    // The machine claims two tasks but lists only task 0, so one entry stands against a count of
    // 2.
    bad.makeAssignment().machines.push_back({string("m1"), 2, {{0, {0}}}});
    RmStartJobStepParms refused;
    // The form itself is well made and must read back. The refusal comes from verify_content,
    // after which assignment() gives null and no half-valid assignment can be used.
    ASSERT_TRUE(through_tagged_form(bad, refused));
    EXPECT_FALSE(refused.verify_content());
    EXPECT_EQ(refused.assignment(), nullptr);
}

// A step's adapter windows travel with it in the tagged form (the job queue's form).
TEST_F(RmEventTest, AStepKeepsItsAdapterWindowsInItsTaggedForm) {
    Ref<Step> step(Step::_allocFcn(), "test");
    step->id("node1.4.0");
    // Handed to the step below and not deleted here, like the node, task and task instance that
    // follow.
    auto* window = new KzNetworkUsage();
    window->network(5000000000LL);
    window->adapter("sn0");
    window->sharedFlag(1);
    window->windowMode(5);
    step->addNetworkUsage(window);
    auto* node = new Node();
    auto* task = new Task();
    auto* instance = new TaskInstance(1, "m1");
    // Starts with no elements, so the two inserts make the list of two CPUs that is checked at the
    // end.
    Vector<int> cpus(0, 5);
    cpus.insert(2);
    cpus.insert(3);
    instance->cpuList(cpus);
    task->addTaskInstance(instance);
    node->addTask(task);
    step->addNode(node);
    MemoryStream out;
    Element* e = step.get();
    ASSERT_TRUE(out.route(e) && out.endofrecord(1));
    MemoryStream in(out.bytes());
    // Null, so the decoder has to create the step from the type in the record.
    Element* made = nullptr;
    ASSERT_TRUE(Element::route_decode(in, made));
    Ref<Step> back(dynamic_cast<Step*>(made), "test");
    ASSERT_TRUE(back);
    ASSERT_EQ(back->networkUsages().size(), 1);
    EXPECT_EQ(back->networkUsages()[0]->network(), 5000000000LL);
    EXPECT_EQ(back->networkUsages()[0]->adapter(), string("sn0"));
    EXPECT_EQ(back->networkUsages()[0]->shared(), 1);
    EXPECT_EQ(back->networkUsages()[0]->windowMode(), 1);
    // Each list is walked with its own cursor, started at null. The walk goes down from node to
    // task to task instance, and each level is asserted before the next is reached through it.
    ContextList<Node>::cursor_t nc = nullptr;
    Node* n = back->nodes().next(nc);
    ASSERT_NE(n, nullptr);
    ContextList<Task>::cursor_t tc = nullptr;
    Task* t = n->tasks().next(tc);
    ASSERT_NE(t, nullptr);
    ContextList<TaskInstance>::cursor_t ic = nullptr;
    TaskInstance* i = t->instances().next(ic);
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->cpuList().size(), 2);
    // Read again over the step it made (as the job queue applies a step's update to the job's step).
    MemoryStream again(out.bytes());
    // This time the pointer is not null: the record is read into a step that already holds its
    // window and node, and the decoder must accept that too.
    Element* into = back.get();
    EXPECT_TRUE(Element::route_decode(again, into));
}

}  // namespace
