/*
 * Sends the same buffered report, encoded for the resource manager, and ends there, so the
 * fair-share settings are not touched by this exchange.
 */
#include "schedd/SendKzMachineResMgrOutboundTransaction.h"

SendKzMachineResMgrOutboundTransaction::SendKzMachineResMgrOutboundTransaction(KzMachine* machine)
    : SendKzMachineOutboundTransaction(machine, KIND_RESOURCE_MANAGER) {}

void SendKzMachineResMgrOutboundTransaction::do_command() {
    if (!sendRecord("SendKzMachine: Failed to send machine context to resouce manager.\n",
                    "SendKzMachine: Failed to send endofrecord to resource manager.\n")) {
        status = 0;
    }
}
