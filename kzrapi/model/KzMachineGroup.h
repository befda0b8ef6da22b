// Machine groups. A machine belongs to the machine group its configuration names (MACHINE_GROUP, "default"
// unless set). KzMachineGroup is the process's object of one group: its name and the instances of it that
// the process made. KzMachineGroupInstance is one instance of a group as an execution daemon reports it
// with its machine: the instance's name, the machines in it and its level (the release of the daemon that
// made it).
//
// Groups are kept in a process-wide table by name (KzMachineGroup::find makes one on first use); both
// classes are reference counted, and find and the getters that hand an object out take a reference for
// the caller.
//
// The instance's wire form (type KZ_MACHINE_GROUP_INSTANCE, the tagged Context form): 177001 name (string),
// 177002 level (string), 177003 the names of its machines (array), each written when its change bit is
// marked. Its change bits span 177001..177010 (markAll() marks every one). The instance's lock is held for
// reading while it is written and for writing while it changes.
#pragma once

#include <mutex>
#include <vector>

#include "kzrapi/base/Ref.h"

#include "kzrapi/model/ChangeBits.h"
#include "kzrapi/thread/ThreadSafety.h"
#include "kzrapi/model/Context.h"
#include "kzrapi/lib/Vector.h"

class KzMachine;

constexpr KZ_Specification KZ_MGI_NAME = 177001;
constexpr KZ_Specification KZ_MGI_LEVEL = 177002;
constexpr KZ_Specification KZ_MGI_MACHINES = 177003;
constexpr KZ_Specification KZ_MGI_FIRST_SPEC = 177001;
constexpr int KZ_MGI_SPEC_COUNT = 10;

class KzMachineGroupInstance : public Context {
public:
    KzMachineGroupInstance();

    int sub_type() const override { return KZ_MACHINE_GROUP_INSTANCE; }
    const char* type_name() const override { return "KzMachineGroupInstance"; }

    const string& name() const { return name_; }
    void name(const string& n);
    const string& level() const { return level_; }
    void level(const string& release);
    const Vector<string>& machines() const { return machines_; }
    // Adds the machine's name (once).
    void add_machine(KzMachine* machine);

    // Removes the machine's name; 1 when it was there.
    int delete_machine(const string& machine_name);
    // The number of member machines, counted under the instance's lock (read).
    int size();
    // Whether a machine reported with other belongs with this instance's machines: the same level (the
    // release of the execution daemons that made them). The caller holds this instance's lock.
    bool similar_machine_group_instance(const KzMachineGroupInstance& other) const;

    // Marks every change bit, so that the next encoding writes the whole instance.
    void markAll();
    const ChangeBits& changebits() const { return changes_; }

    // The instance's lock, taken here and released by the caller's later unlock (across calls, so out of
    // the static analysis' sight).
    void readLock(const char* fn) KZ_NO_THREAD_SAFETY_ANALYSIS {
        lock_.lock_read(fn, "KzMachineGroupInstance");
    }
    void writeLock(const char* fn) KZ_NO_THREAD_SAFETY_ANALYSIS {
        lock_.lock_write(fn, "KzMachineGroupInstance");
    }
    void unlock(const char* fn) KZ_NO_THREAD_SAFETY_ANALYSIS { lock_.release(fn, "KzMachineGroupInstance"); }

    int encode(KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int do_insert(KZ_Specification specification, Element* value) override;

private:
    string name_;
    string level_;
    Vector<string> machines_;
    ChangeBits changes_;
    Semaphore lock_;
};

class KzMachineGroup : public Context {
public:
    explicit KzMachineGroup(const string& name);
    ~KzMachineGroup() override;

    const char* type_name() const override { return "KzMachineGroup"; }
    const string& name() const { return name_; }

    // The group of that name with a reference for the caller, made when the table has none; null for an
    // empty name.
    static KzMachineGroup* find(const string& name);

    // Gives the instance a name of this group's: "<group>.<n>" with n counting the instances named so far.
    void generate_machine_group_instance_name(KzMachineGroupInstance* instance);
    // Keeps the instance among the group's (with a reference of the group's), and lets go of the instances
    // that nobody else holds any more.
    void add_machine_group_instance(KzMachineGroupInstance* instance);
    int instanceCount();
    // The group's first instance similar to like (like itself left out), with a reference for the caller;
    // null when none is.
    KzMachineGroupInstance* find_similar_machine_group_instance(KzMachineGroupInstance* like);
    // Lets go of the instance (the group's reference).
    void delete_machine_group_instance(KzMachineGroupInstance* instance);
    // The group's instances in the order they were added.
    std::vector<Ref<KzMachineGroupInstance>> instances();
    // Every group of the process's table in name order, each with a reference for the caller.
    static std::vector<Ref<KzMachineGroup>> all();

private:
    string name_;
    std::mutex m_;
    int named_ = 0;
    Vector<KzMachineGroupInstance*> instances_;
};
