// RemoveMovedJobOutboundTransaction (144 "RemoveMovedJobCmd"): tells the job manager that owns a moved job
// what became of the move (0: the target cluster stored the job; else the move failed). Sent to the job's
// own job manager on its plain port; retried 5 times after the first failure, then given up (logged).
//
// Wire: the job id (string), the result (int), end of record; the answer an int (1 taken) in a record of
// its own. The receiver is RemoveMovedJobInboundTransaction.h.
#pragma once

#include "kzrapi/base/kzstring.h"
#include "kzrapi/net/TransAction.h"

class RemoveMovedJobOutboundTransaction : public OutboundTransAction {
public:
    RemoveMovedJobOutboundTransaction(const string& job_id, int result);

    void do_command() override;
    int reInit(int attempts) override;

    // Queues the order to the job manager on host; false (logged) when it cannot be queued.
    static bool send(const string& host, const string& job_id, int result);

    int retryCount = 0;
    int retryLimit = 5;

private:
    string jobId_;
    int result_;
    string host_;
};
