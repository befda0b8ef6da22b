// RemoteMailInboundTransaction (139 "RemoteMailCmd"): a mail from another cluster for a user of this one,
// delivered here to the user at the submit host whatever cluster it names. Only over the link or from a job
// manager of this cluster. Wire: five strings (cluster, user, submit host, subject, message); the answer
// int 1 in a record of its own. A string that cannot be read is logged and left empty.
#pragma once

#include "kzrapi/net/TransAction.h"

class KwDaemon;

class RemoteMailInboundTransaction : public InboundTransAction {
public:
    using Component = KwDaemon;
    RemoteMailInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(139, stream, peer) {}

    int commandFilter() override;
    void do_command() override;
};

// The senders of the mail transactions: a link from another cluster, or a job manager of this cluster.
// 0 accepted; 1 refused (logged under the transaction's name).
int mail_sender_filter(NetRecordStream* stream, const char* transaction);
