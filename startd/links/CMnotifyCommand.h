// CMnotifyCommand (67, "CMnotifyStartd"): the local master's notice of a new central manager: the daemon's
// negotiator and collector queues follow it, and the next poll reports the machine to it.
#pragma once

#include "startd/links/ManagerNoticeCommand.h"

class CMnotifyCommand : public ManagerNoticeCommand {
public:
    CMnotifyCommand(NetRecordStream* stream, Machine* peer);

protected:
    void change(Startd& daemon, const string& name) override;
};
