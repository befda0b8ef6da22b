// Node: one node request of a step (a group of machines that run the same tasks): the range of machines
// it wants, the consumable resources of the node as a whole, and its tasks. A step keeps its nodes in a
// ContextList<Node> keyed by the node's index in the step.
//
// While a step is being placed by an external scheduler's start order the node also holds the machines
// the order gave it (addMachine), each with the task ids and CPUs of the task instances it is to run
// there; Step::addTaskInstances turns them into task instances and drops them. They are not routed: the
// task instances carry the placement.
#pragma once

#include <memory>
#include <vector>

#include "kzrapi/model/Context.h"
#include "kzrapi/model/KzResourceReq.h"
#include "kzrapi/model/Task.h"
#include "kzrapi/model/ContextList.h"

class CpuUsage;
class KzMachine;

// One machine of a node in a placement under way: the machine (one reference held), its position in the
// order (which orders the step's machine list), the task ids the order named for the instances of the
// node's task there (as a range of that task's id vector; none: they are numbered on), and the CPUs of
// each of those instances (the k-th usage binds the k-th instance; an instance past the usages is bound to
// none).
class NodeMachineUsage {
public:
    NodeMachineUsage(KzMachine* machine, int position, int firstId, int idCount);
    ~NodeMachineUsage();
    NodeMachineUsage(const NodeMachineUsage&) = delete;
    NodeMachineUsage& operator=(const NodeMachineUsage&) = delete;

    KzMachine* machine() const { return machine_; }
    int position() const { return position_; }
    int firstId() const { return first_id_; }
    int idCount() const { return id_count_; }
    const std::vector<CpuUsage*>& cpuUsages() const { return cpus_; }
    // Appends the usage of the next instance (a reference is taken; null: that instance is bound to none).
    void addCpuUsage(CpuUsage* usage);

private:
    KzMachine* machine_;
    int position_;
    int first_id_;
    int id_count_;
    std::vector<CpuUsage*> cpus_;
};

class Node : public Context {
public:
    Node() = default;
    ~Node() override;

    int sub_type() const override { return KZ_NODE; }
    const char* type_name() const override { return "Node"; }

    using Context::fetch;
    int encode(KzStream& stream) override;
    int decode(KZ_Specification specification, KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;
    int routeFastPath(KzStream& stream) override;

    // List hooks: the key is the node's index in its step.
    Element* key() const { return Element::allocate_int(index_); }
    int matches(Element* key) const;
    static bool indexText(const Element* key, string& text) { return Element::int_key_text(key, text); }
    int enableRoute() const { return 1; }

    int index() const { return index_; }
    void index(int v) { index_ = v; }
    const string& name() const { return name_; }
    void name(const string& v) { name_ = v; }
    // The fewest and the most machines the node asks for.
    int minInstances() const { return min_instances_; }
    int maxInstances() const { return max_instances_; }
    void instances(int min, int max) {
        min_instances_ = min;
        max_instances_ = max;
    }

    // The task copies the node runs on each of its machines: the instances per machine of all its tasks;
    // with a non-zero argument the master task is left out.
    int initiatorCount(int withoutMaster) const;

    ContextList<KzResourceReq>& resourceReqs() { return reqs_; }
    ContextList<Task>& tasks() { return tasks_; }
    // Appends the task (the node's list owns it).
    void addTask(Task* task);
    // Puts the task at the head of the node's tasks, where a node keeps its master task.
    void addMasterTask(Task* task);
    // The node's master task, or null.
    Task* masterTask() const;
    // A task other than the master task, or null.
    Task* getAnyNonMasterTask() const;
    // The task the node's machines run their instances of in a placement: a task other than the master
    // task, else the master task (a serial step's node has only that one), else null.
    Task* placedTask() const;

    // Adds the machine to the placement under way at the order's position and answers its record, for
    // the CPUs of its instances. The task ids appended to the placed task's id vector since the node's
    // previous machine was added are this machine's.
    NodeMachineUsage& addMachine(KzMachine* machine, int position);
    const std::vector<std::unique_ptr<NodeMachineUsage>>& machines() const { return machines_; }
    void clearMachines();

private:
    int index_ = 0;
    string name_;
    int min_instances_ = 1;
    int max_instances_ = 1;
    ContextList<KzResourceReq> reqs_;
    ContextList<Task> tasks_;
    std::vector<std::unique_ptr<NodeMachineUsage>> machines_;
    // The ids of the placed task's id vector the machines added so far have taken.
    int ids_taken_ = 0;
};
