// QueryInboundTransaction: transaction 31 "Query", kzrq's query of this job manager's jobs (LocalQueries):
// a QueryParms with its flags (0x1 all, 0x2 by job ids, 0x4 by step ids, 0x8 by owners) and lists. The
// requester is the user the connection proved (a uid and name the request carries are its own claim); a
// sender without an account here gets only the ending integer. A request refused by the framework gets the
// int 1.
#pragma once

#include <memory>

#include "kzrapi/net/TransAction.h"

class QueryParms;

class LocalQueries;

class QueryInboundTransaction : public InboundTransAction {
public:
    // The local queries answer it.
    using Component = LocalQueries;
    QueryInboundTransaction(NetRecordStream* stream, Machine* peer);
    ~QueryInboundTransaction() override;

    int validateFailure() override;
    void do_command() override;

private:
    std::unique_ptr<QueryParms> parms_;
};
