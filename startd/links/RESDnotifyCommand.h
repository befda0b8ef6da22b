// RESDnotifyCommand (193, "RESDnotifyStartd"): the local master's notice of a new resource manager: the
// resource manager queue follows it, and the next poll reports the machine to it.
#pragma once

#include "startd/links/ManagerNoticeCommand.h"

class RESDnotifyCommand : public ManagerNoticeCommand {
public:
    RESDnotifyCommand(NetRecordStream* stream, Machine* peer);

protected:
    void change(Startd& daemon, const string& name) override;
};
