/*
 * Carries the scheduler's traffic with the job managers: start orders and job list requests go
 * out, state reports, holds and checkpoint updates come in. A start order owns its own copy of the
 * step with the placement written into it, and its outcome reaches the scheduler through
 * startAnswered, from do_command when an answer was read or from reInit when the retries ran out.
 * A job list is handed on job by job while it is decoded. The inbound handlers decode first; a
 * failed read sets status to 0 and returns before the scheduler is touched.
 */
#include "peers/negotiator/SchedulerTx.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/CkptParms.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/net/CommandTable.h"
#include "kzrapi/net/MachineQueue.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/thread/Thread.h"
#include "peers/negotiator/Negotiator.h"
#include "peers/negotiator/Scheduler.h"

namespace {

constexpr const char* kLabel = "SchedulerTx";
constexpr int kStartRetries = 3;

// A copy of the step through its tagged form (a new step of the process's step factory).
Step* copy_step(Step& step) {
    Thread::NoPeerScope no_peer;
    MemoryStream out;
    out.listMode = 0;
    Element* e = &step;
    if (!out.route(e) || !out.endofrecord(1)) {
        return nullptr;
    }
    // The second stream reads the bytes the first one wrote, so the copy holds just what the
    // encoded form carries.
    MemoryStream in(out.bytes());
    Element* copy = nullptr;
    if (!Element::route_decode(in, copy)) {
        return nullptr;
    }
    auto* s = dynamic_cast<Step*>(copy);
    // An element of another type is deleted here, since the caller gets only null and could not
    // free it.
    if (s == nullptr) {
        delete copy;
    }
    return s;
}

// The placement in the copy: the machines with a Status each, and the task instances on them.
void place_on(Step& step, const std::vector<std::string>& machines, int per_machine) {
    // The old dispatch data has to go before the new machines are appended, or the copy would mix
    // two placements.
    step.removeDispatchData();
    Step::MachineStatusList::cursor_t at = nullptr;
    for (const std::string& name : machines) {
        Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(name.c_str(), 1), kLabel);
        auto* km = dynamic_cast<KzMachine*>(m.get());
        if (km != nullptr) {
            step.machineStatusList().insert_last(new Step::MachineStatusList::AttributedAssociation(*km), at);
        }
    }
    step.machineCount(static_cast<int>(machines.size()));
    // Task ids run on across all nodes and tasks of the step. With machines A and B, two copies
    // per machine, and one node whose master task comes first, the master gets 0 on A, and the
    // other task gets 1 and 2 on A, then 3 and 4 on B.
    int task_id = 0;
    ContextList<Node>::cursor_t nc = nullptr;
    for (Node* node = step.nodes().next(nc); node != nullptr; node = step.nodes().next(nc)) {
        ContextList<Task>::cursor_t tc = nullptr;
        for (Task* task = node->tasks().next(tc); task != nullptr; task = node->tasks().next(tc)) {
            // The instances that came over with the copy are dropped, so only the new placement is
            // sent.
            task->instances().clearList();
            if (task->isMaster()) {
                // The master task runs once, on the first machine chosen; with no machines it gets
                // no instance and uses up no id.
                if (!machines.empty()) {
                    task->addTaskInstance(new TaskInstance(task_id++, machines[0].c_str()));
                }
                continue;
            }
            for (const std::string& name : machines) {
                for (int k = 0; k < per_machine; ++k) {
                    task->addTaskInstance(new TaskInstance(task_id++, name.c_str()));
                }
            }
        }
    }
}

}  // namespace

void register_scheduler_commands(Negotiator& negotiator) {
    CommandTable& t = negotiator.commandTable();
    // The report code is a template argument, so one do_command serves all eight state reports and
    // tells them apart by code_.
    t.set(8, "JobRemoved", CommandDriver<StepReportOf<8>>::run, &negotiator);
    t.set(9, "JobStarted", CommandDriver<StepReportOf<9>>::run, &negotiator);
    t.set(10, "JobComplete", CommandDriver<StepReportOf<10>>::run, &negotiator);
    t.set(11, "JobRejected", CommandDriver<StepReportOf<11>>::run, &negotiator);
    t.set(12, "JobVacated", CommandDriver<StepReportOf<12>>::run, &negotiator);
    t.set(98, "JobPreempted", CommandDriver<StepReportOf<98>>::run, &negotiator);
    t.set(99, "JobResumed", CommandDriver<StepReportOf<99>>::run, &negotiator);
    t.set(114, "JobPending", CommandDriver<StepReportOf<114>>::run, &negotiator);
    t.set(40, "Hold", CommandDriver<HoldInboundTransaction>::run, &negotiator);
    t.set(93, "CkptUpdate", CommandDriver<CkptUpdateReportInboundTransaction>::run, &negotiator);
}

