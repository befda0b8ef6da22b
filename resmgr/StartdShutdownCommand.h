// StartdShutdownCommand: transaction 27 "StartdShutdown", an execution daemon's notice that it shuts down
// (from Kelda_startd only). The body is empty; no answer. Its machine's execution daemon is marked down and
// a MachineDown event is raised, whether or not it was marked up.
#pragma once

#include "resmgr/InboundColTransAction.h"

class StartdShutdownCommand : public InboundColTransAction {
public:
    StartdShutdownCommand(NetRecordStream* stream, Machine* peer);
    void do_command() override;
};
