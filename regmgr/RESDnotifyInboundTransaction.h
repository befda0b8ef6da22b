// RESDnotifyInboundTransaction (193, "RESDnotify"): the local master's notice that another machine is now
// the resource manager. The body is its host name; nothing is answered. The manager queue is switched to it
// (under the configuration lock held for writing), the region record and the keep-alive (189, 208) go to
// it, and every monitored interface goes back to HB_UNKNOWN. Only the master of this host may send it
// (RegMgrCommands.cpp); the transaction runs holding the global control lock.
#pragma once

#include "kzrapi/base/kzstring.h"
#include "kzrapi/net/TransAction.h"

struct RegMgrComponents;
class RESDnotifyInboundTransaction : public InboundTransAction {
public:
    using Component = RegMgrComponents;
    RESDnotifyInboundTransaction(NetRecordStream* stream, Machine* peer);

    void do_command() override;

    const string& name() const { return name_; }

private:
    string name_;
};
