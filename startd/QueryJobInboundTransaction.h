// QueryJobInboundTransaction (31, "queryJobs"): which of the steps running on this node match a list of
// step ids (flag 4) or process ids (flag 1024). The request is a QueryParms; the answer, in one record,
// is the job of every step found, in the order found (each routed with the command word 0x4100001f), then
// an integer element 9 as the end marker. Parameters that cannot be read are answered with the end marker
// alone. Served also while the daemon shuts down (the framework's filter accepts every sender).
#pragma once

#include "kzrapi/net/TransAction.h"

class QueryParms;

class QueryJobInboundTransaction : public InboundTransAction {
public:
    QueryJobInboundTransaction(NetRecordStream* stream, Machine* peer);
    ~QueryJobInboundTransaction() override;

    void do_command() override;

private:
    // Sends the end marker and ends the record; logs a failure (with prefix before its text).
    void sendEnd(const char* prefix);

    QueryParms* parms_ = nullptr;
};
