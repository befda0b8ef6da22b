// QueryRegions: transaction 207 "QueryRegions", kzrstatus's region query (-d, -l). With flag 0x01 the
// answer is a KzRegion Element for each region of the configuration, in name order, with its active region
// manager ("None" once the monitor found it silent), heartbeat interval and retries as the region managers'
// notices set them, then the ending integer (UserCommand); without it, the ending integer alone. A
// request that cannot be decoded gets no answer.
#pragma once

#include "resmgr/UserCommand.h"

class QueryRegions : public UserCommand {
public:
    QueryRegions(NetRecordStream* stream, Machine* peer);
    void set_thread_control() override;
    void do_command() override;
};
