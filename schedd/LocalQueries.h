// LocalQueries: the job manager's answers to the job query (Query 31): all its jobs, the jobs of given
// owners, the jobs with given job ids, or the given steps of their jobs. Each selected job is routed as an
// Element with the command word 0x2100001f under its read lock; the answer ends with the ending integer
// (the integer Element 9 and the end of record).
//
// The job tree is locked (shared) only while the jobs are collected, with references; each job is encoded
// under its own read lock, so a long answer does not hold the tree lock. With a requester limited to his own
// jobs (PRIVATE_JOB_QUERIES, for users who are not administrators) only jobs whose owner is the requester
// are collected.
#pragma once

#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/kzstring.h"
#include "kzrapi/lib/Vector.h"

class JobStore;
class KzStream;
class QueryParms;
class ScheddJob;

// What one query asks for, and for whom.
struct LocalQuery {
    QueryParms* parms = nullptr;
    // The requester the connection proved, and whether he sees only his own jobs.
    string user;
    int uid = -1;
    bool own_jobs_only = false;
    // The step ids whose steps alone are written of their jobs (query by step ids).
    Vector<string> step_filter{0, 5};
    // True once the job ids were answered: from then on only the filtered steps are written.
    bool filter_steps = false;
};

class LocalQueries {
public:
    static constexpr unsigned int kRouteWord = 0x2100001f;

    explicit LocalQueries(JobStore& store) : store_(store) {}

    void queryAllCmd(KzStream& stream, LocalQuery& q);
    void queryCmd(KzStream& stream, LocalQuery& q);
    void queryIdCmd(KzStream& stream, LocalQuery& q);

private:
    // The jobs for which keep answers true, in key order, each with a reference.
    std::vector<ScheddJob*> collect(const char* label, LocalQuery& q, bool (*keep)(ScheddJob*, LocalQuery&));
    // Writes each job (releasing its reference) as the query's step filter says, then the ending integer.
    void send(KzStream& stream, std::vector<ScheddJob*>& jobs, LocalQuery& q, const char* label);

    JobStore& store_;
};
