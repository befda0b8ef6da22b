// The placement operations of a step (saveNodes, expandStep, Node::addMachine, refreshMachineList,
// addTaskInstances, restoreNodes) on the shapes the job command file gives steps: a serial node of one
// master task, a parallel node of a master task beside a task of two instances per machine.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "job_test_util.h"
#include "kzrapi/model/CpuUsage.h"

using namespace job_test;

namespace {

class StepPlacementTest : public JobModelTest {
public:
    // One reference is given back before the pointer is returned, so the machine stays usable only
    // while something else holds it. The cast gives null for a machine that is not a KzMachine.
    KzMachine* machine(const char* name) {
        Machine* m = Machine::find_machine(name, 1);
        m->rel_ref("test");
        return dynamic_cast<KzMachine*>(m);
    }

    // The same number goes into instancesPerMachine and numTasks, so a task made with 2 asks for
    // two instances on one machine. No task ids are given here; a case that wants fixed numbers
    // inserts them itself.
    static Task* task(int index, int type, int per_machine) {
        auto* t = new Task();
        t->index(index);
        t->taskType(type);
        t->instancesPerMachine(per_machine);
        t->numTasks(per_machine);
        t->taskVars()->executable(string("/bin/prog"));
        return t;
    }

    // Node 0 of a serial step (its master task alone) or of a parallel one (the master task, whose
    // requirement the copies keep, beside a task of two instances per machine).
    static Step* step_of(bool parallel) {
        auto* s = new Step();
        s->id(string("host.1.0"));
        s->jobType(parallel ? Step::PARALLEL_JOB : Step::SERIAL_JOB);
        auto* node = new Node();
        node->index(0);
        node->name(string("n0"));
        Task* master = task(0, Task::MASTER_TASK, 1);
        // Only the master carries a requirement, which lets the copyMasterTask checks tell a full
        // copy from a bare new task.
        master->addResourceReq(string("ConsumableMemory"), 64);
        node->addTask(master);
        if (parallel) {
            node->addTask(task(1, Task::PLAIN_TASK, 2));
        }
        s->addNode(node);
        return s;
    }

    // The map has 16 bits, so the numbers must lie between 0 and 15. Neighbouring CPUs print as a
    // range: {2, 3} reads "2-3" in the expected texts, and {5} reads "5".
    static CpuUsage* cpus(std::initializer_list<int> numbers) {
        BitArray bits(16, 0);
        for (int n : numbers) {
            bits.set(n);
        }
        return new CpuUsage(bits);
    }

    // "node:id@machine[cpus]" for every instance, node by node, task by task.
    static std::string instances(Step& s) {
        // Instances come out in list order and are not sorted by id, so the expected texts also
        // fix the order of the lists. In the third case below, "1:4" stands before "1:3" for that
        // reason.
        std::string out;
        ContextList<Node>::cursor_t nc = nullptr;
        for (Node* n = s.nodes().next(nc); n != nullptr; n = s.nodes().next(nc)) {
            ContextList<Task>::cursor_t tc = nullptr;
            for (Task* t = n->tasks().next(tc); t != nullptr; t = n->tasks().next(tc)) {
                ContextList<TaskInstance>::cursor_t ic = nullptr;
                for (TaskInstance* i = t->instances().next(ic); i != nullptr; i = t->instances().next(ic)) {
                    // An instance without CPUs prints empty brackets, which keeps "no binding"
                    // visible in the expected text.
                    std::string bound = i->cpuUsage() != nullptr ? string(*i->cpuUsage()).data() : "";
                    out += std::to_string(n->index()) + ":" + std::to_string(i->id()) + "@" +
                           i->machineName().data() + "[" + bound + "] ";
                }
            }
        }
        return out;
    }

    // The names come from walking the list and the number from machineCount(), so a count that
    // disagrees with the list shows up in the text. A listed machine without a status entry is
    // marked as well.
    static std::string machine_list(Step& s) {
        std::string out;
        Step::MachineStatusList::cursor_t c = nullptr;
        for (KzMachine* m = s.getFirstMachine(c); m != nullptr; m = s.getNextMachine(c)) {
            out += std::string(m->name().data()) + (s.machineStatus(*m) != nullptr ? " " : "(no status) ");
        }
        return out + std::to_string(s.machineCount());
    }

