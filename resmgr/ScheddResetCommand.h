// ScheddResetCommand: transaction 22 "ScheddReset", a job manager's start-up (or spool move) request for its
// job key range (from Kelda_schedd only). The body is empty; the answer is the start of the range of the
// job manager's host as an int, then the end of record, nothing when it is refused or fails. Then the job
// manager is marked up: it gets every registration (210) and a JobMgrUp event is raised.
#pragma once

#include "kzrapi/net/TransAction.h"

struct ResMgrComponents;
class ScheddResetCommand : public InboundTransAction {
public:
    using Component = ResMgrComponents;
    ScheddResetCommand(NetRecordStream* stream, Machine* peer);
    void do_command() override;
};
