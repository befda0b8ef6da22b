// GetActiveScheddsInboundTransaction: transaction 14 "GetActiveScheddsCmd", the master's request (from
// Kelda_master only) for the job managers that take jobs of other hosts: one string Element per current
// machine whose configuration makes it a public job manager (SCHEDD_HOST) and whose job manager is
// available (state 0), in name order, then the ending integer (UserCommand).
#pragma once

#include "resmgr/UserCommand.h"

class GetActiveScheddsInboundTransaction : public UserCommand {
public:
    GetActiveScheddsInboundTransaction(NetRecordStream* stream, Machine* peer);
    void do_command() override;
};