// ---------------------------------------------------------------------------------------------------------
// JobStart

JobStartOrderOutboundTransaction::JobStartOrderOutboundTransaction(Scheduler& scheduler, Step& step,
                                                                   long long dispatch_time,
                                                                   const std::vector<std::string>& machines,
                                                                   int per_machine)
    : OutboundTransAction(3, SOCKET_STREAM),
      scheduler_(scheduler),
      step_id_(step.id()),
      dispatch_time_(dispatch_time) {
    destination_kind = KIND_SCHEDD;
    // The copy is made when the order is constructed, so later changes to the scheduler's step do
    // not alter what is sent, and a retry sends the same body. It stays null when the step could
    // not be copied.
    body_ = Ref<Step>(copy_step(step), kLabel);
    if (body_) {
        place_on(*body_, machines, per_machine);
        body_->dispatchTime(dispatch_time);
        body_->nodeLevel(KZ_PROTOCOL_VERSION);
    }
}

JobStartOrderOutboundTransaction::~JobStartOrderOutboundTransaction() = default;

void JobStartOrderOutboundTransaction::do_command() {
    stream_->encode();
    string id = step_id_;
    Element* e = body_.get();
    // A null body fails the command before anything is written. The step id goes ahead of the
    // element, and the first failing part stops the rest.
    if (!(status = e != nullptr && stream_->route(id) && stream_->route(e) && stream_->endofrecord(1))) {
        return;
    }
    stream_->decode();
    int answer = 0;
    if (!(status = stream_->skiprecord() && stream_->route(answer))) {
        return;
    }
    dprintfx(D_ALWAYS, "Scheduler: JobStart for step %s answered %d.\n", step_id_.data(), answer);
    // Reached only when an answer was read. The dispatch time goes back with the id to name the
    // start that was answered; 1 means started, any other value refused.
    scheduler_.startAnswered(step_id_, dispatch_time_, answer);
}

int JobStartOrderOutboundTransaction::reInit(int) {
    // The counter is raised before the test: the first three calls return 1 for another try, the
    // fourth falls through and gives up.
    if (++retries_ <= kStartRetries) {
        return 1;
    }
    dprintfx(D_ALWAYS, "Scheduler: JobStart for step %s could not be delivered.\n", step_id_.data());
    // Answer 0 stands for no answer at all. Without this call the scheduler would not learn that
    // the start failed, and the step would keep its machines.
    scheduler_.startAnswered(step_id_, dispatch_time_, 0);
    return 0;
}

// ---------------------------------------------------------------------------------------------------------
// SendAllJobs and EnableNegotiatorQueue

SendAllJobsOutboundTransaction::SendAllJobsOutboundTransaction(Negotiator& negotiator)
    : OutboundTransAction(25, SOCKET_STREAM), negotiator_(negotiator) {
    destination_kind = KIND_SCHEDD;
}

void SendAllJobsOutboundTransaction::do_command() {
    stream_->encode();
    if (!(status = stream_->endofrecord(1))) {
        return;
    }
    stream_->decode();
    if (!(status = stream_->skiprecord())) {
        return;
    }
    MachineQueue* q = queue();
    string host = q != nullptr ? q->host() : string();
    int jobs = 0;
    // The list has no length in front: jobs are taken until the first element that is not a Job,
    // which is the closing count.
    for (;;) {
        Element* e = nullptr;
        // A read error leaves the jobs taken so far with the store and the scheduler, but returns
        // before the job manager's reports are released.
        if (!Element::route_decode(*stream_, e)) {
            dprintfx(D_ALWAYS, "Scheduler: the job list of %s could not be read.\n", host.data());
            status = 0;
            return;
        }
        if (auto* job = dynamic_cast<Job*>(e)) {
            // Keeps a reference to the job during both calls below and drops it at the end of the
            // iteration.
            Ref<Job> held(job, kLabel);
            negotiator_.store().keepJob(host, job);
            negotiator_.scheduler().jobArrived(host, job);
            ++jobs;
            continue;
        }
        int count = -1;
        e->to_int(count);
        delete e;
        dprintfx(D_ALWAYS, "Scheduler: %d jobs (of %d) from %s.\n", jobs, count, host.data());
        break;
    }
    // The job manager holds its reports to the negotiator until it hears that the list was taken.
    if (Machine* m = q != nullptr ? q->machine() : nullptr) {
        if (auto* km = dynamic_cast<KzMachine*>(m)) {
            km->queues().queueSchedd(new EnableNegotiatorQueueOutboundTransaction());
        }
    }
}

void EnableNegotiatorQueueOutboundTransaction::do_command() {
    stream_->encode();
    if (!(status = stream_->endofrecord(1))) {
        return;
    }
    stream_->decode();
    int answer = 0;
    // Only whether the answer could be read decides the status; its value is not looked at.
    status = stream_->skiprecord() && stream_->route(answer);
}

