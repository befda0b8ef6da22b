// QueryRegions: transaction 207 "QueryRegions", kzrstatus's region query (-d, -l). The answer: a KzRegion
// Element for each region whose active region manager this resource manager holds, then the ending
// integer (UserCommand). The resource manager learns active region managers only from the region
// managers' notices, which it does not take yet: the answer holds no region. A request that cannot be
// decoded gets no answer.
#pragma once

#include "resmgr/UserCommand.h"

class QueryRegions : public UserCommand {
public:
    QueryRegions(NetRecordStream* stream, Machine* peer);
    void set_thread_control() override;
    void do_command() override;
};
