// The three notices of new managers (ManagerNoticeCommand.h). The new manager gets the node's adapter
// report at once.
#include "startd/links/CMnotifyCommand.h"
#include "startd/links/RESDnotifyCommand.h"
#include "startd/links/RegMgrNotifyCommand.h"
#include "startd/Startd.h"

// The base passes these texts to dprintfx as formats: the first gets no argument, so it must hold
// no conversion, and the other two get the name, so each needs exactly one %s.
CMnotifyCommand::CMnotifyCommand(NetRecordStream* stream, Machine* peer)
    : ManagerNoticeCommand(67, stream, peer,
                           {"CM_NOTIFY: Can't receive CM name from master.\n", "@@@ CMnotifyStartd cm %s\n",
                            "CM_NOTIFY: Received new central manager %s.\n"}) {}

void CMnotifyCommand::change(Startd& daemon, const string& name) {
    // The switch comes first, so that the adapter report goes on a queue that already follows the
    // new manager; in the other order it would be queued for the old one.
    daemon.cmChange(name);
    daemon.links().sendAdapters(StartdMachine::local(), KIND_CENTRAL_MANAGER);
}

RESDnotifyCommand::RESDnotifyCommand(NetRecordStream* stream, Machine* peer)
    : ManagerNoticeCommand(
          193, stream, peer,
          {"RESD_NOTIFY: Can't receive RESD name from master.\n", "@@@ RESDnotifyStartd resmgr %s\n",
           "RESD_NOTIFY: Received new resource manager %s.\n"}) {}

void RESDnotifyCommand::change(Startd& daemon, const string& name) {
    // The resource manager's queue likewise has to follow the new name before the report is put on
    // it.
    daemon.resdChange(name);
    daemon.links().sendAdapters(StartdMachine::local(), KIND_RESOURCE_MANAGER);
}

RegMgrNotifyCommand::RegMgrNotifyCommand(NetRecordStream* stream, Machine* peer)
    : ManagerNoticeCommand(189, stream, peer,
                           {"REGION_MGR_NOTIFY: Can't receive region manager name from master.\n",
                            "@@@ REGION_MGR Notification from %s\n",
                            "REGION_MGR_NOTIFY: Received new region manager %s.\n"}) {}

void RegMgrNotifyCommand::change(Startd& daemon, const string& name) {
    daemon.regmgrChange(name);
    // The only report this notice itself sends, since forcesReport() answers false for it.
    daemon.links().sendAdapters(StartdMachine::local(), KIND_REGION_MANAGER);
}
