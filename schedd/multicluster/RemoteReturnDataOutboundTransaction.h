// RemoteReturnDataOutboundTransaction (136 "RemoteReturnCmd"): return data on its way to the command that
// waits for it: over the link to the job manager of the command's cluster, or from that job manager to the
// command's listener ("API" queue at the listening port). Wire after the route word:
//   R (out) the return data as an element; end of record
//   A (in)  int acknowledgement in a record of its own (1 received)
// An attempt that fails is tried again, three attempts in all, then the return data is dropped (logged).
#pragma once

#include "kzrapi/base/Ref.h"
#include "kzrapi/net/TransAction.h"

class ReturnData;

class RemoteReturnDataOutboundTransaction : public OutboundTransAction {
public:
    // Takes a reference on the return data; destination is the receiver's kind (KIND_SCHEDD, KIND_API).
    RemoteReturnDataOutboundTransaction(ReturnData* data, int destination);
    ~RemoteReturnDataOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempts) override;

    int retryCount = 0;
    int retryLimit = 2;

private:
    ReturnData* data_;
};
