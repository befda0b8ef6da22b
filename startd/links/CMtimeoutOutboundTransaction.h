// CMtimeoutOutboundTransaction (66): tells the local master that the central manager has not answered for
// longer than the daemon waits. The body is the central manager's name; nothing is answered.
#pragma once

#include "kzrapi/net/NameNoticeOutboundTransaction.h"

class CMtimeoutOutboundTransaction : public NameNoticeOutboundTransaction {
public:
    explicit CMtimeoutOutboundTransaction(const string& cm)
        : NameNoticeOutboundTransaction(66, cm, KIND_MASTER) {}
};
