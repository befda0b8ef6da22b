// JobStartInboundTransaction: JobStart (3) and ScaleAcrossDispatch (110), the start order of a step from
// the central manager. Only the central manager may send it.
#pragma once

#include "schedd/InboundCmTransAction.h"

class JobStartInboundTransaction : public InboundCmTransAction {
public:
    JobStartInboundTransaction(NetRecordStream* stream, Machine* peer);
    void do_command() override;
};
