/*
 * Carries out on this node the orders that travel down a step's tree: the start order, the job
 * commands and the master port. A deliver method looks up the step, checks the sender's proved
 * identity against it, acts, leaves its result in rc and posts done if there is one. A start order
 * that passes the checks is handed to the in-process queue, and its transaction fills rc and posts
 * done later. A job command works through step_, which its deliver sets before the handlers run
 * and clears before it posts. Where stepLock and childrenStatusLock are both needed, stepLock is
 * taken first.
 */
#include "startd/tree/StartdTreePayloads.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/file/StatusFile.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/net/DaemonNames.h"
#include "kzrapi/net/HierarchicalCommunique.h"
#include "kzrapi/net/MachineQueue.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/thread/Semaphore.h"
#include "kzrapi/thread/Thread.h"
#include "startd/JobOrderTransactions.h"
#include "startd/LocalJobStartTransaction.h"
#include "startd/JobCounters.h"
#include "startd/StarterTable.h"
#include "startd/machine/StartdMachine.h"
#include "startd/StepHost.h"
#include "startd/TerminatedSteps.h"
#include "startd/StartdStep.h"
#include "startd/StarterOrders.h"

namespace {

// A tree start order is taken from the job manager daemon on the host the job names, or from an execution
// daemon on a machine of the step (its parent in the step's tree).
bool start_order_sender_ok(const PeerIdentity& who, Job& job, StartdStep& step) {
    if (!who.isDaemon()) {
        return false;
    }
    // The job manager's kind is decided here alone: one on a host other than the job's is refused
    // even if that host is also a machine of the step.
    if (who.kind() == KIND_SCHEDD) {
        return Machine::nameCompare(who.host().data(), job.scheddHost().data()) == 0;
    }
    if (who.kind() != KIND_STARTD) {
        return false;
    }
    // The cursor starts at null and the walk stops at the first name that compares equal (0). A
    // step with no machines refuses every execution daemon.
    Step::MachineStatusList::cursor_t c = nullptr;
    for (KzMachine* m = step.getFirstMachine(c); m != nullptr; m = step.getNextMachine(c)) {
        if (Machine::nameCompare(who.host().data(), m->name().data()) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

JobStartOrder* StartdJobStartOrder::allocStartdJobStartOrder(int flag) {
    return new StartdJobStartOrder(flag);
}

// Takes the two buffer specifications itself and leaves the others to the base class. The buffer
// arrives as one block of bytes, which is then decoded over the job this order already holds, so
// the job must have been set before a buffer can be applied. Returns 1 when the buffer was
// applied; 0 when the stream is no NetStream, the routing or decoding fails, or there is no job.
int StartdJobStartOrder::decode(KZ_Specification specification, KzStream& stream) {
    if (specification != KZ_JOB_START_ORDER_BUFFER_1 && specification != KZ_JOB_START_ORDER_BUFFER_2) {
        return JobStartOrder::decode(specification, stream);
    }
    static const char* fn = "virtual int StartdJobStartOrder::decode(KZ_Specification, KzStream&)";
    const char* name = specification == KZ_JOB_START_ORDER_BUFFER_1 ? "JOB_START_ORDER_BUFFER_1"
                                                                    : "JOB_START_ORDER_BUFFER_2";
    string job_id = job() != nullptr ? job()->id() : string("(none)");
    dprintfx(D_HIERARCHICAL, "%s: Routing %s for scale across job %s.\n", fn, name, job_id.data());
    auto* net = dynamic_cast<NetStream*>(&stream);
    datum buffer{nullptr, 0};
    if (net == nullptr || !net->route(&buffer)) {
        return 0;
    }
    // The bytes are copied so that the MemoryStream owns its data and the routed block can be
    // released at once. A null or zero-length block gives an empty vector, which still goes on to
    // the decoding.
    std::vector<unsigned char> bytes;
    if (buffer.dptr != nullptr && buffer.dsize > 0) {
        bytes.assign(reinterpret_cast<unsigned char*>(buffer.dptr),
                     reinterpret_cast<unsigned char*>(buffer.dptr) + buffer.dsize);
    }
    // Freed before the job check, so the return below does not leak the block; free accepts null.
    std::free(buffer.dptr);
    // Tested only after the routing, so the buffer has been taken off the connection even when
    // there is no job to apply it to.
    if (job() == nullptr) {
        dprintfx(D_ALWAYS, "%s: Cannot apply %s buffer to job %s.\n", fn, name, job_id.data());
        return 0;
    }
    dprintfx(D_HIERARCHICAL, "%s: Applying %s buffer to scale across job %s.\n", fn, name, job_id.data());
    MemoryStream in(std::move(bytes));
    // The inner stream gets the command of the outer one, so the job is decoded under the same
    // command as the message that carried it.
    in.set_command(stream.command());
    Element* target = job();
    if (!Element::route_decode(in, target)) {
        dprintfx(D_ALWAYS, "%s: Cannot apply %s buffer to job %s.\n", fn, name, job_id.data());
        return 0;
    }
    return 1;
}

// Answers at once with rc 4 or 0 when the order cannot be taken; otherwise a
// LocalJobStartTransaction gets the addresses of done and rc and answers later. The caller must
// therefore keep rc alive until done is posted, not just until this method returns.
void StartdJobStartOrder::deliver(Semaphore* done, int& rc, HierarchicalCommunique& hc) {
    static const char* fn =
        "virtual void StartdJobStartOrder::deliver(Semaphore*, int&, HierarchicalCommunique&)";
    Job* job = this->job();
    StartdStep* step = nullptr;
    if (job != nullptr) {
        JobStep::cursor_t c = nullptr;
        for (Step* s = job->getFirstStep(c); s != nullptr; s = job->getNextStep(c)) {
            // An empty step id selects the job's first step; otherwise the ids must be equal, and
            // a job without such a step leaves step null.
            if (s->id() == stepId() || stepId().length() == 0) {
                step = StartdStep::of(s);
                break;
            }
        }
    }
    StepHost* d = StepHost::host();
    // One answer, rc 4, covers four cases: no matching step, no host object, a daemon that is
    // shutting down and no local machine. The sender check below needs both job and step, so it
    // has to come after this test.
    if (step == nullptr || d == nullptr || d->isShuttingDown() || StartdMachine::local() == nullptr) {
        dprintfx(D_STEP, "JOB_START: Received start order using Hierarchical Communication.\n");
        dprintfx(D_ALWAYS, "JOB_START: The Job received has no steps.\n");
        // rc is written before the post, because the waiter may read it as soon as it wakes.
        rc = 4;
        if (done != nullptr) {
            done->post();
        }
        return;
    }
    // Only the step's own tree starts it: its job manager, or an execution daemon of one of its machines
    // passing the order on, as the connection proved the sender (the names the message carries prove
    // nothing).
    const PeerIdentity& who = hc.sender();
    if (!start_order_sender_ok(who, *job, *step)) {
        dprintfx(D_ALWAYS,
                 "JOB_START: The start order for step %s from %s is refused: a start order comes only from "
                 "the job "
                 "manager of the step's job or from an execution daemon of the step.\n",
                 step->id().data(), who.describe().data());
        rc = 0;
        if (done != nullptr) {
            done->post();
        }
        return;
    }
    // The parent is the host the connection proved, not a name from the message; the number of
    // children and the level are taken from the communique.
    LocalJobStartTransaction::TreePlace place;
    place.parent = who.host();
    place.children = hc.childCount();
    place.level = hc.level();
    // Entry 0 of the destinations is left out of the list below this node. With 4 destinations,
    // entries 1, 2 and 3 are added; with 1 or none, the list stays empty.
    for (int i = 1; i < hc.destinationCount(); ++i) {
        place.below.push_back(hc.destinationAt(i));
    }
    // Carried out on the in-process queue, without the control lock; it posts done.
    auto* t = new LocalJobStartTransaction(done, job, step->id(), &rc, std::move(place));
    // Held until queued: a refused transaction posts done only when this reference goes, after rc is set.
    Ref<OutboundTransAction> held(t, fn);
    // Any result but 1 means the transaction was not queued. Setting rc here is still in time,
    // since held is released only at the end of the method.
    if (StartdMachine::local()->queues().queueLocal(t) != 1) {
        dprintfx(D_ALWAYS, "%s: The start order for step %s cannot be queued.\n", fn, step->id().data());
        rc = 0;
    }
}

HierJobCmd* StartdJobCmd::allocStartdJobCmd() {
    return new StartdJobCmd();
}

namespace {

// A job order is taken from the job manager daemon on the host the step's job names, or from an
// execution daemon on one of the step's machines. For a step this node holds no more, the job manager
// host and the parent node its status file names stand in; for a step it knows nothing of, any daemon
// (the answer is "no record").
bool job_order_sender_ok(const PeerIdentity& who, StartdStep* step, const string& step_id) {
    if (!who.isDaemon()) {
        return false;
    }
    // A step that is held but has no job falls through to its status file, like a step that is not
    // held.
    if (step != nullptr && step->job() != nullptr) {
        return start_order_sender_ok(who, *step->job(), *step);
    }
    string path = step_status_file_path(step_id);
    if (path.length() == 0) {
        return true;
    }
    StatusFile file(path);
    string schedd;
    string parent;
    file.restore(StatusFile::SCHEDD_HOST, schedd);
    file.restore(StatusFile::PARENT_NODE, parent);
    // The parent is compared only when a name was restored, so a step without a recorded parent is
    // matched on the job manager's host alone.
    return Machine::nameCompare(who.host().data(), schedd.data()) == 0 ||
           (parent.length() > 0 && Machine::nameCompare(who.host().data(), parent.data()) == 0);
}

// The local states in which preemptOrder and resumeOrder leave a step alone. Both test it under
// the step's write lock, so the state cannot pass into one of these between the test and the
// action for a writer that takes the same lock.
bool ended(int local_state) {
    return local_state == StartdStep::STARTD_JOB_KILLED || local_state == StartdStep::STARTD_JOB_VACATED ||
           local_state == StartdStep::STARTD_JOB_COMPLETED ||
           local_state == StartdStep::STARTD_JOB_TASKS_ENDED;
}

// Thread body started by removeStep. It owns the string behind arg and deletes it in every case,
// also when there is no host to remove the job from.
void remove_job_thread(void* arg) {
    auto* id = static_cast<string*>(arg);
    if (StepHost::host() != nullptr) {
        StepHost::host()->removeJob(*id);
    }
    delete id;
}

}  // namespace

// Runs one job command and answers in rc: 0 when the daemon is shutting down or the sender is
// refused, otherwise 3 unless the handler changes it. An order that is skipped because it is
// already under way or the step has ended also answers 3. The command is carried out, or at least
// queued or started, before done is posted.
void StartdJobCmd::deliver(Semaphore* done, int& rc, HierarchicalCommunique& hc) {
    static const char* fn = "virtual void StartdJobCmd::deliver(Semaphore*, int&, HierarchicalCommunique&)";
    const string id = stepId();
    dprintfx(D_STEP, "H_JOBCMD: received transaction from schedd for step %s.\n", id.data());
    StepHost* d = StepHost::host();
    if (d == nullptr || d->isShuttingDown()) {
        dprintfx(D_ALWAYS,
                 "H_JOBCMD: The order %d for step %s is not carried out: the daemon is shutting down.\n",
                 command(), id.data());
        rc = 0;
        if (done != nullptr) {
            done->post();
        }
        return;
    }
    // held keeps the step referenced while the handlers use the raw pointer step_. It may be
    // empty: several commands still have work to do, or an answer to give, for a step that is no
    // longer in the table.
    StepRef held = d->starterTableRef().getEntryRef(id, fn);
    step_ = held.get();
    const PeerIdentity& who = hc.sender();
    if (!job_order_sender_ok(who, step_, id)) {
        dprintfx(D_ALWAYS,
                 "H_JOBCMD: The order %d for step %s from %s is refused: a job order comes only from the job "
                 "manager "
                 "of the step's job or from an execution daemon of the step.\n",
                 command(), id.data(), who.describe().data());
        step_ = nullptr;
        held.reset();
        rc = 0;
        if (done != nullptr) {
            done->post();
        }
        return;
    }
    if (step_ != nullptr) {
        step_->pendingCheckTime(kz_time());
    }
    // The starting value has bits 1 and 2 set; completeJob reads bit 2 as leave to contact the
    // starter. The handlers replace it by 8 when nothing is known of the step, and by 16 or 17
    // when only its status file remains.
    rc = 3;
    int value = this->value();
    // Null tells the handlers that the order carried no value, which differs from a value of 0.
    // The pointer is to a local of this call and must not be kept after it.
    const int* vp = valuePresent() == 1 ? &value : nullptr;
    // Under the step's childrenStatusLock: whether the order is skipped, else the cycle is cleaned and
    // what it awaits is set.
    auto await = [this](bool skip, int awaited, int requested) {
        // Without a step there is no cycle to set up, and false lets the handler run, so that it
        // can consult the status file and set its answer.
        if (step_ == nullptr) {
            return false;
        }
        MutexLock lk(step_->childrenStatusLock());
        if (skip) {
            return true;
        }
        // Cleaned before the new values are set, so that the cleaning cannot undo them. An awaited
        // or requested of 0 means that the field is not set here.
        step_->cleanHierarchicalStatus();
        if (awaited != 0) {
            step_->awaitedState(awaited);
        }
        if (requested != 0) {
            step_->statusRequested(requested);
        }
        return false;
    };
    switch (command()) {
        case 17:
            dprintfx(D_STEP, "H_RMFILES: received transaction from schedd for step %s.\n", id.data());
            if (step_ != nullptr) {
                dprintfx(
                    D_STEP,
                    "H_RMFILES: Remove Status file transaction  is received but step object is found %s.\n",
                    id.data());
                // Only cleans the cycle: nothing is awaited or requested. The files are removed
                // below whether or not the step is held.
                await(false, 0, 0);
            }
            rmStartdFiles();
            break;
        case 53: {
            dprintfx(D_STEP, "H_KILL: received transaction from schedd for step %s.\n", id.data());
            // A kill that is already awaited (13) is not started twice, and a terminated step is
            // not killed again. For a step that is not held skip is false, so killJob runs.
            bool skip = step_ != nullptr && (step_->awaitedState() == 13 || step_->isTerminated());
            if (!await(skip, 13, 0)) {
                killJob(rc, vp);
            }
            break;
        }
        case 55: {
            dprintfx(D_STEP, "H_VERIFY: received transaction from schedd for step %s.\n", id.data());
            // A second verify is skipped while a status request is still marked; the first one
            // sets that mark through the last argument of await.
            bool skip = step_ != nullptr && step_->statusRequested() == 1;
            if (!await(skip, 17, 1)) {
                verifyJob(rc);
            }
            break;
        }
        case 56: {
            dprintfx(D_STEP, "H_VACATE: received transaction from schedd for step %s.\n", id.data());
            // Only termination skips a vacate: unlike kill and complete, a repeated order is
            // passed on even when 15 is already awaited.
            bool skip = step_ != nullptr && step_->isTerminated();
            if (!await(skip, 15, 0)) {
                vacateJob(rc, vp);
            }
            break;
        }
        case 89: {
            dprintfx(D_STEP, "H_COMPLETE: received transaction from schedd for step %s.\n", id.data());
            bool skip = step_ != nullptr && (step_->awaitedState() == 11 || step_->isTerminated());
            if (!await(skip, 11, 0)) {
                completeJob(rc);
            }
            break;
        }
        case 95:
            dprintfx(D_STEP, "H_PREEMPT: received transaction from schedd for step %s.\n", id.data());
            preemptOrder();
            break;
        case 96:
            dprintfx(D_STEP, "H_RESUME: received transaction from schedd for step %s.\n", id.data());
            resumeOrder();
            break;
        case 161:
            dprintfx(D_STEP, "H_REMOVE: received transaction from schedd for step %s.\n", id.data());
            // Safe to call without a step, as await returns at once then; removeStep does its own
            // test and logs the miss.
            await(false, 0, 0);
            removeStep();
            break;
        case 215:
        case 216:
            dprintfx(D_STEP, "%s: received transaction from schedd for step %s.\n",
                     command() == 215 ? "H_ACCOUNTING_CKPT_START" : "H_ACCOUNTING_CKPT_END", id.data());
            if (step_ != nullptr) {
                d->starterTableRef().recordAcctingEvent(
                    step_, command() == 215 ? "checkpoint_start" : "checkpoint_end");
            }
            break;
        case 219: {
            dprintfx(D_STEP, "H_SIGNAL: received transaction from schedd for step %s.\n", id.data());
            // Starts as true so that a step that is not held is passed over; the test below then
            // does not reach starterPid on a null pointer. The signal leaves the children's status
            // cycle as it is, with no call of await.
            bool skip = true;
            if (step_ != nullptr) {
                MutexLock lk(step_->childrenStatusLock());
                skip = step_->awaitedState() == 13 || step_->isTerminated();
            }
            if (!skip && step_->starterPid() > 0) {
                step_->queueSignalJob(value, ::to_string(hc.id()), 219, 2);
            }
            break;
        }
        default:
            dprintfx(D_STEP, "H_JOBCMD: received unknown command code from schedd for step %s.\n", id.data());
            break;
    }
    // Done after the switch, so that an order's cleaning of the cycle comes before the machines of
    // the list are handled. Skipped orders and unknown commands get here as well.
    if (step_ != nullptr && machineList() != nullptr) {
        MutexLock lk(step_->childrenStatusLock());
        step_->anyChildrenFailed(machineList());
    }
    // step_ is only borrowed from held, so it is cleared before the reference goes. The post comes
    // last and nothing of this object is touched after it, as the waiter may go on from there.
    step_ = nullptr;
    held.reset();
    if (done != nullptr) {
        done->post();
    }
}

// Takes one of three ways under the step's write lock: skips a step that cannot be preempted or
// has ended, only sets up the status cycle for the first machine of a batch parallel step with
// children, or preempts the step here. Only the last one sets preempted and records the accounting
// event.
void StartdJobCmd::preemptOrder() {
    static const char* fn = "void StartdJobCmd::preemptOrder()";
    if (step_ == nullptr) {
        dprintfx(D_ALWAYS, "H_PREEMPT_JOB: Unable to locate job data for step %s.\n", stepId().data());
        return;
    }
    bool preempted = false;
    {
        NamedWriteLock lock(step_->stepLock(), fn, "Step");
        if (!step_->isPreemptable() || ended(step_->localState())) {
            dprintfx(D_ALWAYS,
                     "Step %s is either terminated or in the process of termination. Skipping preemption.\n",
                     step_->id().data());
        } else if (step_->jobType() == Step::PARALLEL_JOB && step_->job() != nullptr &&
                   step_->job()->apiFlag() != 1 && step_->treeLevel() == 0 && step_->childCount() > 0) {
            // The first machine of a batch parallel step: its own node counts as reported, its starter stops
            // the tasks of every machine.
            MutexLock lk(step_->childrenStatusLock());
            step_->cleanHierarchicalStatus();
            step_->reportedCount(step_->reportedCount() + 1);
            step_->awaitedState(17);
        } else {
            {
                // The cycle is set up in its own block, so childrenStatusLock is released before
                // preempt is called, while stepLock stays held.
                MutexLock lk(step_->childrenStatusLock());
                step_->cleanHierarchicalStatus();
                step_->awaitedState(18);
            }
            dprintfx(D_STEP, "H_PREEMPT_JOB: Received preempt order for step %s.\n", step_->id().data());
            // Set before preempt, so that the step already has the order's choice when it is
            // preempted. Any nonzero value in the order becomes 1.
            step_->windowRelease(HierJobCmd::preempt() != 0 ? 1 : 0);
            step_->preempt();
            preempted = true;
        }
    }
    // The event is recorded once stepLock has been released; the flag carries the outcome out of
    // the locked block.
    if (preempted) {
        StepHost::host()->starterTableRef().recordAcctingEvent(step_, "preempt_start");
    }
}

// The counterpart of preemptOrder, with no separate way for the first machine of a parallel step:
// each step that can be preempted and has not ended is resumed here and then awaits 17.
void StartdJobCmd::resumeOrder() {
    static const char* fn = "void StartdJobCmd::resumeOrder()";
    if (step_ == nullptr) {
        dprintfx(D_ALWAYS, "H_RESUME_JOB: Unable to locate job data for step %s.\n", stepId().data());
        return;
    }
    bool resumed = false;
    int failed = 0;
    {
        NamedWriteLock lock(step_->stepLock(), fn, "Step");
        if (!step_->isPreemptable() || ended(step_->localState())) {
            dprintfx(
                D_ALWAYS,
                "Step %s is either terminated or in the process of termination. Skipping unpreemption.\n",
                step_->id().data());
        } else {
            {
                MutexLock lk(step_->childrenStatusLock());
                step_->cleanHierarchicalStatus();
                step_->awaitedState(17);
            }
            failed = step_->unpreempt();
            resumed = true;
        }
    }
    if (resumed) {
        StarterTable& t = StepHost::host()->starterTableRef();
        t.recordAcctingEvent(step_, "preempt_end");
        // A step that could not be resumed is vacated instead of being left preempted. This waits
        // until stepLock is released and the end of the preemption is recorded.
        if (failed != 0) {
            t.vacate_order(step_, nullptr);
        }
    }
}

void StartdJobCmd::rmStartdFiles() {
    dprintfx(D_STEP, "H_RM_STARTD_FILES: Received RmStartdFiles order for step %s.\n", stepId().data());
    // The dispatch time must match, so an order about an earlier dispatch does not vacate a step
    // that has since been started again under the same id. The status files are deleted by id in
    // either case.
    if (step_ != nullptr && step_->dispatchTime() == dispatchTime()) {
        dprintfx(D_STEP,
                 "H_RM_STARTD_FILES: The Schedd has terminated job step %s (dispatched at %s). The job step "
                 "will be "
                 "removed from this node.\n",
                 stepId().data(), dispatch_time_text(dispatchTime()).data());
        StepHost::host()->starterTableRef().vacate_order(step_, nullptr);
    }
    StepHost::host()->terminatedSteps().delete_status_files(stepId());
}

void StartdJobCmd::killJob(int& result, const int* value) {
    dprintfx(D_STEP, "H_KILL_JOB: Received remove order for step %s.\n", stepId().data());
    // No status file changes only the answer to 8; terminate_job is called all the same, with the
    // value or null passed through.
    if (step_status_file_path(stepId()).length() == 0) {
        result = 8;
        dprintfx(D_STEP, "H_KILL_JOB: Startd has no info on step %s.\n", stepId().data());
    }
    StepHost::host()->starterTableRef().terminate_job(1, stepId(), value);
}

// Answers whether this node knows the step in the dispatch the order names. If the order says 500,
// a held step of 500 gives 3 and has its status processed; a held step of 400 gives 8 and is
// terminated; with no step held, a status file recording 500 gives 17 and the terminated step is
// reconstructed from it; anything else gives 8.
void StartdJobCmd::verifyJob(int& result) {
    result = 8;
    bool other_dispatch = false;
    if (step_ != nullptr) {
        if (step_->dispatchTime() == dispatchTime()) {
            result = 3;
            MutexLock status_guard(step_->statusLock());
            step_->processStatus();
            return;
        }
        other_dispatch = true;
    } else {
        string path = step_status_file_path(stepId());
        long long recorded = 0;
        // The order of the tests matters: the file is opened only if there is a path, and recorded
        // is compared only if it was really restored, so its initial 0 is never taken for a
        // dispatch time.
        if (path.length() > 0 &&
            StatusFile(path).restore(StatusFile::DISPATCH_TIME, recorded) == StatusFile::OK &&
            recorded == dispatchTime()) {
            result = 17;
            StepHost::host()->terminatedSteps().reconstruct_terminated_step(path, true, nullptr);
            return;
        }
    }
    dprintfx(D_ALWAYS, "VERIFY_JOB: Step %s (dispatched at %s) not found.\n", stepId().data(),
             dispatch_time_text(dispatchTime()).data());
    if (other_dispatch) {
        StepHost::host()->starterTableRef().terminate_job(0, stepId(), nullptr);
    }
}

// A held step is vacated through the table. For one that is not held, a status file means that it
// is reconstructed as terminated and the answer stays as it came in; without a file the answer is
// 8.
void StartdJobCmd::vacateJob(int& result, const int* value) {
    dprintfx(D_STEP, "H_VACATE_JOB: Received vacate order for step %s.\n", stepId().data());
    if (step_ != nullptr) {
        StepHost::host()->starterTableRef().vacate_order(step_, value);
        return;
    }
    dprintfx(D_ALWAYS, "H_VACATE_JOB: Step %s can not be found in the Starter table.\n", stepId().data());
    string path = step_status_file_path(stepId());
    if (path.length() == 0) {
        result = 8;
    } else {
        StepHost::host()->terminatedSteps().reconstruct_terminated_step(path, true, nullptr);
    }
}

void StartdJobCmd::completeJob(int& result) {
    string path;
    if (step_ == nullptr) {
        path = step_status_file_path(stepId());
        if (path.length() == 0) {
            result = 8;
            dprintfx(D_ALWAYS, "H_COMPLETE_JOB: Unable to locate job data for step %s.\n", stepId().data());
        } else {
            result = 16;
            dprintfx(D_ALWAYS, "H_COMPLETE_JOB: Step %s has already terminated.\n", stepId().data());
        }
    }
    // The bits choose the action. With a step held, result is still the 3 that deliver set, and 3
    // & 2 is nonzero, so the starter is told to complete. Without one, 16 leads to the
    // reconstruction, and path is then known to be filled; 8 has neither bit, so nothing more is
    // done.
    if (step_ != nullptr && (result & 2) != 0) {
        step_->unixStreamQueue()->enQueue(new CompleteJobOutboundTransaction(step_), StartdMachine::local());
    } else if ((result & 16) != 0) {
        StepHost::host()->terminatedSteps().reconstruct_terminated_step(path, true, nullptr);
    }
}

void StartdJobCmd::removeStep() {
    dprintfx(D_STEP, "H_REMOVE_STEP: Received Hierarchical Remove Step order for step %s.\n",
             stepId().data());
    // Both the id and the dispatch time must fit, so that an order meant for an earlier dispatch
    // cannot remove the present one.
    if (step_ == nullptr || step_->dispatchTime() != dispatchTime()) {
        dprintfx(D_ALWAYS, "H_REMOVE_STEP: Unable to locate job data for step %s dispatched at %s.\n",
                 stepId().data(), dispatch_time_text(dispatchTime()).data());
        return;
    }
    if (step_->status() == nullptr) {
        return;
    }
    // A terminated step needs no removal of a running job, so its files are deleted directly and
    // no thread is started.
    if (step_->isTerminated()) {
        dprintfx(D_STEP,
                 "H_REMOVE_STEP: The Schedd does not recognize terminated job step %s.  Files for this job "
                 "step will "
                 "be removed from the Keldane execute directory.\n",
                 stepId().data());
        StepHost::host()->terminatedSteps().delete_status_files(stepId());
        return;
    }
    dprintfx(D_STEP,
             "H_REMOVE_STEP: The Schedd does not recognize job step %s. The job step will be removed from "
             "this node.\n",
             stepId().data());
    // The thread may outlive this command and the step reference held by deliver, so it gets its
    // own copy of the id rather than a pointer to either. Once the thread has started, the copy
    // belongs to it; on a failed start it is deleted here.
    auto* copy = new string(stepId());
    int rc = Thread::start(Thread::default_attrs, &remove_job_thread, copy, 0, "Startd::removeJob");
    // A failed start ends the daemon after logging. The reason from errno is logged only for codes
    // other than -99.
    if (rc < 0) {
        if (rc != -99) {
            dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                     dprintf_command(), Thread::active_thread_list.count(), std::strerror(errno));
        }
        dprintfx(D_ALWAYS, "Cannot start new removeJob thread. rc = %d\n", rc);
        delete copy;
        exit(1);
    }
}

HierMasterPort* StartdMasterPort::allocStartdMasterPort() {
    return new StartdMasterPort();
}

// The master task's port of a parallel step, from the job manager once every machine of the step runs it:
// relayed to the step's starter (163), which hands it to the step's tasks.
void StartdMasterPort::deliver(Semaphore* done, int& rc, HierarchicalCommunique& hc) {
    static const char* fn =
        "virtual void StartdMasterPort::deliver(Semaphore*, int&, HierarchicalCommunique&)";
    dprintfx(D_STEP, "H_SENDPORT: StartdMasterPort::deliver is called.\n");
    const string id = stepId();
    StepHost* d = StepHost::host();
    // Without a host object the reference is empty, which is handled below like a step that is not
    // in the table.
    StepRef step = d != nullptr ? d->starterTableRef().getEntryRef(id, fn) : StepRef();
    // Stays 3 both when the port is queued and when there is no step or starter to give it to;
    // only a refused sender changes it to 0.
    rc = 3;
    if (step && !job_order_sender_ok(hc.sender(), step.get(), id)) {
        dprintfx(D_ALWAYS,
                 "H_SENDPORT: The master port of step %s from %s is refused: it comes only from the job "
                 "manager of the step's job or from an execution daemon of the step.\n",
                 id.data(), hc.sender().describe().data());
        rc = 0;
    } else if (!step || step->starterPid() <= 0) {
        dprintfx(D_ALWAYS, "H_SENDPORT: Unable to locate job data for step %s. Can't contact starter.\n",
                 id.data());
    } else {
        // The port is only queued here, so done is posted without waiting for the starter to
        // receive it.
        step->unixStreamQueue()->enQueue(new SendMasterPortOutboundTransaction(masterPort(), masterHost()),
                                         StartdMachine::local());
    }
    if (done != nullptr) {
        done->post();
    }
}
