// ForwardMailInboundTransaction (149 "ForwardMailCmd"): a mail for a user of the cluster it names, passed
// on to the first job manager of that cluster (139 over the link, with every job manager of the cluster as
// a candidate in turn). A cluster without job managers drops the mail. Only over the link or from a job
// manager of this cluster. Wire and answer as for 139 (RemoteMailInboundTransaction.h).
#pragma once

#include "kzrapi/net/TransAction.h"

class KwDaemon;

class ForwardMailInboundTransaction : public InboundTransAction {
public:
    using Component = KwDaemon;
    ForwardMailInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(149, stream, peer) {}

    void do_command() override;
};
