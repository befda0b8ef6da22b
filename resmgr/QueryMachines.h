// QueryMachines: transaction 32 "QueryMachines", kzrstatus's (and kzrctl's) machine query: with flags
// exactly 0x01 every machine that is in the configuration and has reported, with 0x40 the named hosts among
// them. The answer: the machines, each routed as an Element with the command word 0xc8000020, then the
// ending integer (UserCommand). A request that cannot be decoded gets no answer.
#pragma once

#include "kzrapi/model/MachineRouter.h"
#include "resmgr/UserCommand.h"

class QueryMachines : public UserCommand {
public:
    QueryMachines(NetRecordStream* stream, Machine* peer);
    void set_thread_control() override;
    void do_command() override;

private:
    MachineRouter router_;
};
