/*
 * Takes one event from a job manager through three steps: decode it into the object its type
 * number selects, acknowledge it, then let apply change the mirror. The acknowledgement comes
 * before the ownership checks, so its 0 says that the event arrived, not that it was accepted. The
 * checks compare the sender's host with the job manager host of the mirrored job, of the job in
 * the payload, or of both. A job the mirror does not hold has no recorded owner, so it passes the
 * mirror check.
 */
#include "resmgr/RmdEventInboundTransaction.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/RmEvent.h"
#include "resmgr/JobMirror.h"
#include "resmgr/MachineTable.h"
#include "resmgr/ResMgrComponents.h"

namespace {

constexpr const char* kFn = "virtual void RmdEventInboundTransaction::do_command()";

}  // namespace

RmdEventInboundTransaction::RmdEventInboundTransaction(NetRecordStream* stream, Machine* peer)
    : InboundTransAction(203, stream, peer) {}

bool RmdEventInboundTransaction::fromSender(const string& host) const {
    return Machine::nameCompare(host.data(), stream_->sender_host().data()) == 0;
}

void RmdEventInboundTransaction::do_command() {
    dprintfx(D_SCHEDULER, "Receiving RM API event\n");
    stream_->decode();
    int type = 0;
    if (!stream_->route(type)) {
        dprintfx(D_ALWAYS, "%s: unable to receive event type\n", kFn);
        status = 0;
        return;
    }
    Context* made = Context::allocate_context(type);
    auto* as_event = dynamic_cast<RmEvent*>(made);
    // Reached both when no object was made for the type and when the object is not an RmEvent. No
    // Ref holds it yet, so it is deleted by hand; deleting null does nothing.
    if (as_event == nullptr) {
        delete made;
        dprintfx(D_ALWAYS, "%s: unable to receive event data\n", kFn);
        status = 0;
        return;
    }
    Ref<RmEvent> event(as_event, kFn);
    if (!event->routeFastPath(*stream_)) {
        dprintfx(D_ALWAYS, "%s: unable to receive event data\n", kFn);
        status = 0;
        return;
    }
    int ack = 0;
    stream_->encode();
    // An event whose acknowledgement cannot be sent is dropped unapplied, so the mirror changes
    // only after the answer has been written.
    if (!stream_->route(ack) || !stream_->endofrecord(1)) {
        dprintfx(D_SCHEDULER, "%s: unable to send the ack for the resource manager event data\n", kFn);
        status = 0;
        return;
    }
    apply(*event);
    dprintfx(D_SCHEDULER, "%s: received event %s\n", kFn, event->name());
}

bool RmdEventInboundTransaction::scheddFenced(const string& host) {
    // A host without a machine record counts as not fenced, so a job recorded under such a host
    // cannot be moved by an id change. The reference is declared before the lock, so the lock is
    // released while the record is still held.
    Ref<ResMgrMachine> m = MachineTable::find(host, false);
    if (!m) {
        return false;
    }
    MachineLock lock(*m, kFn, false);
    return m->fenced != 0;
}

void RmdEventInboundTransaction::apply(RmEvent& event) {
    JobMirror& mirror = *components_of(*this).mirror;
    auto foreign = [&](const char* what, const string& id) {
        dprintfx(D_ALWAYS, "%s: %s %s is not a job of the job manager on %s; the event is ignored.\n", kFn,
                 what, id.data(), stream_->sender_host().data());
    };
    // True also for an id the mirror does not hold: a deletion of an unknown job is passed on to
    // the mirror, and a new job in an all-jobs event can enter.
    auto owned_job = [&](const string& job_id) {
        Ref<Job> job = Ref<Job>::adopt(mirror.jobs().find(&job_id, kFn), "jobpath");
        return !job || fromSender(job->scheddHost());
    };
    switch (event.kind()) {
        case RM_JOB_ADD: {
            // The casts in this switch rely on kind() matching the event's class. An event without
            // a job falls through both tests and changes nothing.
            Job* job = static_cast<AddJobRmEvent&>(event).job();
            if (job != nullptr && !fromSender(job->scheddHost())) {
                foreign("Job", job->id());
            } else if (job != nullptr) {
                mirror.addJob(job);
            }
            break;
        }
        case RM_JOB_DELETE: {
            // The mirror is searched by ids without their host part, so the part is removed before
            // the ownership check and the deletion.
            string id = without_host_part(static_cast<DeleteJobRmEvent&>(event).jobId());
            if (owned_job(id)) {
                mirror.deleteJob(id);
            } else {
                foreign("Job", id);
            }
            break;
        }
        case RM_JOB_STEP_STATE_CHANGE: {
            auto& change = static_cast<JobStateChangeRmEvent&>(event);
            ChosenStep s = mirror.findStep(without_host_part(change.stepId));
            if (s.job && !fromSender(s.job->scheddHost())) {
                foreign("Step", change.stepId);
            } else {
                mirror.changeStepState(change);
            }
            break;
        }
        case RM_ALL_JOBS: {
            auto& all = static_cast<AllJobsRmEvent&>(event);
            UiLink<Job>* cursor = nullptr;
            for (Job* job = all.nextJob(cursor); job != nullptr; job = all.nextJob(cursor)) {
                // Two checks, because the payload names its own job manager: a sender on nodeA may
                // list a job as nodeA's while the mirror holds that id under nodeB, and owned_job
                // then rejects it. A rejected job is logged and the loop goes on with the next.
                if (fromSender(job->scheddHost()) && owned_job(job->id())) {
                    mirror.updateJob(job);
                } else {
                    foreign("Job", job->id());
                }
            }
            break;
        }
        case RM_UPDATE_STEP: {
            Step* step = static_cast<UpdateStepRmEvent&>(event).step();
            if (step == nullptr) {
                break;
            }
            ChosenStep s = mirror.findStep(step->id());
            // Ownership is judged by the mirrored job the step belongs to, not by anything the
            // step itself carries.
            if (s.job && !fromSender(s.job->scheddHost())) {
                foreign("Step", step->id());
            } else {
                mirror.updateStep(step);
            }
            break;
        }
        case RM_JOB_ID_CHANGE: {
            // A job changes hands only when its job manager is fenced (its spool was moved), and only to
            // the job manager that sends the event.
            auto& change = static_cast<JobIdChangedRmEvent&>(event);
            string id = without_host_part(change.oldJobId);
            Ref<Job> job = Ref<Job>::adopt(mirror.jobs().find(&id, kFn), "jobpath");
            const string owner = job ? job->scheddHost() : string();
            // Example: the mirror has the job under nodeA and nodeB sends a change naming nodeB.
            // With nodeA fenced the job moves; otherwise it stays. Had nodeB named nodeC, this
            // first test would refuse it. A job not in the mirror skips the fence test and goes
            // straight to changeJobMgr.
            if (!fromSender(change.newJobManager)) {
                foreign("Job", id);
            } else if (job && !scheddFenced(owner)) {
                dprintfx(
                    D_ALWAYS,
                    "%s: Job %s stays with the job manager on %s, which is not fenced; the change to %s is "
                    "ignored.\n",
                    kFn, id.data(), owner.data(), change.newJobManager.data());
            } else {
                mirror.changeJobMgr(id, change.newJobManager);
            }
            break;
        }
        default:
            break;
    }
}
