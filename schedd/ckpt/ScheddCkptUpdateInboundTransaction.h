// ScheddCkptUpdateInboundTransaction (93 "CkptUpdate"): the progress of a checkpoint of a step of this job
// manager (ScheddCkptUpdateData), from the execution daemon of the step's primary node (root, kind 4, on
// the step's first machine) only: an update holds, removes or vacates the step. Wire: one CkptUpdateData
// Element; a request (event 0) is answered with one XDR int (1 the step may be checkpointed, 0 not) and
// the end of the record, other events are not answered. An update from any other sender is logged and
// dropped, the step unchanged.
#pragma once

#include "kzrapi/net/CkptTransactions.h"

class StepLifecycle;

class ScheddCkptUpdateInboundTransaction : public CkptUpdateInboundTransaction {
public:
    using Component = StepLifecycle;
    ScheddCkptUpdateInboundTransaction(NetRecordStream* stream, Machine* peer)
        : CkptUpdateInboundTransaction(stream, peer) {}
    void do_command() override;
};
