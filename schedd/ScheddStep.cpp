/*
 * Keeps what the job manager tracks for one step: its machines with their message slots and order
 * flags, its place in each machine's queue, its credential proxy and its outbound transactions. A
 * status change arrives with a table index, lookup turns that into a machine and its Status, and
 * the pointer forms record the code and move the step in or out of the machine's queue. The step
 * lock covers starting the proxy; active_lock_ covers the transaction list alone.
 * createMachineList must run before an index means anything.
 */
#include "schedd/ScheddStep.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/process/GetDceProcess.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/Node.h"
#include "kzrapi/model/Task.h"
#include "kzrapi/net/TransAction.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddMachine.h"

// A step that already has machines gets its table at once, and each machine's current status is
// passed through enqueueStep again. The Status keeps its code; the gain is that the step enters
// the machine queues the code calls for. Entries without a machine or Status are skipped here,
// which avoids the error lines lookup would write.
ScheddStep::ScheddStep(KwStep* step) : step_(step), id_(step != nullptr ? step->id() : string()) {
    if (step_ != nullptr && step_->machineCount() > 0) {
        createMachineList();
        for (int i = 0; i < machineTableSize(); ++i) {
            ScheddMachine* m = machines_[i];
            Status* st = m != nullptr ? step_->machineStatus(*m) : nullptr;
            if (st != nullptr) {
                enqueueStep(i, st->state());
            }
        }
    }
}

ScheddStep::~ScheddStep() {
    if (job_ != nullptr) {
        job_->rel_jobRef("virtual ScheddStep::~ScheddStep()");
    }
    if (proxy_ != nullptr) {
        dprintfx(D_ALWAYS, "%s: The credential proxy process %d is sent signal 15.\n", id_.data(),
                 static_cast<int>(proxy_->pid()));
        // The signal goes out before the reference is released, since that release may be the last
        // one and end the process object.
        proxy_->kill(15);
        proxy(nullptr);
    }
    active_transactions_.destroy();
}

void ScheddStep::proxy(GetDceProcess* process) {
    if (proxy_ != nullptr) {
        // The new count is worked out before the release, because the object may no longer exist
        // afterwards.
        int left = proxy_->refCount() - 1;
        dprintfx(D_STEP, "%s: ProxyProcess reference count decremented to %d\n", id_.data(), left);
        proxy_->rel_ref("void ScheddStep::proxy(GetDceProcess*)");
    }
    if (process != nullptr) {
        int count = process->get_ref("void ScheddStep::proxy(GetDceProcess*)");
        dprintfx(D_STEP, "%s: ProxyProcess reference count incremented to %d\n", id_.data(), count);
    }
    proxy_ = process;
}

GetDceProcess* ScheddStep::proxy() {
    if (proxy_ == nullptr) {
        return nullptr;
    }
    // The caller owns this reference and has to release it, as startProxy does even when it just
    // wants to know whether a proxy exists.
    int count = proxy_->get_ref("GetDceProcess* ScheddStep::proxy()");
    dprintfx(D_STEP, "%s: ProxyProcess reference count incremented to %d\n", id_.data(), count);
    return proxy_;
}

int ScheddStep::startProxy() {
    static const char* fn = "int ScheddStep::startProxy()";
    // Looking for a stored proxy and storing a new one happen under one hold of the lock;
    // otherwise two callers could both find none and each start a process.
    Lock(fn, __LINE__);
    int answer = 1;
    if (GetDceProcess* stored = proxy()) {
        stored->rel_ref(fn);
    } else {
        Job* job = step_ != nullptr ? step_->job() : nullptr;
        Credential* credential = job != nullptr ? job->credential() : nullptr;
        GetDceProcess* made = credential != nullptr ? credential->startProxy(step_) : nullptr;
        if (made == nullptr) {
            dprintfx(D_ALWAYS, "ScheddStep::startProxy failed to start proxy for job step %s.\n", id_.data());
            answer = -1;
        } else {
            // The record takes its own reference before the one that came with made is given back.
            // If made arrives with a count of 1, it goes to 2 here and back to 1, and that last
            // one belongs to the record.
            proxy(made);
            int left = made->rel_ref(fn);
            dprintfx(D_STEP, "%s: ProxyProcess reference count decremented to %d\n", id_.data(), left);
        }
    }
    UnLock(fn, __LINE__);
    return answer;
}

