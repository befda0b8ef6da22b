// MoveSpoolJobsInboundTransaction: transaction 156 "MoveSpoolJobs", a job manager's check during a spool
// move (from Kelda_schedd only): may the job of another job manager's spool be taken over? The body: job
// id, former job-manager host, new job-manager host (strings); the answer one int and the end of record:
//   1 both hosts acceptable and the job is mirrored; 2 the job is not mirrored; 3 the new host is not in the
//   machine table; 4 the former host is in the machine table and not fenced; 5 the new host is fenced.
// It changes neither the mirror nor the machines.
#pragma once

#include "kzrapi/net/TransAction.h"

struct ResMgrComponents;
class MoveSpoolJobsInboundTransaction : public InboundTransAction {
public:
    using Component = ResMgrComponents;
    MoveSpoolJobsInboundTransaction(NetRecordStream* stream, Machine* peer);
    void do_command() override;

private:
    int check(const string& job_id, const string& former, const string& host);
};
