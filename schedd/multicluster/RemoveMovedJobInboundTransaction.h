// RemoveMovedJobInboundTransaction (144 "RemoveMovedJobCmd"): the outcome of a move of one of this job
// manager's jobs to another cluster. Result 0: the target cluster stored the job; the owner is mailed
// ("Your job has been moved to cluster %s." / "The job will be cancelled on cluster %s.") and every step
// here is cancelled. Any other result: the job is released from its move hold at the central manager, so
// that it runs here again. A job this job manager does not hold is only logged.
//
// Senders: a job manager of this cluster (the return path, or the outbound job manager that carried the
// job), or, over the link, the job's target cluster. Wire: the job id (string), the result (int); the
// answer int 1 (-1 when the request could not be read) in a record of its own.
#pragma once

#include "kzrapi/net/TransAction.h"

class KwDaemon;

class RemoveMovedJobInboundTransaction : public InboundTransAction {
public:
    using Component = KwDaemon;
    RemoveMovedJobInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(144, stream, peer) {}

    void do_command() override;
};
