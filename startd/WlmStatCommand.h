// WlmStatCommand (97, "QueryWlmStatCmd"): the job query command asks for workload-management statistics,
// which this platform does not keep. The request is a QueryParms; the answer is one int (3 when the query
// carries the flag 4, 1 when it does not), the end of the record and, after that, the end of a second,
// empty record. Parameters that cannot be read are not answered.
#pragma once

#include "startd/InboundStartd.h"

class WlmStatCommand : public InboundStartd {
public:
    WlmStatCommand(NetRecordStream* stream, Machine* peer) : InboundStartd(97, stream, peer) {}

    void do_command() override;
};
