// The end of a job bound to a reservation. A job whose first step is bound to a recurring reservation with
// an occurrence still to come stays: its steps go back to idle (their checkpoint marks and history mark
// cleared, the job queue file rewritten), its completed-step count goes to 0, its submission time becomes
// now, and the negotiator hears of it again (RecurringJobArrived 171, the body of JobArrived 7). Any other
// job ends.
#pragma once

#include "schedd/JobArrivedOutboundTransaction.h"

class JobStore;
class KwJob;
class ManagerLinks;
class ReservationQueue;
class ScheddJob;

class RecurringJobArrivedOutboundTransaction : public JobArrivedOutboundTransaction {
public:
    RecurringJobArrivedOutboundTransaction(ScheddJob* job, ManagerLinks* links)
        : JobArrivedOutboundTransaction(171, job, links) {}
};

// 1 when the finished job ends, 0 when it stays for the next occurrence of its recurring reservation (the
// reservations as the reservation queue file holds them; none: the job ends).
int reservation_end_flag(KwJob* job, ReservationQueue* queue);
// The job, whose steps have all ended, back to idle for the next occurrence, and announced (171). The
// caller holds the job's lock.
void restore_recurring_job(ScheddJob* job, JobStore& store, ManagerLinks& links);
