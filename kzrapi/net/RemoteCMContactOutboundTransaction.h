// RemoteCMContactOutboundTransaction (322 "RemoteCMContact"): asks an inbound job manager of another
// cluster which central manager serves that cluster, on that job manager's multicluster queue (the TLS
// link when this process has one, else the cluster's plain INBOUND_SCHEDD_PORT).
//
// Wire (the answering side is Kelda_schedd's RemoteCMContactInboundTransaction):
//   request: string the asking cluster's name; end of record
//   answer:  int 1, then the central managers (a vector of strings, the one in use first) and int the
//            negotiator's stream port, in one record; any other int is a refusal and ends the record.
//
// The answer's first central manager and the port go into the remote cluster's KzMCluster, which then has
// MC_CM_CONTACTED; an empty list clears it. A host that cannot be reached is tried retryLimit more times,
// then the next inbound job manager of the cluster is; after the last the central manager stays unknown
// (logged). A refusal is not tried again.
#pragma once

#include "kzrapi/base/kzstring.h"
#include "kzrapi/lib/SimpleVector.h"
#include "kzrapi/net/TransAction.h"

class RemoteCMContactOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kCode = 322;

    // cluster: the remote cluster; hosts: its inbound job managers, the first tried first.
    RemoteCMContactOutboundTransaction(const string& cluster, const SimpleVector<string>& hosts);

    void do_command() override;
    // After a failed attempt: 1 try the same host again, 2 queued on the next host, 0 given up.
    int reInit(int attempts) override;

    // Queues this transaction on the first host, from the current one on, whose queue takes it; false
    // when none does. The caller holds a reference across the call (a refusing queue releases its own).
    bool queueFromCurrent();

    int retryCount = 0;
    int retryLimit = 2;

private:
    const string& currentHost() const;

    string cluster_;
    SimpleVector<string> hosts_;
    int index_ = 0;
};
