// RemoveDuplicateRemoteJobInboundTransaction (148 "RemoveDuplicateRemoteJobCmd"): the copy of one of this
// job manager's jobs reached a cluster that already has a job of that name; this copy is cancelled. The
// owner is mailed ("This job has been submitted to cluster %s, but there is already a job with the same
// name on that cluster." / "The job will be cancelled on cluster %s.") and every step is cancelled without
// a report of its end to the central manager. A job this job manager does not hold is only logged.
//
// Senders: the central manager, or a job manager of this cluster. Wire: the job id (string); the answer
// int 1 (-1 when the id could not be read) in a record of its own.
#pragma once

#include "kzrapi/net/TransAction.h"

class KwDaemon;

class RemoveDuplicateRemoteJobInboundTransaction : public InboundTransAction {
public:
    using Component = KwDaemon;
    RemoveDuplicateRemoteJobInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(148, stream, peer) {}

    int commandFilter() override;
    void do_command() override;
};
