// SendJobMapInboundTransaction (108 "SendJobMapCmd"): this cluster's central manager delivers, for one
// member cluster of a scale-across job, the opaque job map and credential map of the job's first step. The
// step cluster's attribute keeps them (a job map replaces the one before; a credential map only when one
// came) and the step is rewritten in the job queue.
//
// Wire: the cluster name (string), the job id (string), int job-map flag and, when non-zero, the job map
// (XDR variable-length opaque), int credential-map flag and, when non-zero, the credential map. Answer: int
// 1 stored, 0 not (no such job, or its first step has no step cluster of that name). An unreadable request
// is not answered. Only the central manager may send it.
#pragma once

#include "kzrapi/net/TransAction.h"

class KwDaemon;

class SendJobMapInboundTransaction : public InboundTransAction {
public:
    using Component = KwDaemon;
    SendJobMapInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(108, stream, peer) {}

    void do_command() override;
};
