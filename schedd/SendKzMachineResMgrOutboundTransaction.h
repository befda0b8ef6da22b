// SendKzMachineResMgrOutboundTransaction (19): the same machine report for the resource manager (encoded
// with the resource manager as the destination kind). No answer is read; not retried.
#pragma once

#include "schedd/SendKzMachineOutboundTransaction.h"

class SendKzMachineResMgrOutboundTransaction : public SendKzMachineOutboundTransaction {
public:
    explicit SendKzMachineResMgrOutboundTransaction(KzMachine* machine);

    void do_command() override;
};
