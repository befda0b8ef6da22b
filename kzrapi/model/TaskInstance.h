// TaskInstance: one running copy of a task, by task id, with the machine it runs on, its virtual address and,
// when its placement bound it to CPUs, the CPUs it uses there (a CpuUsage, one reference held). A task keeps
// its instances in a ContextList<TaskInstance> keyed by the task id.
#pragma once

#include "kzrapi/model/Context.h"
#include "kzrapi/lib/Vector.h"

class CpuUsage;

class TaskInstance : public Context {
public:
    TaskInstance() = default;
    TaskInstance(int id, const string& machine) : id_(id), machine_(machine) {}
    ~TaskInstance() override;
    TaskInstance(const TaskInstance&) = delete;
    TaskInstance& operator=(const TaskInstance&) = delete;

    int sub_type() const override { return KZ_TASK_INSTANCE; }
    const char* type_name() const override { return "TaskInstance"; }

    using Context::fetch;
    int encode(KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;
    int routeFastPath(KzStream& stream) override;

    // List hooks: the key is the task id.
    Element* key() const { return Element::allocate_int(id_); }
    int matches(Element* key) const;
    static bool indexText(const Element* key, string& text) { return Element::int_key_text(key, text); }
    int enableRoute() const { return 1; }

    int id() const { return id_; }
    void id(int v) { id_ = v; }
    // The name of the machine the instance runs on (empty until it is placed).
    const string& machineName() const { return machine_; }
    void machineName(const string& v) { machine_ = v; }
    const string& virtualAddress() const { return address_; }
    void virtualAddress(const string& v) { address_ = v; }
    // The CPUs the instance is bound to; null when it is bound to none.
    CpuUsage* cpuUsage() const { return cpu_usage_; }
    // Takes a reference on usage (null: no binding) and releases the one held.
    void cpuUsage(CpuUsage* usage);
    // The bound CPU numbers in ascending order (empty without a binding); a non-empty list makes a binding.
    Vector<int> cpuList() const;
    void cpuList(const Vector<int>& cpus);

private:
    int id_ = -1;
    string machine_;
    string address_;
    CpuUsage* cpu_usage_ = nullptr;
};
