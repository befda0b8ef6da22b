// ScheddShutdownCommand: transaction 24 "ScheddShutdown", a job manager's notice that it shuts down (from
// Kelda_schedd only). The body is empty; no answer. Its machine's job manager is marked down (JobMgrDown
// when it was up).
#pragma once

#include "resmgr/InboundColTransAction.h"

class ScheddShutdownCommand : public InboundColTransAction {
public:
    ScheddShutdownCommand(NetRecordStream* stream, Machine* peer);
    void do_command() override;
};
