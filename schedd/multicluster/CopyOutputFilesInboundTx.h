// CopyOutputFilesInboundTx (58 "CopyOutputFilesCmd"): another cluster's job manager returns the cluster
// output files of a job submitted here (CopyOutputFilesOutboundTx.h has the wire). Taken only over the link
// (or, without TLS links, from a configured job manager of another cluster), and only for a job of this
// cluster: the files are written by a kzuserproxy child as this cluster's account of the job's submitting
// user, never root; anything else is answered 2. The received job only carries the names and the owner: it
// is never queued here. A failure is mailed to the owner here.
#pragma once

#include "kzrapi/net/TransAction.h"

class KwDaemon;

class CopyOutputFilesInboundTx : public InboundTransAction {
public:
    using Component = KwDaemon;
    CopyOutputFilesInboundTx(NetRecordStream* stream, Machine* peer) : InboundTransAction(58, stream, peer) {}

    int commandFilter() override;
    void do_command() override;
};