// ---------------------------------------------------------------------------------------------------------
// Holds

void HoldInboundTransaction::do_command() {
    logReceived();
    Element* e = nullptr;
    // The type is checked together with the decoding, which is why the plain static_cast further
    // down is enough. An element of the wrong type is released here, and no answer goes back.
    if (!Element::route_decode(*stream_, e) || dynamic_cast<KzHoldParms*>(e) == nullptr) {
        if (e != nullptr) {
            e->deallocate();
        }
        dprintfx(D_ALWAYS, "Cannot receive the hold parameters from %s.\n", senderHost().data());
        status = 0;
        return;
    }
    Ref<KzHoldParms> parms(static_cast<KzHoldParms*>(e), kLabel);
    // Parameters with a routing take another path: remoteHold handles the whole request, and
    // neither the step list nor the answer below is reached.
    if (parms->remote() != nullptr) {
        remoteHold(*parms);
        return;
    }
    Vector<string>& steps = parms->list(KzHoldParms::L_STEPS);
    for (int i = 0; i < steps.size(); ++i) {
        dprintfx(D_ALWAYS, "Hold request kind %d (command %d, user %s) for step %s from %s.\n",
                 parms->holdType(), parms->cmdCode(), parms->userName().data(), steps[i].data(),
                 senderHost().data());
        negotiator().scheduler().hold(senderHost(), steps[i], parms->holdType());
    }
    // Holds of whole jobs (a job manager's moves) are only logged.
    Vector<string>& jobs = parms->list(KzHoldParms::L_JOBS);
    for (int i = 0; i < jobs.size(); ++i) {
        dprintfx(D_ALWAYS, "Hold request kind %d (command %d, user %s) for job %s from %s.\n",
                 parms->holdType(), parms->cmdCode(), parms->userName().data(), jobs[i].data(),
                 senderHost().data());
    }
    // Sent after the loop, so the job manager hears 1 only once each listed step was passed to the
    // scheduler.
    answer(1);
}

void CkptUpdateReportInboundTransaction::do_command() {
    logReceived();
    Ref<CkptUpdateData> update(new CkptUpdateData(), kLabel);
    Element* target = update.get();
    if (!Element::route_decode(*stream_, target)) {
        dprintfx(D_ALWAYS, "Cannot receive the checkpoint update from %s.\n", senderHost().data());
        status = 0;
        return;
    }
    // The update is only logged; the scheduler's view of the step does not change.
    dprintfx(D_ALWAYS, "Checkpoint update (%s) for step %s from %s, return code %d.\n", update->eventName(),
             update->stepId().data(), senderHost().data(), update->returnCode());
}

// ---------------------------------------------------------------------------------------------------------
// Step state reports

void StepReportInboundTransaction::do_command() {
    logReceived();
    string id;
    int dispatch_time = 0;
    if (!stream_->route(id) || !stream_->route(dispatch_time)) {
        dprintfx(D_ALWAYS, "Cannot receive the step report %d from %s.\n", code_, senderHost().data());
        status = 0;
        return;
    }
    string extra;
    bool vacate_and_hold = false;
    // What follows the dispatch time depends on the code: 10 and 12 carry an int, 11 a string, the
    // other codes nothing more. Reading the wrong shape would fail or misread the record.
    if (code_ == Scheduler::REPORT_COMPLETED || code_ == Scheduler::REPORT_VACATED) {
        int value = 0;
        if (!stream_->route(value)) {
            status = 0;
            return;
        }
        // The same int is a completion code for 10, so a job step that completed with 1 must not
        // be taken for one to hold.
        vacate_and_hold = code_ == Scheduler::REPORT_VACATED && value != 0;
        extra =
            (code_ == Scheduler::REPORT_COMPLETED ? string(", completion ") : string(", vacate and hold ")) +
            to_string(value);
    } else if (code_ == Scheduler::REPORT_REJECTED) {
        string machine;
        if (!stream_->route(machine)) {
            status = 0;
            return;
        }
        // An empty machine name means that the job manager itself rejected the step.
        extra = string(", rejected by ") + (machine.empty() ? string("the job manager") : machine);
    }
    dprintfx(D_ALWAYS, "Step report %d for step %s dispatched at %d from %s%s.\n", code_, id.data(),
             dispatch_time, senderHost().data(), extra.data());
    answer(1);
    // A step vacated and held (a user's hold) is not placed again: held before it is idle again.
    if (vacate_and_hold) {
        // Kind 0 counts as a user hold, since only kind 1 is a system hold.
        negotiator().scheduler().hold(senderHost(), id, 0);
    }
    negotiator().scheduler().report(senderHost(), code_, id);
}
