// RegMgrnotifyRESDOutboundTransaction (189 to the resource manager): the region record (KzRegion: the
// region's name, this host as its active region manager, the heartbeat interval and retries, the region
// manager list) as one Element, then the end of the record; nothing is read back. The transaction holds
// the record from its construction on. Runs without the global control lock.
#pragma once

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/KzRegion.h"
#include "kzrapi/net/TransAction.h"

class RegMgrnotifyRESDOutboundTransaction : public OutboundTransAction {
public:
    RegMgrnotifyRESDOutboundTransaction(KzRegion* region, const string& machine);

    void set_thread_control() override;
    void do_command() override;

private:
    Ref<KzRegion> region_;
    string machine_;
};