void ScheddStep::job(ScheddJob* job) {
    if (job_ != nullptr && job_ != job) {
        job_->rel_jobRef("void ScheddStep::job(ScheddJob*)");
    }
    job_ = job;
}

int ScheddStep::get_stepRef(const char* label) {
    int n = get_ref(label);
    dprintfx(D_LOCKING, "%s: Step %s stepRef count incremented to %d.\n", label, id_.data(), n);
    return n;
}

int ScheddStep::rel_stepRef(const char* label) {
    // The count is worked out and traced before rel_ref, because the release may delete this
    // record and id_ with it.
    int n = display_ref() - 1;
    if (n <= 0) {
        dprintfx(D_ALWAYS, "%s: Step %s stepRef count decremented to 0. ScheddStep deleted.\n", label,
                 id_.data());
    } else {
        dprintfx(D_LOCKING, "%s: Step %s stepRef count decremented to %d.\n", label, id_.data(), n);
    }
    return rel_ref(label);
}

// Takes the step's semaphore exclusively. Without a KwStep there is nothing to lock, so the call
// just leaves a trace and returns; UnLock does the same, which keeps the pairs balanced.
void ScheddStep::Lock(const char* label, int line) {
    if (step_ == nullptr) {
        dprintfx(D_LOCKING, "%s: Attempt to lock null Step exclusive at line %d\n", label, line);
        return;
    }
    Semaphore& s = step_->stepLock();
    dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for write, value = %d\n", label, line, id_.data(),
             s.value());
    s.p();
    dprintfx(D_LOCKING, "%s: Got Step write lock, value = %d\n", label, s.value());
}

void ScheddStep::ShareLock(const char* label, int line) {
    if (step_ == nullptr) {
        dprintfx(D_LOCKING, "%s: Attempt to lock null Step shared at line %d\n", label, line);
        return;
    }
    Semaphore& s = step_->stepLock();
    dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for read, value = %d\n", label, line, id_.data(),
             s.value());
    s.pr();
    dprintfx(D_LOCKING, "%s: Got Step read lock, value = %d\n", label, s.value());
}

void ScheddStep::UnLock(const char* label, int line) {
    if (step_ == nullptr) {
        dprintfx(D_LOCKING, "%s: Attempt to release lock on null Step at line %d\n", label, line);
        return;
    }
    Semaphore& s = step_->stepLock();
    dprintfx(D_LOCKING, "%s-%d: Releasing lock on Step %s , value = %d\n", label, line, id_.data(),
             s.value());
    // The same v() ends a hold taken by Lock and one taken by ShareLock.
    s.v();
}

namespace {

// The machine statuses under which a step stands in the machine's step queue, and those that are only
// recorded.
bool queued_status(int code) {
    switch (code) {
        case 1:
        case 2:
        case 4:
        case 6:
        case 7:
        case 8:
        case 10:
        case 14:
        case 18:
        case 19:
        case 20:
            return true;
        default:
            return false;
    }
}

bool recorded_only_status(int code) {
    return code == 0 || code == 11 || code == 13;
}

}  // namespace

// A queued code is recorded and puts the step in the machine's queue; a recorded-only code changes
// the Status alone. Any other code is ignored and the old state is returned: with the Status at 4,
// a call with code 3 answers 4. Nothing is taken out of a queue here, so going from 4 to 11 needs
// requeueStep. Callers should compare the answer with the code they asked for.
Status::state_code ScheddStep::enqueueStep(ScheddMachine* m, Status* st, Status::state_code code) {
    if (queued_status(code)) {
        st->state(code);
        if (m != nullptr) {
            m->enqueueStep(this);
        }
    } else if (recorded_only_status(code)) {
        st->state(code);
    }
    return st->state();
}

// Leaving the queue also sets the Status to 0. Without a machine neither happens, and the Status
// keeps its code.
void ScheddStep::dequeueStep(ScheddMachine* m, Status* st) {
    if (m == nullptr) {
        return;
    }
    m->dequeueStep(this);
    st->state(Status::state_code(0));
}

// Because the dequeue comes first, an ignored code does not bring the old state back: from 4, a
// requeue with code 3 leaves the Status at 0 and the step out of the queue.
Status::state_code ScheddStep::requeueStep(ScheddMachine* m, Status* st, Status::state_code code) {
    dequeueStep(m, st);
    return enqueueStep(m, st, code);
}

