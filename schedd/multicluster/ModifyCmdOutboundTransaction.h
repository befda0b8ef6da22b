// ModifyCmdOutboundTransaction (35 "JobModify", to this cluster's central manager): the inbound job manager
// carries out a modification (KzModifyParms) of another cluster's user, mapped to this cluster's account,
// through its central manager. Wire:
//   R  (out) the parameters as an element (the routing in them); end of record
//   A  (in)  int acknowledgement in a record of its own: 0 passed on, any other value refused
//   E  (in)  after a refusal only, the next record: an element of ints, an element of strings and, from a
//            central manager of protocol version above 149, a second element of strings
// The command hears a ModifyReturnData: rc 0 with "The remote command has been sent to the central manager
// in cluster %s.", or rc -2 with the central manager's lists unchanged. A refusal whose lists cannot be
// read is tried again like a failed send; after four failed attempts 8394-849 (result -1).
#pragma once

#include "schedd/multicluster/RemoteParmsOutboundTransaction.h"

class ModifyCmdOutboundTransaction : public RemoteParmsOutboundTransaction {
public:
    explicit ModifyCmdOutboundTransaction(KzModifyParms* parms);

    void do_command() override;
    int reInit(int attempts) override;

    // 0 before each attempt, -2 after a refusal answered, -1 after a failed attempt.
    int result() const { return result_; }

private:
    int result_ = 0;
};
