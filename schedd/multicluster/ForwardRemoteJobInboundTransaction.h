// ForwardRemoteJobInboundTransaction (138 "ForwardRemoteJobCmd"): a job for another cluster handed on by a
// job manager of this cluster that is not an outbound job manager for its target (the sender's side and
// the wire are in RemoteJobOutboundTransaction.h). It is taken in as a job from the submit command
// (JobArrival::jobArrivedFromSubmit: a job number of this job manager's own, the cluster information as the
// sender vouched for it) and sent on to the target.
//
// Who may send it: only root's job manager daemon on a machine of this cluster's configuration, never a
// link from another cluster; anyone else is refused before anything is read (logged).
#pragma once

#include "kzrapi/net/TransAction.h"

class JobArrival;

class ForwardRemoteJobInboundTransaction : public InboundTransAction {
public:
    using Component = JobArrival;
    ForwardRemoteJobInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(138, stream, peer) {}

    int commandFilter() override;
    void set_thread_control() override;
    void do_command() override;
};