// Fills m and st for the pointer forms, which use st unchecked, so they may be called just when
// this answers true. On false, m can be set while st is null. op is the caller's name for the log,
// and its first letter picks the text for a missing machine.
bool ScheddStep::lookup(int index, ScheddMachine*& m, Status*& st, const char* op) {
    m = machine(index);
    if (m == nullptr) {
        if (op[0] == 'e') {
            dprintfx(D_ALWAYS,
                     "enqueueStep: Unable to find machine object, index(%d) for non-idle step %s.\n", index,
                     id_.data());
        } else {
            dprintfx(D_ALWAYS, "dequeueStep: Unable to find machine object, index(%d) for step %s.\n", index,
                     id_.data());
        }
        return false;
    }
    st = step_ != nullptr ? step_->machineStatus(*m) : nullptr;
    if (st == nullptr) {
        dprintfx(D_ALWAYS, "%s: Status requested for machine %s (index(%d) not allocated to step %s.\n", op,
                 m->name().data(), index, id_.data());
        return false;
    }
    return true;
}

Status::state_code ScheddStep::enqueueStep(int index, Status::state_code code) {
    ScheddMachine* m = nullptr;
    Status* st = nullptr;
    if (!lookup(index, m, st, "enqueueStep")) {
        // 17 is in neither set of codes, so enqueueStep never records it itself.
        return Status::state_code(17);
    }
    return enqueueStep(m, st, code);
}

void ScheddStep::dequeueStep(int index) {
    ScheddMachine* m = nullptr;
    Status* st = nullptr;
    if (lookup(index, m, st, "dequeueStep")) {
        dequeueStep(m, st);
    }
}

Status::state_code ScheddStep::requeueStep(int index, Status::state_code code) {
    // With a bad index both calls fail their own lookup, so the error is logged twice and the
    // answer is 17.
    dequeueStep(index);
    return enqueueStep(index, code);
}

void ScheddStep::enqueued(OutboundTransAction* t) {
    const char* fn = "void ScheddStep::enqueued(OutboundTransAction*)";
    dprintfx(D_LOCKING, "%s: Attempting to get activeTransactions lock, value = %d\n", fn,
             active_lock_.value());
    active_lock_.p();
    dprintfx(D_LOCKING, "%s: Got activeTransactions lock, value = %d\n", fn, active_lock_.value());
    active_transactions_.insert_last(t);
    // The reference is taken before the lock is released. Otherwise dequeued or purgeTransActions
    // could find the entry and release a reference that was not yet counted.
    int n = t->get_ref(fn);
    dprintfx(D_LOCKING, "%s: Releasing activeTransactions lock, value = %d\n", fn, active_lock_.value());
    active_lock_.v();
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", fn, static_cast<void*>(t),
             n);
}

void ScheddStep::dequeued(OutboundTransAction* t) {
    const char* fn = "void ScheddStep::dequeued(OutboundTransAction*)";
    dprintfx(D_LOCKING, "%s: Attempting to get activeTransactions lock, value = %d\n", fn,
             active_lock_.value());
    active_lock_.p();
    dprintfx(D_LOCKING, "%s: Got activeTransactions lock, value = %d\n", fn, active_lock_.value());
    UiLink<OutboundTransAction>* cursor = nullptr;
    // The answer is null when t is no longer listed, for example because purgeTransActions took it
    // first. That method then releases the list's reference, and releasing it here too would drop
    // it twice.
    OutboundTransAction* found = active_transactions_.delete_elem(t, cursor);
    dprintfx(D_LOCKING, "%s: Releasing activeTransactions lock, value = %d\n", fn, active_lock_.value());
    active_lock_.v();
    if (found != nullptr) {
        dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", fn,
                 static_cast<void*>(found), found->display_ref() - 1);
        found->rel_ref(fn);
    }
}

void ScheddStep::purgeTransActions() {
    const char* fn = "void ScheddStep::purgeTransActions()";
    UiList<OutboundTransAction> purged;
    dprintfx(D_LOCKING, "%s: Attempting to get activeTransactions lock, value = %d\n", fn,
             active_lock_.value());
    active_lock_.p();
    dprintfx(D_LOCKING, "%s: Got activeTransactions lock, value = %d\n", fn, active_lock_.value());
    // The whole list is moved to a local one under the lock, and the purging follows without it. A
    // purge() that leads back into enqueued or dequeued can therefore take active_lock_, and each
    // entry is released by one side alone.
    purged.insert_last(active_transactions_);
    dprintfx(D_LOCKING, "%s: Releasing activeTransactions lock, value = %d\n", fn, active_lock_.value());
    active_lock_.v();
    while (OutboundTransAction* t = purged.delete_first()) {
        t->purge();
        dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", fn,
                 static_cast<void*>(t), t->display_ref() - 1);
        t->rel_ref(fn);
    }
}

