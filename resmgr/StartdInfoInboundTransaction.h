// StartdInfoInboundTransaction: transaction 20 "StartdInfo", an execution daemon's machine report (from
// Kelda_startd only). The body: one counted byte string holding the sender's machine group instance and then
// its machine, each routed as an Element; no answer. The report is applied on the sender machine's local
// queue (StartdInfoLocalTransaction, ResMgrMachine::startdInfo).
#pragma once

#include "resmgr/InboundColTransAction.h"

class StartdInfoInboundTransaction : public InboundColTransAction {
public:
    StartdInfoInboundTransaction(NetRecordStream* stream, Machine* peer);
    void do_command() override;
    void set_thread_control() override;
};