    template <class T>
    static std::string list_text(const ContextList<T>& list) {
        std::ostringstream o;
        dump_list(o, list);
        return o.str();
    }

    // The saved copy still holds the nodes as they were before the order, which makes it the
    // template for expandStep even after the live list was cleared. Null when nothing is saved.
    static Node* saved_first(Step& s) {
        ContextList<Node>::cursor_t c = nullptr;
        return s.savedNodes() != nullptr ? s.savedNodes()->next(c) : nullptr;
    }
};

// Each case places one order on a fresh step after saveNodes; the table gives the task instances and
// the machine list that come of it.
TEST_F(StepPlacementTest, PlacementsOfSerialAndParallelSteps) {
    struct Case {
        const char* what;
        bool parallel;
        // The fixture is passed in because the lambdas capture nothing and machine() is a member.
        std::function<void(StepPlacementTest&, Step&)> place;
        std::string instances;
        std::string machines;
    };
    const std::vector<Case> cases = {
        {"serial: one node of one master task, bound to the first task entry's CPUs", false,
         [](StepPlacementTest& t, Step& s) {
             // With the live list empty there is no highest index to follow, so the new node gets
             // index 0, as "0:0" expects. The template is taken from the saved nodes, which this
             // clear does not touch.
             s.nodes().clearList();
             Node* first = saved_first(s);
             ContextList<Task>::cursor_t c = nullptr;
             Node* n = s.expandStep(1, 1, first, first->tasks().next(c), nullptr);
             // A failed assertion leaves only this lambda; the loop below still goes on to compare
             // the texts.
             ASSERT_NE(n, nullptr);
             // Setting the type here keeps the case independent of the type expandStep gives to a
             // copy of a master task.
             n->placedTask()->taskType(Task::MASTER_TASK);
             n->addMachine(t.machine("m0"), 0).addCpuUsage(cpus({2, 3}));
         },
         "0:0@m0[2-3] ", "m0 1"},
        {"parallel, two machines of the node's count share it; the master on the first", true,
         [](StepPlacementTest& t, Step& s) {
             ContextList<Node>::cursor_t c = nullptr;
             Node* n = s.nodes().next(c);
             Task* task = n->getAnyNonMasterTask();
             // The ids must be in place before addMachine, which ties them to the machine being
             // added. Here m0 gets 1 and 2; m1 is added without ids, and its two instances are
             // numbered on as 3 and 4.
             task->taskIds().insert(1);
             task->taskIds().insert(2);
             NodeMachineUsage& u = n->addMachine(t.machine("m0"), 0);
             // Usages go to the machine's instances in the order they are added: {0, 1} to
             // instance 1 and {2, 3} to instance 2. The master takes neither and prints "[]".
             u.addCpuUsage(cpus({0, 1}));
             u.addCpuUsage(cpus({2, 3}));
             n->addMachine(t.machine("m1"), 1);
         },
         "0:0@m0[] 0:1@m0[0-1] 0:2@m0[2-3] 0:3@m1[] 0:4@m1[] ", "m0 m1 2"},
        {"parallel, a count no node has: a node of its own with a master task of its own", true,
         [](StepPlacementTest& t, Step& s) {
             ContextList<Node>::cursor_t c = nullptr;
             Node* n = s.nodes().next(c);
             n->addMachine(t.machine("m0"), 0);
             Node* made = s.expandStep(1, 1, saved_first(s), saved_first(s)->getAnyNonMasterTask(), nullptr);
             ASSERT_NE(made, nullptr);
             // The node from expandStep has the one plain task only, so its master has to be added
             // separately. Node 0 uses ids 0 to 2, leaving 3 and 4 for this node.
             made->addMasterTask(s.copyMasterTask());
             made->addMachine(t.machine("m1"), 1);
         },
         "0:0@m0[] 0:1@m0[] 0:2@m0[] 1:4@m1[] 1:3@m1[] ", "m0 m1 2"},
        {"parallel, the order's positions order the machines and the numbers, not the nodes", true,
         [](StepPlacementTest& t, Step& s) {
             Vector<int> ids(0, 5);
             ids.insert(5);
             Node* made = s.expandStep(1, 1, saved_first(s), saved_first(s)->getAnyNonMasterTask(), &ids);
             // The second argument is the machine's position in the order. m1 at position 0 is
             // listed first and hosts the master of node 0, although node 0 itself is given only
             // m0. Numbering follows the positions too: 5 is fixed on m1, so m0 continues with 6
             // and 7.
             made->addMachine(t.machine("m1"), 0);
             ContextList<Node>::cursor_t c = nullptr;
             s.nodes().next(c)->addMachine(t.machine("m0"), 1);
         },
         "0:0@m1[] 0:6@m0[] 0:7@m0[] 1:5@m1[] ", "m1 m0 2"},
        {"task ids given for one machine and not for another stay with their own machine", true,
         [](StepPlacementTest& t, Step& s) {
             ContextList<Node>::cursor_t c = nullptr;
             Node* n = s.nodes().next(c);
             n->addMachine(t.machine("m0"), 0);
             // These ids arrive after m0 was added and before m2, so they belong to m2 alone. m0
             // is numbered 1 and 2 after the master's 0, and m2 keeps 7 and 8. The single CPU
             // usage reaches instance 7 only.
             n->getAnyNonMasterTask()->taskIds().insert(7);
             n->getAnyNonMasterTask()->taskIds().insert(8);
             n->addMachine(t.machine("m2"), 1).addCpuUsage(cpus({4}));
         },
         "0:0@m0[] 0:1@m0[] 0:2@m0[] 0:7@m2[4] 0:8@m2[] ", "m0 m2 2"},
        {"a machine serving two nodes is listed once", true,
         [](StepPlacementTest& t, Step& s) {
             ContextList<Node>::cursor_t c = nullptr;
             s.nodes().next(c)->addMachine(t.machine("m0"), 0);
             // The second node runs one instance on the same machine, numbered 3 after node 0's 0
             // to 2. The machine list still shows m0 once, with a count of 1.
             Node* made = s.expandStep(1, 1, saved_first(s), saved_first(s)->getAnyNonMasterTask(), nullptr);
             made->addMachine(t.machine("m0"), 1);
         },
         "0:0@m0[] 0:1@m0[] 0:2@m0[] 1:3@m0[] ", "m0 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<Step> s(step_of(c.parallel));
        // saveNodes has to come before the order is placed, since the cases take their templates
        // from the saved nodes.
        ASSERT_TRUE(s->saveNodes());
        c.place(*this, *s);
        s->refreshMachineList();
        s->addTaskInstances();
        EXPECT_EQ(instances(*s), c.instances);
        EXPECT_EQ(machine_list(*s), c.machines);
        ContextList<Node>::cursor_t nc = nullptr;
        for (Node* n = s->nodes().next(nc); n != nullptr; n = s->nodes().next(nc)) {
            // The machine entries of a node last only until its instances are made; afterwards the
            // placement is found in the instances and in the step's machine list.
            EXPECT_TRUE(n->machines().empty()) << "node " << n->index();
        }
    }
}

// What expandStep makes: copies of the templates without their placement, or new ones without templates,
// indexed after the step's highest node.
TEST_F(StepPlacementTest, ExpandStepShapesNodesAfterTheTemplates) {
    std::unique_ptr<Step> s(step_of(true));
    ContextList<Node>::cursor_t c = nullptr;
    Node* first = s->nodes().next(c);
    // An index of 4 on the only node separates "after the highest index" from "after the node
    // count". The two new nodes become 5 and 6, where counting nodes would have given 1 and 2.
    first->index(4);
    Task* plain = first->getAnyNonMasterTask();
    // The template gets an id and an instance of its own, so the checks below can show that
    // neither reaches the copies.
    plain->taskIds().insert(9);
    plain->addTaskInstance(new TaskInstance(9, string("m0")));
    Vector<int> ids(0, 5);
    ids.insert(3);
    ids.insert(4);
    ids.insert(5);
    // Two nodes are made, each with three instances per machine, and the last one made is
    // returned.
    Node* last = s->expandStep(2, 3, first, plain, &ids);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(s->nodes().count(), 3);
    EXPECT_EQ(last->index(), 6);
    EXPECT_EQ(last->name(), string("n0"));
    EXPECT_EQ(last->minInstances(), 1);
    EXPECT_EQ(last->maxInstances(), 1);
    // Only the task passed as template is copied. The master of the template node stays behind.
    ASSERT_EQ(last->tasks().count(), 1);
    Task* t = last->placedTask();
    EXPECT_EQ(t->taskType(), Task::PLAIN_TASK);
    EXPECT_EQ(t->instancesPerMachine(), 3);
    EXPECT_EQ(t->numTasks(), 3);
    EXPECT_EQ(t->instances().count(), 0);
    EXPECT_EQ(text_of(t->taskIds()), text_of(ids));
    EXPECT_EQ(t->taskVars()->executable(), string("/bin/prog"));
    // The template keeps its own.
    EXPECT_EQ(plain->instances().count(), 1);

    // Without templates the node still gets a task, so placedTask() can be used straight away.
    Node* bare = s->expandStep(1, 2, nullptr, nullptr, nullptr);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->index(), 7);
    ASSERT_NE(bare->placedTask(), nullptr);
    EXPECT_EQ(bare->placedTask()->instancesPerMachine(), 2);
    EXPECT_EQ(bare->placedTask()->taskIds().size(), 0);
    // An order for zero nodes returns null and adds nothing: one original, two copies and the bare
    // node make the 4 counted next.
    EXPECT_EQ(s->expandStep(0, 1, first, plain, nullptr), nullptr);
    EXPECT_EQ(s->nodes().count(), 4);

    // The master copy: one instance, the master's requirement and program, none of its instances.
    first->masterTask()->addTaskInstance(new TaskInstance(0, string("m0")));
    // This copy is never added to a node, so the test has to delete it.
    std::unique_ptr<Task> master(s->copyMasterTask());
    ASSERT_NE(master, nullptr);
    EXPECT_TRUE(master->isMaster());
    EXPECT_EQ(master->instancesPerMachine(), 1);
    EXPECT_EQ(master->instances().count(), 0);
    EXPECT_EQ(list_text(master->resourceReqs()), list_text(first->masterTask()->resourceReqs()));
    // A step without nodes has no master to copy, and the answer is null.
    Step none;
    EXPECT_EQ(none.copyMasterTask(), nullptr);
}

// A refused order puts the nodes back as saveNodes found them, the earlier placement's instances and
// CPUs included; an accepted one forgets the copy.
TEST_F(StepPlacementTest, ARefusedOrderLeavesTheNodesAsTheyWere) {
    std::unique_ptr<Step> s(step_of(true));
    // Nothing has been saved yet, so there is nothing to restore and the step stays as it is.
    EXPECT_FALSE(s->restoreNodes());
    ContextList<Node>::cursor_t c = nullptr;
    Node* n = s->nodes().next(c);
    n->getAnyNonMasterTask()->taskIds().insert(1);
    auto* earlier = new TaskInstance(1, string("m9"));
    earlier->cpuUsage(cpus({5}));
    n->getAnyNonMasterTask()->addTaskInstance(earlier);
    // The text has to be taken before saveNodes, which strips instances and task ids from the live
    // nodes.
    const std::string before = list_text(s->nodes());

    ASSERT_TRUE(s->saveNodes());
    // The node pointer fetched before the save is still used for the next checks: saveNodes
    // empties the live nodes in place and keeps their former content in the copy.
    EXPECT_EQ(instances(*s), "");
    EXPECT_EQ(n->getAnyNonMasterTask()->taskIds().size(), 0);
    n->addMachine(machine("m0"), 0);
    // A node template may come without a task template; the master is then added by hand.
    Node* made = s->expandStep(1, 1, saved_first(*s), nullptr, nullptr);
    made->addMasterTask(s->copyMasterTask());
    made->addMachine(machine("m1"), 1);
    s->refreshMachineList();
    s->addTaskInstances();
    ASSERT_EQ(s->nodes().count(), 2);

    ASSERT_TRUE(s->restoreNodes());
    EXPECT_EQ(list_text(s->nodes()), before);
    EXPECT_EQ(instances(*s), "0:1@m9[5] ");
    // A restore uses the saved nodes up, so a second one without a new save is refused.
    EXPECT_EQ(s->savedNodes(), nullptr);
    EXPECT_FALSE(s->restoreNodes());

    ASSERT_TRUE(s->saveNodes());
    s->dropSavedNodes();
    EXPECT_FALSE(s->restoreNodes());
    // After dropSavedNodes the earlier instance on m9 is gone for good: the save stripped it from
    // the live nodes, and no copy is left to bring it back.
    EXPECT_EQ(instances(*s), "");
}

}  // namespace
