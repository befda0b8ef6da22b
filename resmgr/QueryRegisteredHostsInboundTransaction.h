// QueryRegisteredHostsInboundTransaction: transaction 223 "QueryRegisteredHosts": the hosts that read the
// configuration from the configuration database, with the cluster's configured machines merged in. The
// body is empty; the answer: an XDR int N, then N host names as strings, end of record. With the
// configuration kept in files nothing is answered (the request is logged as an error).
#pragma once

#include "resmgr/InboundColTransAction.h"

class QueryRegisteredHostsInboundTransaction : public InboundColTransAction {
public:
    QueryRegisteredHostsInboundTransaction(NetRecordStream* stream, Machine* peer);
    void do_command() override;
    void set_thread_control() override;
};
