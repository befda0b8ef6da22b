// ScheddStep: the job manager's bookkeeping record of one step in its step tree. It never travels: its
// Context operations do nothing. It keeps the step's machine table (the step's ScheddMachines in dispatch
// order, with each machine's message slot and order flags), the outbound transactions in flight for the
// step, the reject count and the reference to its ScheddJob. Recording a machine's status for the step
// goes through enqueueStep/dequeueStep/requeueStep, which keep the machine's step queue in step with the
// status.
#pragma once

#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/Context.h"
#include "kzrapi/model/Status.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/thread/Semaphore.h"
#include "kzrapi/lib/UiList.h"
#include "schedd/KwStep.h"

class GetDceProcess;
class OutboundTransAction;
class ScheddJob;
class ScheddMachine;

class ScheddStep : public Context {
public:
    // Flags.
    // The negotiator declared the step not runnable (or its job was refused): no removed report for it.
    static constexpr int NOT_RUNNABLE = 0x1;
    static constexpr int PURGING_TRANSACTIONS = 0x2;
    static constexpr int NO_MAIL = 0x8;
    static constexpr int INSERTED_FINISHED = 0x20;
    // Restored from the job queue of an earlier run (kept for the step's life): its history record may have
    // been written before that run died.
    static constexpr int RESTORED = 0x40;

    explicit ScheddStep(KwStep* step);
    ~ScheddStep() override;

    const char* type_name() const override { return "ScheddStep"; }
    // A ScheddStep never travels.
    int encode(KzStream&) override { return 1; }
    int decode(KZ_Specification, KzStream&) override { return 1; }
    using Context::fetch;
    Element* fetch(KZ_Specification) override { return nullptr; }
    int insert(KZ_Specification, Element*) override { return 1; }

    // References with the step's traces; the last release deletes the record.
    int get_stepRef(const char* label);
    int rel_stepRef(const char* label);

    // The step lock (the KwStep's), with its traces; line is the caller's line.
    void Lock(const char* label, int line = 0) KZ_NO_THREAD_SAFETY_ANALYSIS;
    void ShareLock(const char* label, int line = 0) KZ_NO_THREAD_SAFETY_ANALYSIS;
    void UnLock(const char* label, int line = 0) KZ_NO_THREAD_SAFETY_ANALYSIS;

    // Machine status by machine: records code in st and keeps m's step queue with it.
    Status::state_code enqueueStep(ScheddMachine* m, Status* st, Status::state_code code);
    void dequeueStep(ScheddMachine* m, Status* st);
    Status::state_code requeueStep(ScheddMachine* m, Status* st, Status::state_code code);
    // The same by index into the machine table (17 when the index or its Status is missing).
    Status::state_code enqueueStep(int index, Status::state_code code);
    void dequeueStep(int index);
    Status::state_code requeueStep(int index, Status::state_code code);

    // Transactions in flight.
    void enqueued(OutboundTransAction* t);
    void dequeued(OutboundTransAction* t);
    void purgeTransActions();
    int activeTransactionCount();

    // Builds the machine table from the step's machines (in the order of its machine list).
    void createMachineList();
    int machineTableSize() const { return static_cast<int>(machines_.size()); }
    ScheddMachine* machine(int index) const;
    // The machine of the step's primary task: for an API job the machine of the first task instance with
    // task id 0, else that of the first instance of the master task; null when there is none or it is not
    // in the machine table.
    ScheddMachine* getPrimaryMachine() const;
    // The index of the machine in the table, -1 when absent.
    int machineIndex(const KzMachine* machine) const;
    // The message slot of a machine (null when none): the Status last applied for it. The slot holds a
    // reference, so a Status stays readable after the step's dispatch data dropped it.
    Status* messageSlot(int index) const;
    void messageSlot(int index, Status* status);
    int orderFlags(int index) const;
    void orderFlags(int index, int flags);

    KwStep* step() const { return step_; }
    const string& id() const { return id_; }
    ScheddJob* job() const { return job_; }
    // Takes over the caller's job reference (the step tree passes the one its lookup took).
    void job(ScheddJob* job);

    // The credential proxy process of the step (null until one is started). proxy(process) replaces the
    // stored one (released) by process (a reference taken); proxy() answers the stored one with a reference
    // for the caller. startProxy: 1 when the step has a proxy at the end (the first call starts it, under
    // the step's write lock, so that two requests start one), -1 when none could be started. The record's
    // end sends the stored proxy SIGTERM and releases it.
    void proxy(GetDceProcess* process);
    GetDceProcess* proxy();
    int startProxy();

    int flags = 0;
    int rejectCount = 0;
    int rejectMachineIndex = -1;
    int usageReportCount = 0;
    int masterPort = -1;
    // Set when the step's end was counted in its job, cleared when it leaves its end state: a step is
    // counted once however often it is requeued into an end state.
    bool completionCounted = false;

private:
    // The machine and its Status for a table index; false (logged by the caller's texts) when missing.
    bool lookup(int index, ScheddMachine*& m, Status*& st, const char* op);

    KwStep* step_;
    string id_;
    ScheddJob* job_ = nullptr;
    std::vector<ScheddMachine*> machines_;
    std::vector<Ref<Status>> message_slots_;
    std::vector<int> order_flags_;
    GetDceProcess* proxy_ = nullptr;
    Semaphore active_lock_;
    UiList<OutboundTransAction> active_transactions_;
};

// Every holder of a record counts through the record's traced references.
template <>
struct RefCounting<ScheddStep> {
    static void take(ScheddStep* object, const char* label) { object->get_stepRef(label); }
    static void give(ScheddStep* object, const char* label) { object->rel_stepRef(label); }
};
