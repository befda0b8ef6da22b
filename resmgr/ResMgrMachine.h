// ResMgrMachine: the resource manager's record of one machine of its machine table (the framework's machine
// index, Machine::machineNamePath under Machine::MachineSync): every machine object of the process is one,
// because the daemon installs ResMgrDaemon::allocResMgrMachine as the machine allocator.
//
// Besides the framework's KzMachine fields (which the execution daemon's and the job manager's reports are
// decoded into) it keeps the resource manager's own state of the machine: the flag word resd_flags, the
// time of the last report or down decision, the time of the last region-manager report, the configured
// ConsumableCpus amount and the fenced mark of its job manager. The record's lock guards all of it; the
// operations below expect the caller to hold it for writing unless they say otherwise.
//
// Each change of a machine's availability is announced to the registered schedulers as a resource-manager
// event, handed to the registry given (RmEvent.h); events of the operations that run under the machine's
// lock are handed over inside it (the registry lock comes after the machine's), the execution daemon's
// report and shutdown hand theirs over after releasing it.
#pragma once

#include "kzrapi/model/KzMachine.h"
#include "kzrapi/thread/Semaphore.h"

class KzMachineGroup;
class KzMachineGroupInstance;
class KzStream;
class rmdSchedulerRegistrationManager;
class UpdateQueues;

class ResMgrMachine : public KzMachine {
public:
    // resd_flags.
    static constexpr int RESD_CONNECTED = 0x1;
    static constexpr int RESD_SCHEDD_UP = 0x2;
    static constexpr int RESD_STARTD_UP = 0x4;
    static constexpr int RESD_REGMGR_UP = 0x10;
    static constexpr int RESD_CONSTRUCTED = 0x100;
    static constexpr int RESD_REPORTED = 0x200;

    // The job manager's states (schedd_state): 0 Avail ... 4 Flushing as it reports them, 7 Down.
    static constexpr int SCHEDD_AVAIL = 0;
    static constexpr int SCHEDD_DRAINING = 2;
    static constexpr int SCHEDD_DOWN = 7;

    explicit ResMgrMachine(const string& name = string());
    ~ResMgrMachine() override;

    const char* type_name() const override { return "ResMgrMachine"; }

    // The machine's time stamp item is the record's own (time_stamp below).
    using KzMachine::fetch;
    Element* fetch(KZ_Specification specification) override;

    // The record's lock, traced under D_LOCKING with fn as the caller.
    void writeLock(const char* fn) KZ_NO_THREAD_SAFETY_ANALYSIS;
    void readLock(const char* fn) KZ_NO_THREAD_SAFETY_ANALYSIS;
    void unlock(const char* fn) KZ_NO_THREAD_SAFETY_ANALYSIS;

    // True when the configuration in force has a machine stanza for this machine.
    bool isCurrent() const;

    // Configuration-time set-up for the machine of that name: logs its adapters, takes its configured
    // ConsumableCpus amount.
    void resdInit(const string& name);
    void set_connected(int on);
    bool flag(int bit) const { return (resd_flags & bit) != 0; }
    void set_flag(int bit) { resd_flags |= bit; }
    void clear_flag(int bit) { resd_flags &= ~bit; }

    // An execution daemon's report (StartdInfo 20) on a decoding stream: its machine group instance, then
    // its machine. Takes the machine's lock itself; hands the MachineConfig or MachineUpdate event over
    // after releasing it. Non-zero on success.
    int startdInfo(KzStream& stream, rmdSchedulerRegistrationManager& registry);
    // After an execution daemon's report: a ConsumableCpus(ALL) becomes the reported CPU count; and for the
    // resources that ENFORCE_RESOURCE_USAGE names, ConsumableCpus is set to its configured amount lowered to
    // the CPU count, and ConsumableMemory (real memory), ConsumableVirtualMemory (total real memory and
    // swap) and ConsumableLargePageMemory (the large pages) are lowered to what the node has.
    void adjust_consumables();
    // Decodes the report's machine group instance (the caller holds no machine lock) and places the machine
    // in its group: it stays in its instance while that one is similar to the reported one; otherwise it
    // leaves it (an instance left without machines leaves the group) for a similar instance of the group,
    // or for the reported one, which joins the group under a name of the group's. Non-zero on success.
    int receive_machine_group_instance(KzStream& stream);
    // An execution daemon's adapter list (SendAllAdapters 120) on a decoding stream: the daemon's machine, of
    // which only the adapter list is taken into this record (the other items are the execution daemon's
    // reports' and the job manager's, read and dropped here). The caller holds the machine's write lock.
    // Non-zero when the machine was read whole.
    int receiveAdapterList(KzStream& stream);
    using KzMachine::decode;
    int decode(KZ_Specification specification, KzStream& stream) override;

