// RegMgrNotifyCommand (189, "RegMgrNotifyStartd"): the local master's notice of a new region manager
// (Startd::regmgrChange).
#pragma once

#include "startd/links/ManagerNoticeCommand.h"

class RegMgrNotifyCommand : public ManagerNoticeCommand {
public:
    RegMgrNotifyCommand(NetRecordStream* stream, Machine* peer);

protected:
    void change(Startd& daemon, const string& name) override;
    bool forcesReport() const override { return false; }
};
