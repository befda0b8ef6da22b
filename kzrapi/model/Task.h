// Task: one program of a node with the number of its copies, the task ids they take, the program's
// variables (TaskVars), the consumable resources each copy needs and the running copies (TaskInstance).
// A node keeps its tasks in a ContextList<Task> keyed by the task's index in the node.
#pragma once

#include "kzrapi/model/Context.h"
#include "kzrapi/model/KzResourceReq.h"
#include "kzrapi/model/TaskInstance.h"
#include "kzrapi/model/TaskVars.h"
#include "kzrapi/model/ContextList.h"
#include "kzrapi/lib/Vector.h"

class Task : public Context {
public:
    // Task types.
    static constexpr int PLAIN_TASK = 0;
    static constexpr int MASTER_TASK = 1;

    Task() = default;

    int sub_type() const override { return KZ_TASK; }
    const char* type_name() const override { return "Task"; }

    using Context::fetch;
    int encode(KzStream& stream) override;
    int decode(KZ_Specification specification, KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;
    int routeFastPath(KzStream& stream) override;

    // List hooks: the key is the task's index in its node.
    Element* key() const { return Element::allocate_int(index_); }
    int matches(Element* key) const;
    static bool indexText(const Element* key, string& text) { return Element::int_key_text(key, text); }
    int enableRoute() const { return 1; }

    int index() const { return index_; }
    void index(int v) { index_ = v; }
    const string& name() const { return name_; }
    void name(const string& v) { name_ = v; }
    int taskType() const { return type_; }
    void taskType(int v) { type_ = v; }
    bool isMaster() const { return type_ == MASTER_TASK; }
    // The copies of the task on each machine of its node.
    int instancesPerMachine() const { return per_machine_; }
    void instancesPerMachine(int v) { per_machine_ = v; }
    // The copies of the task in all.
    int numTasks() const { return num_tasks_; }
    void numTasks(int v) { num_tasks_ = v; }
    Vector<int>& taskIds() { return task_ids_; }

    TaskVars* taskVars() { return &task_vars_; }
    ContextList<KzResourceReq>& resourceReqs() { return reqs_; }
    // Sets the amount of the named resource, adding a requirement when the task has none of that name.
    void addResourceReq(const string& name, long long value);
    // Drops every resource requirement.
    void removeResourceReqs() { reqs_.clearList(); }
    ContextList<TaskInstance>& instances() { return instances_; }
    void addTaskInstance(TaskInstance* instance);

private:
    int index_ = 0;
    string name_;
    int type_ = PLAIN_TASK;
    int per_machine_ = 1;
    int num_tasks_ = 1;
    Vector<int> task_ids_;
    TaskVars task_vars_;
    ContextList<KzResourceReq> reqs_;
    ContextList<TaskInstance> instances_;
};