int ScheddStep::activeTransactionCount() {
    active_lock_.p();
    int n = active_transactions_.count();
    active_lock_.v();
    // The count is a snapshot and may be out of date once the lock is released.
    return n;
}

void ScheddStep::createMachineList() {
    machines_.clear();
    message_slots_.clear();
    order_flags_.clear();
    if (step_ == nullptr) {
        return;
    }
    Step::MachineStatusList::cursor_t cursor = nullptr;
    for (KzMachine* m = step_->getFirstMachine(cursor); m != nullptr; m = step_->getNextMachine(cursor)) {
        // A machine that is not a ScheddMachine becomes a null entry instead of being skipped, so
        // the table positions still match the step's machine list. Users of the table have to
        // expect null.
        machines_.push_back(dynamic_cast<ScheddMachine*>(m));
    }
    // Slots and flags get the table's length, so one index serves all three. A rebuild starts them
    // empty and at 0, whatever they held before.
    message_slots_.resize(machines_.size());
    order_flags_.assign(machines_.size(), 0);
}

ScheddMachine* ScheddStep::machine(int index) const {
    if (index < 0 || index >= machineTableSize()) {
        return nullptr;
    }
    return machines_[index];
}

// Finds the machine name first and then looks it up in the table. For a job that is not an API
// job, tasks are skipped up to the master task; if its instances are on m3 and m5, the name is m3.
// For an API job the master mark is not looked at, and the walk goes on through all nodes until an
// instance with id 0 turns up.
ScheddMachine* ScheddStep::getPrimaryMachine() const {
    KwStep* kw = step();
    if (kw == nullptr) {
        return nullptr;
    }
    const bool api = kw->job() != nullptr && kw->job()->apiFlag() == 1;
    string name;
    bool done = false;
    ContextList<Node>::cursor_t nc = nullptr;
    for (Node* n = kw->nodes().next(nc); n != nullptr && !done; n = kw->nodes().next(nc)) {
        ContextList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks().next(tc); t != nullptr && !done; t = n->tasks().next(tc)) {
            if (!api && !t->isMaster()) {
                continue;
            }
            // The master task ends the walk whether or not it has an instance.
            done = !api;
            ContextList<TaskInstance>::cursor_t ic = nullptr;
            for (TaskInstance* ti = t->instances().next(ic); ti != nullptr; ti = t->instances().next(ic)) {
                if (!api || ti->id() == 0) {
                    name = ti->machineName();
                    done = true;
                    break;
                }
            }
        }
    }
    if (name.empty()) {
        return nullptr;
    }
    for (ScheddMachine* m : machines_) {
        // Instances carry a machine name and not a pointer, so the table is searched by name.
        if (m != nullptr && Machine::nameCompare(m->name().data(), name.data()) == 0) {
            return m;
        }
    }
    return nullptr;
}

int ScheddStep::machineIndex(const KzMachine* machine) const {
    for (int i = 0; i < machineTableSize(); ++i) {
        // Compares addresses, not names, so another object for the same machine is not found.
        if (machines_[i] == machine) {
            return i;
        }
    }
    return -1;
}

// The pointer comes without a reference of its own; it is good just as long as the slot, or
// another holder, keeps the Status.
Status* ScheddStep::messageSlot(int index) const {
    return index >= 0 && index < static_cast<int>(message_slots_.size()) ? message_slots_[index].get()
                                                                         : nullptr;
}

void ScheddStep::messageSlot(int index, Status* status) {
    if (index >= 0 && index < static_cast<int>(message_slots_.size())) {
        message_slots_[index].reset(status, "void ScheddStep::messageSlot(int, Status*)");
    }
}

int ScheddStep::orderFlags(int index) const {
    // An index outside the table reads as 0, the same as a machine with no flags set.
    return index >= 0 && index < static_cast<int>(order_flags_.size()) ? order_flags_[index] : 0;
}

void ScheddStep::orderFlags(int index, int flags) {
    if (index >= 0 && index < static_cast<int>(order_flags_.size())) {
        order_flags_[index] = flags;
    }
}
