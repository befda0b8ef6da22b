// WlmStatCommand (97, "QueryWlmStatCmd"): the job query command asks for the workload figures of one step
// running here (kzrq -w). The request is a QueryParms with the flag 4 and the step id first in its step
// list. The answer is one int: 1 when the flag 4 is missing; 3 when the query was accepted, followed by an
// int 1 and the step's WlmStat figures, or an int 0 when there are none (the cluster enforces no consumable
// resources, the step does not run here, or the sender may not see it). Then the end of the record and, after
// that, the end of a second, empty record. Parameters that cannot be read are not answered. A step's
// figures go to its owner, an administrator (root, KELDA_ADMIN) and, unless PRIVATE_JOB_QUERIES is on, any
// authenticated user; a refusal is logged with who asked.
#pragma once

#include "startd/InboundStartd.h"

class StarterTable;

class WlmStatCommand : public InboundStartd {
public:
    using Component = StarterTable;
    WlmStatCommand(NetRecordStream* stream, Machine* peer) : InboundStartd(97, stream, peer) {}

    void do_command() override;
};
