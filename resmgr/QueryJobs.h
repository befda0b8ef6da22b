// QueryJobs: transaction 31 "QueryJobs" (and 147, the job managers' form), kzrq's job query: a QueryParms
// selects steps of the job and step mirror (every job with flag 0x01; else the named jobs and steps, or the
// steps whose job's host, owner, class or fourth name match); the answer is each chosen step's job with only
// the chosen steps, routed with the command word 0xc100001f (0xc1000093 for 147), then the ending integer
// (UserCommand). A request that cannot be decoded gets no answer.
#pragma once

#include <memory>

#include "resmgr/UserCommand.h"

class QueryJobs : public UserCommand {
public:
    QueryJobs(NetRecordStream* stream, Machine* peer);
    ~QueryJobs() override;

    void set_thread_control() override;
    int check_step(Step* step) override;
    int validateFailure() override;
    void do_command() override;

private:
    // The steps the filters of the flags select (no ids given).
    std::vector<ChosenStep> filtered(JobMirror& mirror);
    int routeAll(JobMirror& mirror);
    // The steps of every job whose steps the requester may all see (what routeAll sends), in step order.
    std::vector<ChosenStep> wholeJobs(JobMirror& mirror);

    std::unique_ptr<QueryParms> parms_;
};
