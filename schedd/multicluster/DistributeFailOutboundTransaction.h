// DistributeFailOutboundTransaction (183): tells this cluster's central manager that a scale-across job
// could not be distributed to a member cluster. Sent on the negotiator queue over a stream socket.
//
// Wire: the id of the job's first step (string), an int flag (0: the cluster could not be reached from here,
// not configured or without inbound job managers; 1: the cluster's job manager refused the distribution or
// could not be reached), the cluster's name (string); end of record. Answer: an int acknowledgement. A
// failure leaves the status 0 so the queue runs it again, five retries in all.
#pragma once

#include "kzrapi/base/kzstring.h"
#include "kzrapi/net/TransAction.h"

class DistributeFailOutboundTransaction : public OutboundTransAction {
public:
    DistributeFailOutboundTransaction(const string& stepId, int flag, const string& cluster);

    void do_command() override;
    int reInit(int attempts) override;

    // Queues one for the first step of the job with that flag and cluster (nothing without a queue).
    static void report(const string& stepId, int flag, const string& cluster);

    int retryCount = 0;
    int retryLimit = 5;

private:
    string step_id_;
    int flag_;
    string cluster_;
};
