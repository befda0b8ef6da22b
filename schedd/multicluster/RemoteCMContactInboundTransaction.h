// RemoteCMContactInboundTransaction (322 "RemoteCMContact"): a job manager of another cluster asks which
// central manager serves this cluster (the sender's side and the wire are in
// kzrapi/net/RemoteCMContactOutboundTransaction.h). The answer: int 1, the central managers (the one in use
// first, then the others of CENTRAL_MANAGER_LIST) and the negotiator's stream port.
//
// Who may send it: a link whose certificate proved a configured remote cluster, or, where the links are
// not TLS (MULTICLUSTER_SECURITY NONE, one MUNGE key), a job manager daemon whose credential proves a host
// that the configuration names as a job manager of a remote cluster. Any other sender is refused by the
// filter (logged) and gets nothing.
#pragma once

#include "kzrapi/net/TransAction.h"

class ManagerLinks;

class RemoteCMContactInboundTransaction : public InboundTransAction {
public:
    using Component = ManagerLinks;
    RemoteCMContactInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(322, stream, peer) {}

    int commandFilter() override;
    void do_command() override;
};
