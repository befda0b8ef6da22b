// QueryJobInboundTransaction (31, "queryJobs"): which of the steps running on this node match a list of
// step ids (flag 4) or process ids (flag 1024). The request is a QueryParms; the answer, in one record,
// is the job of every step found, in the order found (each routed with the command word 0x4100001f), then
// an integer element 9 as the end marker. Parameters that cannot be read are answered with the end marker
// alone. Served also while the daemon shuts down (the framework's filter accepts every sender). A job is
// sent whole (its arguments and environment too), so a step is answered only to its job's owner (the
// connection's authenticated uid), an administrator or a daemon of the cluster; to anyone else it is
// answered as not found and the refusal logged, with PRIVATE_JOB_QUERIES on or off.
#pragma once

#include "kzrapi/net/TransAction.h"

class PeerIdentity;
class QueryParms;
class Step;
class StarterTable;

class QueryJobInboundTransaction : public InboundTransAction {
public:
    using Component = StarterTable;
    QueryJobInboundTransaction(NetRecordStream* stream, Machine* peer);
    ~QueryJobInboundTransaction() override;

    void do_command() override;

private:
    // Sends the end marker and ends the record; logs a failure (with prefix before its text).
    void sendEnd(const char* prefix);
    // Whether who may be shown the step's job (everyone: who sees every job).
    static bool maySee(const PeerIdentity& who, bool everyone, const Step& step);

    QueryParms* parms_ = nullptr;
};
