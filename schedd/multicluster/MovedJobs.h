// What a job that leaves this cluster for good (moved, or a duplicate of a job the target has) needs from
// the job manager: the hold of its steps at the central manager (a job hold, kind 3 releases a move's),
// the owner's mail, and the cancellation of every step.
#pragma once

#include "kzrapi/base/kzstring.h"

class JobStore;
class KwDaemon;
class StepReports;
class ScheddJob;

// The hold of a job's steps at the central manager (transaction 40 with the job id). A job of another
// scheduler is not held; a job this job manager does not hold any more still is.
void hold_job(JobStore& store, StepReports& reports, const string& job_id, int kind);

// Mails the job's owner the body: to the first step's notification address when it has one, else to the
// submitting user of the job's cluster information at the job's submitting host, through the submitting
// cluster (sendRemoteMail).
void mail_moved_job_owner(KwDaemon& daemon, ScheddJob* job, const string& body);

// Cancels every step of the job for the canceller "kelda": each step's messages get the canceller (an API
// job's steps "The job step was cancelled by kelda at: <time>"); with quiet the central manager hears
// nothing of the steps' ends.
void cancel_job_steps(KwDaemon& daemon, ScheddJob* job, bool quiet);
