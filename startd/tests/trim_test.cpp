// The copy of a tree start order's job that a node keeps: its own machine and the nodes that use it, all of
// the step on the step's first machine (whose starter starts the tasks on every machine); the scale-across
// buffers of a start order applied to its job.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/model/Node.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/model/Task.h"
#include "kzrapi/model/TaskInstance.h"
#include "kzrapi/net/TreePayloads.h"
#include "kzrapi/stream/MemoryStream.h"
#include "startd/LocalJobStartTransaction.h"
#include "startd/tree/StartdTreePayloads.h"

namespace {

// A job of one step on m1, m2, m3 with nodes 0 (a task instance on m1), 1 (on m2 and m3) and 2 (not placed).
Ref<Job> three_machine_job() {
    register_model_allocators();
    Ref<Job> job(new Job(), "trim_test");
    job->id("submit.7");
    job->number(7);
    job->scheddHost("submit");
    auto* step = new Step();
    step->id("submit.7.0");
    step->dispatchTime(1700000007);
    auto* vars = new StepVars();
    vars->checkpoint(2);
    step->stepVars(vars);
    for (const char* name : {"m1", "m2", "m3"}) {
        Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(name, 1), "trim_test");
        auto* a = new Step::MachineStatusList::AttributedAssociation(*dynamic_cast<KzMachine*>(m.get()));
        Step::MachineStatusList::cursor_t c = nullptr;
        step->machineStatusList().insert_last(a, c);
    }
    std::vector<std::vector<const char*>> placed = {{"m1"}, {"m2", "m3"}, {}};
    for (int i = 0; i < 3; ++i) {
        auto* node = new Node();
        node->index(i);
        auto* task = new Task();
        task->index(0);
        int id = 0;
        for (const char* where : placed[static_cast<size_t>(i)]) {
            task->addTaskInstance(new TaskInstance(id++, where));
        }
        node->addTask(task);
        step->addNode(node);
    }
    job->addStep(step);
    return job;
}

std::vector<std::string> machines_of(Job& job) {
    std::vector<std::string> out;
    JobStep::cursor_t sc = nullptr;
    Step* s = job.getFirstStep(sc);
    Step::MachineStatusList::cursor_t c = nullptr;
    for (KzMachine* m = s->getFirstMachine(c); m != nullptr; m = s->getNextMachine(c)) {
        out.emplace_back(m->name().data());
    }
    return out;
}

std::vector<int> nodes_of(Job& job) {
    std::vector<int> out;
    JobStep::cursor_t sc = nullptr;
    Step* s = job.getFirstStep(sc);
    ContextList<Node>::cursor_t c = nullptr;
    for (Node* n = s->nodes().next(c); n != nullptr; n = s->nodes().next(c)) {
        out.push_back(n->index());
    }
    return out;
}

TEST(TreeStartTrim, EachNodeKeepsItsPartAndTheFirstMachineAll) {
    struct Case {
        const char* local;
        bool first;
        std::vector<std::string> machines;
        std::vector<int> nodes;
    };
    const std::vector<Case> cases = {
        {"m1", true, {"m1", "m2", "m3"}, {0, 1, 2}},
        // The others keep their own machine behind the first one (whose starter hands them their tasks).
        {"m2", false, {"m1", "m2"}, {1, 2}},
        {"m3", false, {"m1", "m3"}, {1, 2}},
        // A machine that is not the step's keeps only the first machine and no placed node.
        {"m9", false, {"m1"}, {2}},
    };
    Ref<Job> job = three_machine_job();
    JobStep::cursor_t sc = nullptr;
    Step* full = job->getFirstStep(sc);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.local);
        EXPECT_EQ(LocalJobStartTransaction::firstMachineOf(*full, c.local), c.first);
        Ref<Job> copy =
            Ref<Job>::adopt(LocalJobStartTransaction::trimmedCopy(*job, c.local, c.first), "trim_test");
        ASSERT_TRUE(copy);
        EXPECT_EQ(machines_of(*copy), c.machines);
        EXPECT_EQ(nodes_of(*copy), c.nodes);
        EXPECT_EQ(copy->id(), job->id());
    }
    // The order's job itself is left whole.
    EXPECT_EQ(machines_of(*job), (std::vector<std::string>{"m1", "m2", "m3"}));
    EXPECT_EQ(nodes_of(*job), (std::vector<int>{0, 1, 2}));
}

TEST(TreeStartOrder, ScaleAcrossBuffersApplyToTheOrdersJob) {
    Ref<Job> job = three_machine_job();
    Ref<Job> changed = three_machine_job();
    changed->name("after");
    // The buffer: one record of the changed job.
    MemoryStream record;
    Element* e = changed.get();
    ASSERT_TRUE(record.route(e) && record.endofrecord(1));
    std::vector<unsigned char> bytes = record.bytes();
    datum d{reinterpret_cast<char*>(bytes.data()), static_cast<int>(bytes.size())};
    MemoryStream wire;
    ASSERT_TRUE(wire.route(&d) && wire.endofrecord(1));
    // A garbled buffer is refused.
    std::vector<unsigned char> junk = {0x80, 0, 0, 4, 0xff, 0xff, 0xff, 0xff};
    datum bad{reinterpret_cast<char*>(junk.data()), static_cast<int>(junk.size())};
    ASSERT_TRUE(wire.route(&bad) && wire.endofrecord(1));
    wire.rewind();

    StartdJobStartOrder order(1);
    order.setJob(job.get());
    job->name("before");
    EXPECT_EQ(order.decode(KZ_JOB_START_ORDER_BUFFER_1, wire), 1);
    EXPECT_STREQ(order.job()->name().data(), "after");
    EXPECT_EQ(machines_of(*order.job()), (std::vector<std::string>{"m1", "m2", "m3"}));
    ASSERT_TRUE(wire.skiprecord());
    EXPECT_EQ(order.decode(KZ_JOB_START_ORDER_BUFFER_2, wire), 0);
}

}  // namespace
