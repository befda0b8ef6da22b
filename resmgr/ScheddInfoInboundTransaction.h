// ScheddInfoInboundTransaction: transaction 19 "ScheddInfo", a job manager's machine report (from
// Kelda_schedd only). The body: one counted byte string holding its machine routed as an Element; no
// answer. The report is applied on the sender machine's local queue (ScheddInfoLocalTransaction,
// ResMgrMachine::scheddInfo).
#pragma once

#include "resmgr/InboundColTransAction.h"

class ScheddInfoInboundTransaction : public InboundColTransAction {
public:
    ScheddInfoInboundTransaction(NetRecordStream* stream, Machine* peer);
    void do_command() override;
    void set_thread_control() override;
};
