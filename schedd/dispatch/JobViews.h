// Copies of a job cut down to what one receiver may see: the starter of one step gets its job with that
// step alone (SendJobStep, 88), the execution daemon of one machine a restarted step's job with only that
// machine's part (JobStart, 3). The copy is made through the job's own wire form, so it shares nothing
// with the job manager's records: cutting it never touches them, and the caller may encode it without
// holding their locks for longer than the copy takes.
#pragma once

#include "kzrapi/base/kzstring.h"

class Job;
class Step;

// A copy of job holding only the step step_id (one reference for the caller); null when the job cannot be
// copied or has no such step.
Job* job_with_only_step(Job& job, const string& step_id);

// Cuts a step copy down to one machine: only that machine's association stays in the machine status list,
// only the nodes with a task instance on it stay, and the master task stays only for the step's first
// machine (first_machine true).
void keep_only_machine(Step& step, const string& machine, bool first_machine);