    // A job manager's report (ScheddInfo 19). Takes the machine's lock itself, and the update-queues lock
    // (released around it) when the report changes whether the job manager is up. Non-zero on success.
    int scheddInfo(KzStream& stream, UpdateQueues& update_queues, rmdSchedulerRegistrationManager& registry);

    // The machine's job manager is up: code is the transaction that showed it. Sends it every
    // registration (210) and raises JobMgrUp.
    void schedd_reset(int code, rmdSchedulerRegistrationManager& registry);
    // The machine's job manager is down (JobMgrDown when it was up).
    void schedd_down(rmdSchedulerRegistrationManager& registry);
    // The whole machine is down (MachineDown when its execution daemon was up; the job manager down too).
    void machine_down(rmdSchedulerRegistrationManager& registry);
    // The execution daemon's shutdown notice (StartdShutdown 27): marks it down; the caller raises the
    // MachineDown event after releasing the lock.
    void startd_shutdown();

    int resd_flags = RESD_CONSTRUCTED;
    // Seconds: the last report, reset or shutdown notice of the machine's daemons, or the last down
    // decision; 0 until the first.
    long long time_stamp = 0;
    long long regmgr_time_stamp = 0;
    // The region the machine's region manager last announced itself for (RegMgrNotifyCmd); empty before.
    string managed_region;
    // The region the machine's region manager speaks for: the one it announced, else the machine's own.
    const string& regmgr_region() const { return managed_region.empty() ? regionName() : managed_region; }
    unsigned int configured_consumable_cpus = 0;
    // Non-zero: the machine's job manager has been fenced; its reports and resets are discarded.
    int fenced = 0;
    // Counts the job manager's ends the record took (its shutdown notices and down decisions), under the
    // machine's write lock: a reset answered before it marks the job manager up (the answer's write lets
    // other transactions run) sees whether an end came in meanwhile, and then leaves it down.
    long long schedd_ends = 0;

    // Hands t to the machine's job-manager queue (its stanza's job manager stream port).
    int queueToSchedd(OutboundTransAction* t);

private:
    void place_in_instance(KzMachineGroup& group, KzMachineGroupInstance* reported);

    Semaphore lock_{LockClass::named("ResMgrMachine")};
    // While an adapter list is read: the machine its other items are read into and dropped.
    KzMachine* adapter_report_rest_ = nullptr;
};

// The update-queues lock ("Update Queues"): serialises every change of a machine's job-manager or
// machine-down state made by reconfiguration, the monitor and the job-manager transactions. It comes after
// the configuration lock and before Machine::MachineSync and the machines' locks.
class UpdateQueues {
public:
    // Taken by one call and released by another, traced under the caller's name: out of the analysis' sight.
    void lock(const char* fn) KZ_NO_THREAD_SAFETY_ANALYSIS;
    void unlock(const char* fn) KZ_NO_THREAD_SAFETY_ANALYSIS;

private:
    Semaphore lock_{LockClass::named("Update Queues")};
};

// Holds the update-queues lock for a scope.
class UpdateQueuesLock {
public:
    UpdateQueuesLock(UpdateQueues& q, const char* fn) : q_(q), fn_(fn) { q_.lock(fn_); }
    ~UpdateQueuesLock() { q_.unlock(fn_); }
    UpdateQueuesLock(const UpdateQueuesLock&) = delete;
    UpdateQueuesLock& operator=(const UpdateQueuesLock&) = delete;

private:
    UpdateQueues& q_;
    const char* fn_;
};

// Holds a machine's lock (write or read) for a scope.
class MachineLock {
public:
    MachineLock(ResMgrMachine& m, const char* fn, bool exclusive) : m_(m), fn_(fn) {
        if (exclusive) {
            m_.writeLock(fn_);
        } else {
            m_.readLock(fn_);
        }
    }
    ~MachineLock() { m_.unlock(fn_); }
    MachineLock(const MachineLock&) = delete;
    MachineLock& operator=(const MachineLock&) = delete;

private:
    ResMgrMachine& m_;
    const char* fn_;
};
