// CMtimeoutOutboundTransaction (66): tells the master of this node that the central manager no longer
// answers. The body is the central manager's name; nothing is answered; a failed attempt is queued again.
#pragma once

#include "kzrapi/base/kzstring.h"
#include "kzrapi/net/TransAction.h"

class CMtimeoutOutboundTransaction : public OutboundTransAction {
public:
    explicit CMtimeoutOutboundTransaction(const string& cm);

    void do_command() override;
    const string& centralManager() const { return cm_; }

private:
    string cm_;
};
