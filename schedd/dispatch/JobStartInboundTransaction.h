// JobStartInboundTransaction: JobStart (3) and ScaleAcrossDispatch (110), the start order of a step from
// the central manager; only the central manager may send it. The order's work is the dispatch component's
// (Dispatch::jobStartCommand), which the command table entry hands the transaction.
#pragma once

#include "schedd/InboundCmTransAction.h"

class Dispatch;

class JobStartInboundTransaction : public InboundCmTransAction {
public:
    // Dispatch starts the step.
    using Component = Dispatch;
    JobStartInboundTransaction(NetRecordStream* stream, Machine* peer);
    void do_command() override;
};
