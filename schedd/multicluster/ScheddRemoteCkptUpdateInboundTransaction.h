// ScheddRemoteCkptUpdateInboundTransaction (146 "RemoteCkptUpdate"): the outcome of a checkpoint that a
// command of another cluster ordered, from the job manager of the step to the inbound job manager that
// handed the order on (RemoteCkptUpdateOutboundTransaction in kzrapi/net/CkptTransactions.h has the wire).
// Acknowledged with 1; then returned to the command as CkptReturnData (sendCkptUpdateData) through the
// relaying job manager of the command's cluster, which hands it to the command's listener.
//
// Who may send it: a job manager of this cluster (a root daemon of the job manager's kind), or a link from
// another cluster for a command of that cluster; an execution daemon, a user or anyone else is refused
// (logged, nothing sent on).
#pragma once

#include "kzrapi/net/CkptTransactions.h"

class ScheddCkptUpdateData;
class StepLifecycle;

class ScheddRemoteCkptUpdateInboundTransaction : public CkptUpdateInboundTransaction {
public:
    using Component = StepLifecycle;
    ScheddRemoteCkptUpdateInboundTransaction(NetRecordStream* stream, Machine* peer)
        : CkptUpdateInboundTransaction(stream, peer, RemoteCkptUpdateOutboundTransaction::kCode) {}

    void do_command() override;
    // Returns the update to the waiting command of the other cluster.
    void sendCkptUpdateData(ScheddCkptUpdateData* update);
};
