// Routing a job with part of its steps: the answer to a query that names some steps of a job carries the
// job with only those. The job is written as an Element (its tagged form); with every step kept it is the
// job itself, otherwise a view that copies the job's own fields and credentials and holds the kept steps
// (the job's own objects, shared for the length of the call: they stay the job's).
#pragma once

#include <functional>

class Job;
class KzStream;
class Step;

// 1 when the job and its kept steps were written, else 0. keep decides for each step of the job in order.
// positional: the job's positional form (Job::routeFastPath) instead of the tagged Element.
int route_job_steps(KzStream& stream, Job& job, const std::function<bool(Step*)>& keep,
                    bool positional = false);
