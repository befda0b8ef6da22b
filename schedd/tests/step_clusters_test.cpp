// A scale-across step's clusters: the cluster attribute's forms by command word, its machine order, and the
// step's step-cluster operations, including what the job queue keeps of them over a reload.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kzrapi/model/Node.h"
#include "kzrapi/model/Task.h"
#include "kzrapi/model/TaskInstance.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/thread/Thread.h"
#include "schedd/KwDaemon.h"
#include "schedd/KwStep.h"

namespace {

// One daemon object for the whole program: it installs the job manager's factories.
KwDaemon& daemon_object() {
    static KwDaemon* d = new KwDaemon(1);
    return *d;
}

KzMCluster* cluster(const char* name) {
    KzMCluster* c = KzMCluster::find_mcluster(name, 1);
    c->rel_ref("test");
    return c;
}

KzMachine* machine(const char* name) {
    StringElement key{string(name)};
    // The machine table's machine of that name, which the table keeps.
    return KzMachine::allocate(key);
}

KwClusterAttribute::Buffer bytes(const char* text) {
    return KwClusterAttribute::Buffer(text, text + std::strlen(text));
}

// The element routed with the command word and read back (into target when given, else a new object).
template <class T>
T* round_trip(Element& e, unsigned int word, T* target = nullptr) {
    Thread::NoPeerScope no_peer;
    MemoryStream out;
    out.set_command(word);
    out.listMode = 0;
    EXPECT_TRUE(e.route(out));
    EXPECT_TRUE(out.endofrecord(1));
    MemoryStream in(out.bytes());
    in.set_command(word);
    Element* made = target;
    EXPECT_TRUE(Element::route_decode(in, made));
    return dynamic_cast<T*>(made);
}

std::vector<std::string> names(KwClusterAttribute::MachineSet& set) {
    std::vector<std::string> out;
    KwClusterAttribute::MachineSet::cursor_t c = nullptr;
    for (auto* a = set.next(c); a != nullptr; a = set.next(c)) {
        out.emplace_back(a->object->name().data());
    }
    return out;
}

std::vector<std::string> names(KwStep& step) {
    std::vector<std::string> out;
    KwStep::cluster_cursor_t c = nullptr;
    for (KzMCluster* m = step.firstStepCluster(c); m != nullptr; m = step.nextStepCluster(c)) {
        out.emplace_back(m->name().data());
    }
    return out;
}

class StepClusters : public ::testing::Test {
protected:
    void SetUp() override { daemon_object(); }
};

// A filled attribute carries everything on a scale-across stream and in the job queue, only its machines in a
// job query's answer, and nothing elsewhere.
TEST_F(StepClusters, TheAttributeTravelsByTheCommandWord) {
    Ref<KwClusterAttribute> a(new KwClusterAttribute(), "test");
    a->stepState(Step::STATE_RUNNING);
    a->dispatchTime(1700000123);
    auto* assoc = new KwClusterAttribute::MachineSet::AttributedAssociation(*machine("b1"));
    assoc->attribute->state(Status::STATE_RUNNING);
    KwClusterAttribute::MachineSet::cursor_t at = nullptr;
    a->machines().insert_last(assoc, at);
    a->jobMap(bytes("job-map\x01\x02"));
    a->credMap(bytes("cred"));

    struct Case {
        unsigned int word;
        bool everything;
        bool machines;
    } cases[] = {{KwStep::CLUSTER_ROUTE, true, true},
                 {Step::UNLOCKED_ROUTE, true, true},
                 {KwStep::QUERY_ROUTE, false, true},
                 {0x22000005, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        Ref<KwClusterAttribute> back(round_trip<KwClusterAttribute>(*a, c.word), "test");
        ASSERT_NE(back.get(), nullptr);
        EXPECT_EQ(back->machines().count(), c.machines ? 1 : 0);
        if (c.machines) {
            EXPECT_EQ(back->machines().getAttribute(*machine("b1"))->state(), Status::STATE_RUNNING);
        }
        EXPECT_EQ(back->stepState(), c.everything ? Step::STATE_RUNNING : 0);
        EXPECT_EQ(back->dispatchTime(), c.everything ? 1700000123 : 0);
        EXPECT_EQ(back->jobMap() != nullptr, c.everything);
        EXPECT_EQ(back->credMap() != nullptr, c.everything);
        if (c.everything) {
            EXPECT_EQ(*back->jobMap(), bytes("job-map\x01\x02"));
            EXPECT_EQ(*back->credMap(), bytes("cred"));
        }
    }
    // Without buffers the scale-across form carries none, and the receiver has none.
    Ref<KwClusterAttribute> bare(new KwClusterAttribute(), "test");
    Ref<KwClusterAttribute> back(round_trip<KwClusterAttribute>(*bare, KwStep::CLUSTER_ROUTE), "test");
    EXPECT_EQ(back->jobMap(), nullptr);
    EXPECT_EQ(back->credMap(), nullptr);
}

TEST_F(StepClusters, FetchAndInsert) {
    Ref<KwClusterAttribute> a(new KwClusterAttribute(), "test");
    // The machine set itself, which a discard of the fetched value leaves alone.
    Element* set = a->fetch(KZ_CLUSTER_ATTRIBUTE_MACHINES);
    EXPECT_EQ(set, &a->machines());
    kz_discard_received(set);
    EXPECT_EQ(a->fetch(41599), nullptr);
    EXPECT_EQ(a->insert(KZ_CLUSTER_ATTRIBUTE_STATE_INSERT, Element::allocate_int(Step::STATE_PENDING)), 1);
    EXPECT_EQ(a->insert(KZ_CLUSTER_ATTRIBUTE_DISPATCH_TIME, Element::allocate_int(42)), 1);
    EXPECT_EQ(a->insert(41599, Element::allocate_int(7)), 1);
    int state = -1;
    Element* e = a->fetch(KZ_CLUSTER_ATTRIBUTE_STATE);
    e->to_int(state);
    e->deallocate();
    EXPECT_EQ(state, Step::STATE_PENDING);
    EXPECT_EQ(a->dispatchTime(), 42);
}

TEST_F(StepClusters, MoveMachineToFrontKeepsItsStatusAndTheOthersOrder) {
    Ref<KwClusterAttribute> a(new KwClusterAttribute(), "test");
    KwClusterAttribute::MachineSet::cursor_t at = nullptr;
    std::vector<Status*> statuses;
    for (const char* n : {"m1", "m2", "m3"}) {
        auto* assoc = new KwClusterAttribute::MachineSet::AttributedAssociation(*machine(n));
        statuses.push_back(assoc->attribute);
        a->machines().insert_last(assoc, at);
    }
    EXPECT_EQ(a->moveMachineToFront(machine("m1")), 1);
    EXPECT_EQ(names(a->machines()), (std::vector<std::string>{"m1", "m2", "m3"}));
    EXPECT_EQ(a->moveMachineToFront(machine("m3")), 1);
    EXPECT_EQ(names(a->machines()), (std::vector<std::string>{"m3", "m1", "m2"}));
    EXPECT_EQ(a->machines().getAttribute(*machine("m3")), statuses[2]);
    EXPECT_EQ(a->moveMachineToFront(machine("m9")), 0);
    EXPECT_EQ(a->resourceCount(), 3);
}

TEST_F(StepClusters, AddRemoveAndFindByName) {
    Ref<KwStep> step(static_cast<KwStep*>(Step::_allocFcn()), "test");
    // Nothing happens on a step without a list.
    step->removeStepCluster(cluster("B"));
    step->removeStepCluster(string("B"));
    KwStep::cluster_cursor_t c = nullptr;
    EXPECT_EQ(step->stepCluster(string("B"), c), nullptr);
    EXPECT_EQ(step->stepClusters(), nullptr);

    KwClusterAttribute* b = step->addStepCluster(cluster("B"));
    step->addStepClusters(std::vector<KzMCluster*>{cluster("C"), cluster("B"), cluster("D")});
    // Once only, also for the first entry.
    EXPECT_EQ(step->addStepCluster(cluster("B")), b);
    EXPECT_EQ(names(*step), (std::vector<std::string>{"B", "C", "D"}));
    EXPECT_EQ(step->stepCluster(string("C"), c), cluster("C"));
    EXPECT_EQ(step->clusterAttribute(c), step->getStepClusters().getAttribute(*cluster("C")));
    EXPECT_EQ(step->stepCluster(string("E"), c), nullptr);

    step->removeStepCluster(cluster("E"));
    step->removeStepClusters(std::vector<string>{string("C"), string("X")});
    EXPECT_EQ(names(*step), (std::vector<std::string>{"B", "D"}));
    step->markClusterStates(Step::STATE_STARTING);
    EXPECT_EQ(b->stepState(), Step::STATE_STARTING);
    step->removeAllStepClusters();
    ASSERT_NE(step->stepClusters(), nullptr);
    EXPECT_EQ(step->stepClusters()->count(), 0);
}

TEST_F(StepClusters, DispatchTimesAndTheMasterMachine) {
    Ref<KwStep> step(static_cast<KwStep*>(Step::_allocFcn()), "test");
    step->dispatchTime(500);
    KwClusterAttribute* b = step->addStepCluster(cluster("B"));
    KwClusterAttribute* c = step->addStepCluster(cluster("C"));
    b->dispatchTime(500);
    c->dispatchTime(499);
    EXPECT_FALSE(step->matchingDispatchTimes());
    c->dispatchTime(500);
    EXPECT_TRUE(step->matchingDispatchTimes());

    KwClusterAttribute::MachineSet::cursor_t at = nullptr;
    for (const char* n : {"c1", "c2"}) {
        c->machines().insert_last(new KwClusterAttribute::MachineSet::AttributedAssociation(*machine(n)), at);
    }
    auto* node = new Node();
    auto* master = new Task();
    master->taskType(1);
    auto* instance = new TaskInstance();
    instance->machineName("c2");
    ContextList<TaskInstance>::cursor_t ic = nullptr;
    master->instances().insert_last(instance, ic);
    ContextList<Task>::cursor_t tc = nullptr;
    node->tasks().insert_last(master, tc);
    step->addNode(node);
    step->moveMasterMachineToFront();
    EXPECT_EQ(names(c->machines()), (std::vector<std::string>{"c2", "c1"}));
}

// The job queue keeps a scale-across step's clusters: read back, those that received a job map are there
// with their maps, machines and dispatch time; one that never received a map is gone. A history record
// carries none of them.
TEST_F(StepClusters, TheJobQueueKeepsTheClustersWithAJobMap) {
    Ref<KwStep> step(static_cast<KwStep*>(Step::_allocFcn()), "test");
    step->id("node1.5.0");
    step->stepVars(new StepVars());
    step->stepVars()->flags(step->stepVars()->flags() | StepVars::SCALE_ACROSS);
    KwClusterAttribute* b = step->addStepCluster(cluster("B"));
    step->addStepCluster(cluster("C"));
    b->jobMap(bytes("map-of-B"));
    b->dispatchTime(77);
    KwClusterAttribute::MachineSet::cursor_t at = nullptr;
    b->machines().insert_last(new KwClusterAttribute::MachineSet::AttributedAssociation(*machine("b7")), at);

    Ref<KwStep> back(round_trip<KwStep>(*step, Step::UNLOCKED_ROUTE), "test");
    ASSERT_NE(back.get(), nullptr);
    EXPECT_EQ(names(*back), (std::vector<std::string>{"B"}));
    KwStep::cluster_cursor_t c = nullptr;
    ASSERT_EQ(back->stepCluster(string("B"), c), cluster("B"));
    KwClusterAttribute* kept = back->clusterAttribute(c);
    ASSERT_NE(kept->jobMap(), nullptr);
    EXPECT_EQ(*kept->jobMap(), bytes("map-of-B"));
    EXPECT_EQ(kept->credMap(), nullptr);
    EXPECT_EQ(kept->dispatchTime(), 77);
    EXPECT_EQ(names(kept->machines()), (std::vector<std::string>{"b7"}));

    {
        KwStep::WithoutStepClusters history;
        Ref<KwStep> record(round_trip<KwStep>(*step, Step::UNLOCKED_ROUTE), "test");
        EXPECT_TRUE(record->stepClusters() == nullptr || record->stepClusters()->count() == 0);
    }
}

// A stored step whose cluster has left the configuration keeps its other clusters: the job is read back, not
// set aside as damaged.
TEST_F(StepClusters, AClusterNoLongerConfiguredIsLeftOutOfTheStoredStep) {
    Ref<KwStep> step(static_cast<KwStep*>(Step::_allocFcn()), "test");
    step->id("node1.6.0");
    step->stepVars(new StepVars());
    step->stepVars()->flags(step->stepVars()->flags() | StepVars::SCALE_ACROSS);
    step->addStepCluster(cluster("D"))->jobMap(bytes("map-of-D"));
    step->addStepCluster(cluster("B"))->jobMap(bytes("map-of-B"));
    // The configuration now names B (and this test's others) but not D.
    KzMCluster::retain_only({string("B"), string("C")});

    Ref<KwStep> back(round_trip<KwStep>(*step, Step::UNLOCKED_ROUTE), "test");
    ASSERT_NE(back.get(), nullptr);
    EXPECT_EQ(names(*back), (std::vector<std::string>{"B"}));
    KwStep::cluster_cursor_t c = nullptr;
    ASSERT_NE(back->stepCluster(string("B"), c), nullptr);
    ASSERT_NE(back->clusterAttribute(c)->jobMap(), nullptr);
    EXPECT_EQ(*back->clusterAttribute(c)->jobMap(), bytes("map-of-B"));
}

}  // namespace
