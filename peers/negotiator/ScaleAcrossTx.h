// The stand-in's scale-across transactions as the main cluster's central manager.
//
// DistributeFail (183): the job manager reports that a job could not be distributed to a member cluster:
// the id of the job's first step (string), an int flag (0 the cluster is not reachable from the job manager,
// 1 its job manager refused the distribution or could not be reached), the cluster's name (string).
// Answered int 1; logged as "Distribution of step <id> to cluster <name> failed (flag <n>), reported by
// <host>."
#pragma once

#include "peers/negotiator/NegotiatorTx.h"

class Negotiator;

class DistributeFailInboundTransaction : public CollectorInboundTransaction {
public:
    DistributeFailInboundTransaction(NetRecordStream* s, Machine* m)
        : CollectorInboundTransaction(183, s, m) {}
    void do_command() override;
};

void register_scale_across_commands(Negotiator& negotiator);
