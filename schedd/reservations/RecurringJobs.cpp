/*
 * Decides whether a job bound to a reservation is finished or has to run again, and puts it back
 * to idle in the second case. reservation_end_flag looks the reservation up in the queue file and
 * returns 1 to end the job or 0 to keep it for a later occurrence. restore_recurring_job then
 * resets and requeues the steps, resets the job, and queues a transaction that tells the
 * negotiator about it.
 */
#include "schedd/reservations/RecurringJobs.h"

#include <ctime>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/file/ReservationQueue.h"
#include "kzrapi/model/Reservation.h"
#include "schedd/JobStore.h"
#include "schedd/KwJob.h"
#include "schedd/KwStep.h"
#include "schedd/ManagerLinks.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"

int reservation_end_flag(KwJob* job, ReservationQueue* queue) {
    JobStep::cursor_t cursor = nullptr;
    Step* first = job != nullptr ? job->getFirstStep(cursor) : nullptr;
    if (first == nullptr || !first->boundToReservation()) {
        return 1;
    }
    std::vector<Context*> all = queue != nullptr ? queue->scan_all() : std::vector<Context*>();
    // Ending the job is the default; only a recurring reservation with an occurrence still to come
    // changes it to 0.
    int end = 1;
    if (all.empty()) {
        dprintfx(
            D_ALWAYS,
            "in function stepsHaveTerminated, reservation which step is bound to is not found. Terminate "
            "the job.\n");
    } else {
        int occurrence = -1;
        const string wanted = cut_occurrence_id(first->reservationId(), occurrence);
        Reservation* match = nullptr;
        for (Context* c : all) {
            auto* r = dynamic_cast<Reservation*>(c);
            // Both ids are compared with their occurrence part cut off, so a step bound to one
            // occurrence matches the reservation as a whole. The occurrence number itself is not
            // used.
            if (r != nullptr && strcmpx(cut_occurrence_id(r->id, occurrence).data(), wanted.data()) == 0) {
                match = r;
                break;
            }
        }
        if (match == nullptr) {
            dprintfx(D_ALWAYS,
                     "in function stepsHaveTerminated, reservation which step is bound to is not found. "
                     "Terminate the job.\n");
        } else {
            dprintfx(D_ALWAYS,
                     "in stepsHaveTerminated, reservation->reservation_id = %s, step->reservation_id = %s.\n",
                     match->id.data(), first->reservationId().data());
            if (match->recurring != 1) {
                dprintfx(
                    D_ALWAYS,
                    "in function stepsHaveTerminated, reservation is a one-time reservation. remove the job "
                    "step.\n");
            } else {
                const long long next = match->schedule.nextOccurrence(std::time(nullptr));
                // An end of -1 means no end. Otherwise an occurrence exactly at the end still
                // counts: with end 1000, next 1000 gives 0 and next 1001 leaves 1.
                if (match->schedule.end == -1 || next <= match->schedule.end) {
                    end = 0;
                }
            }
        }
    }
    // match points into this list, so it must not be used after the scanned objects are discarded.
    for (Context* c : all) {
        kz_discard_received(c);
    }
    return end;
}

void restore_recurring_job(ScheddJob* job, JobStore& store, ManagerLinks& links) {
    static const char* fn = "virtual void KwDaemon::stepsHaveTerminated(ScheddJob*)";
    KwJob* kw = job->job();
    std::vector<string> ids;
    JobStep::cursor_t cursor = nullptr;
    // The ids are collected first, so the walk over the job's steps is over before any step is
    // reset and requeued.
    for (Step* s = kw->getFirstStep(cursor); s != nullptr; s = kw->getNextStep(cursor)) {
        ids.push_back(s->id());
    }
    for (const string& id : ids) {
        Ref<ScheddStep> ss = Ref<ScheddStep>::adopt(store.findStep(id, fn), fn);
        if (!ss || ss->step() == nullptr) {
            continue;
        }
        ss->Lock(fn, __LINE__);
        KwStep* step = ss->step();
        // These resets come before the write below so that the queue record holds the idle step,
        // and all of it happens under the step's lock.
        step->historyRecorded(0);
        step->vacateAfterCkpt = false;
        step->holdAfterCkpt = false;
        step->restoreStepToIdle(true);
        store.requeueStep(ss.get(), Step::STATE_IDLE);
        // A failed write is only logged; the step stays idle in memory and the remaining steps are
        // still handled.
        if (store.writeStepToJobQueue(step, fn) < 0) {
            dprintfx(D_ALWAYS, "%s: Step %s could not be written to the job queue.\n", fn, id.data());
        }
        ss->UnLock(fn, __LINE__);
    }
    job->restoreJobToIdle();
    dprintfx(D_ALWAYS, "%s: Job %s is idle again for the next occurrence of its reservation.\n", fn,
             kw->id().data());
    auto* t = new RecurringJobArrivedOutboundTransaction(job, &links);
    t->retryLimit = 5;
    // Holds a reference of this function's own while the transaction is being queued.
    Ref<OutboundTransAction> queued(t, fn);
    links.queueJobUpdateToNegotiator(t);
}
