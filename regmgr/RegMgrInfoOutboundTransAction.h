// RegMgrInfoOutboundTransAction (208 to the resource manager): the region manager's keep-alive. The body
// is empty (the record is ended at once); nothing is read back. Runs without the global control lock.
#pragma once

#include "kzrapi/net/TransAction.h"

class RegMgrInfoOutboundTransAction : public OutboundTransAction {
public:
    RegMgrInfoOutboundTransAction();

    void set_thread_control() override;
    void do_command() override;
};
