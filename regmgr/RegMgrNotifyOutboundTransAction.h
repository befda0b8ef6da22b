// RegMgrNotifyOutboundTransAction (189 to the local master): the region manager is up. The body is empty
// (the record is ended at once); nothing is read back. Runs without the global control lock.
#pragma once

#include "kzrapi/net/TransAction.h"

class RegMgrNotifyOutboundTransAction : public OutboundTransAction {
public:
    RegMgrNotifyOutboundTransAction();

    void set_thread_control() override;
    void do_command() override;
};
