// ApiNotices: the notices to the API process of an API job (the job's API flag is 1), which waits on the
// job's submitting host at the job's API port and learns of its steps only from here.
//
// tellAPI queues a ZolEventOutboundTransaction (the step's current state) on the submitting host's "API"
// queue at the job's API port; tellISS does the same with an APINotifyOutboundTransaction, the notice that
// starts the removal of a step through its API process. A submitting host that is no known machine gets
// nothing (one log line). Callers decide that the job is an API job and hold the step's write lock; the
// notice itself is sent later on the queue's thread. tellCkptAPI answers a waiting checkpoint requester
// (defined in schedd/ckpt, with the order records it sends).
#pragma once

class ScheddStep;
class StepLifecycle;

class ApiNotices {
public:
    explicit ApiNotices(StepLifecycle& lifecycle) : lifecycle_(lifecycle) {}
    ApiNotices(const ApiNotices&) = delete;
    ApiNotices& operator=(const ApiNotices&) = delete;

    void tellAPI(ScheddStep* step);
    void tellISS(ScheddStep* step);

    // A checkpoint requester still waiting on a step that left its machines (rejected or vacated) is told
    // that the step ended first: a failed start (93, event 4) with "<program>: Step <id> terminated before
    // checkpoint status could be determined." to its host's "API" port; the step's requester port becomes
    // -1 (the checkpoint flag stays, so that a late end still records the checkpoint). Nothing for a step
    // whose requester port is -1.
    void tellCkptAPI(ScheddStep* step);
    // True for a step of a job submitted through the API.
    static bool apiJob(ScheddStep* step);

private:
    StepLifecycle& lifecycle_;
};
