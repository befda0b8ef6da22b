// Node: one node request of a step (a group of machines that run the same tasks): the range of machines
// it wants, the consumable resources of the node as a whole, and its tasks. A step keeps its nodes in a
// ContextList<Node> keyed by the node's index in the step.
#pragma once

#include "kzrapi/model/Context.h"
#include "kzrapi/model/KzResourceReq.h"
#include "kzrapi/model/Task.h"
#include "kzrapi/model/ContextList.h"

class Node : public Context {
public:
    Node() = default;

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
    // The node's master task, or null.
    Task* masterTask() const;
    // A task other than the master task, or null.
    Task* getAnyNonMasterTask() const;

private:
    int index_ = 0;
    string name_;
    int min_instances_ = 1;
    int max_instances_ = 1;
    ContextList<KzResourceReq> reqs_;
    ContextList<Task> tasks_;
};
