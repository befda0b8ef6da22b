// RegMgrMachine: the machine class of the region manager. Every machine the framework makes in this
// process (from the configuration or a received transaction) is one, through the machine allocator the
// daemon installs (allocRegMgrMachine).
//
// It adds the machine's lock, a read/write lock that guards the machine record (its adapter list and
// heartbeat states) while the intake decodes into it, the heartbeat machinery marks its interfaces and
// the reports encode it. MachineLock holds it for a scope with the traces
//     "%s: Requesting lock for machine %s.\n" / "%s: Acquired lock for machine %s.\n"
//     "%s: Requesting shared lock for machine %s.\n" / "%s: Acquired shared lock for machine %s.\n"
//     "%s: Released lock for machine %s.\n"
// (D_LOCKING). Lock order: LockOrder.h (a node's machine, then the region manager's own).
#pragma once

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/thread/Semaphore.h"

class RegMgrMachine : public KzMachine {
public:
    explicit RegMgrMachine(const string& name = string());
    ~RegMgrMachine() override;

    const char* type_name() const override { return "RegMgrMachine"; }

    Semaphore& machineLock() { return machine_lock_; }

    // The machine of that name in the machine table, with a reference held by the answer; empty when the
    // table has none (nothing is made) or it is not a region manager's machine.
    static Ref<RegMgrMachine> find(const string& name, const char* label);
    // The machine of that name, made in the table when it has none; with a reference.
    static Ref<RegMgrMachine> findOrMake(const string& name, const char* label);

private:
    Semaphore machine_lock_;
};

class MachineLock {
public:
    enum Mode { WRITE, SHARED };

    MachineLock(RegMgrMachine& machine, const char* fn, Mode mode = WRITE);
    ~MachineLock();
    MachineLock(const MachineLock&) = delete;
    MachineLock& operator=(const MachineLock&) = delete;

private:
    RegMgrMachine& machine_;
    const char* fn_;
};
