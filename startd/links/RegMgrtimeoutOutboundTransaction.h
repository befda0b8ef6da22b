// RegMgrtimeoutOutboundTransaction (197): tells the local master that the region manager has not answered
// for longer than the daemon waits. The body is the region manager's name; nothing is answered.
#pragma once

#include "kzrapi/net/NameNoticeOutboundTransaction.h"

class RegMgrtimeoutOutboundTransaction : public NameNoticeOutboundTransaction {
public:
    explicit RegMgrtimeoutOutboundTransaction(const string& regmgr)
        : NameNoticeOutboundTransaction(197, regmgr, KIND_MASTER) {}
};
