/*
 * Carries a relayed command to an inbound job manager of the target cluster and moves along the
 * host list when attempts fail. queueOnCurrent, do_command and reInit share index_, the position
 * in hosts_, which reInit alone advances. A received acknowledgement settles the command, good or
 * bad. A failed transfer is just logged by do_command, and the user hears of it when reInit gives
 * up.
 */
#include "schedd/multicluster/RemoteCmdOutboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/RemoteCmdParms.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/net/NetProcess.h"
#include "schedd/multicluster/ReturnPath.h"

namespace {
const char* kLabel = "RemoteCmdOutboundTransaction";
}  // namespace

RemoteCmdOutboundTransaction::RemoteCmdOutboundTransaction(CmdParms* parms, const SimpleVector<string>& hosts)
    : RemoteParmsOutboundTransaction(142, parms, KIND_SCHEDD), hosts_(hosts) {}

// After the last host index_ equals the size of hosts_. The static empty string keeps the returned
// reference valid in that case.
const string& RemoteCmdOutboundTransaction::currentHost() const {
    static const string none;
    return index_ < hosts_.size() ? hosts_[index_] : none;
}

bool RemoteCmdOutboundTransaction::queueOnCurrent() {
    Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(currentHost().data(), 1), kLabel);
    // A null m and a machine of another class both give a null km, so one test covers the two.
    auto* km = dynamic_cast<KzMachine*>(m.get());
    if (km == nullptr) {
        dprintfx(D_ALWAYS, "(ZIDORA) RemoteCmd: Could not obtain machine object for host %s.\n",
                 currentHost().data());
        return false;
    }
    return km->queues().queueMulticlusterSchedd(this) != 0;
}

void RemoteCmdOutboundTransaction::do_command() {
    int ack = -1;
    // A failed transfer returns without an answer to the user, since a later attempt may still
    // succeed.
    switch (sendParms(ack)) {
        case NOT_ROUTED:
            dprintfx(D_ALWAYS,
                     "(ZIDORA)RemoteCmdOutbound::do_command: Cannot send CmdParms for RemoteCmd.\n");
            return;
        case NO_END_OF_RECORD:
            dprintfx(D_ALWAYS, "(ZIDORA)RemoteCmdOutbound: Error sending endofrecord.\n");
            return;
        case NO_ACK:
            dprintfx(D_ALWAYS, "(ZIDORA)RemoteCmdOutbound: Cannot receive acknowledgement. Will retry.\n");
            return;
        case SENT:
            break;
    }
    if (ack == 0) {
        dprintfx(D_SCALEACROSS, "(ZIDORA) RemoteCmdOutbound: %s accepted the remote command.\n",
                 currentHost().data());
        return;
    }
    dprintfx(D_ALWAYS,
             "(ZIDORA) RemoteCmdOutbound: Received ack %d indicating an error from the remote inbound "
             "Schedd.\n",
             ack);
    // An ack of 2 names this daemon as the one that is not accepted there; others, such as -1 or
    // 5, get the general text.
    string text =
        ack == 2
            ? kz_format(
                  "%1$s: 8393-258 Remote Schedd %2$s is not configured as an inbound_hosts for "
                  "this cluster.\n",
                  "RemoteCmd",
                  NetProcess::theNetProcess != nullptr ? NetProcess::theNetProcess->myName() : "Kelda_schedd")
            : kz_format("%s8394-851 An error occurred processing the remote command in this cluster.\n",
                        "RemoteCmd: ");
    dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", "RemoteCmdOutboundTransaction::do_command", text.data());
    send_cmd_return_data(parms_->remote(), 1, 1, -9, -2, text);
}

// Returns 1 to try the same host again, 2 when the transaction was queued for the next host, and 0
// when it gives up and has told the user. With a limit of 3, the first three calls return 1 and
// the fourth, at count 4, moves on.
int RemoteCmdOutboundTransaction::reInit(int) {
    ++retryCount;
    if (retryCount <= retryLimit) {
        return 1;
    }
    dprintfx(D_ALWAYS,
             "(ZIDORA)RemoteCmdOutbound: Tried to send remote command to the remote inbound Schedd %d times. "
             "Giving up.\n",
             retryCount);
    ++index_;
    if (index_ < hosts_.size()) {
        // The count starts again so that the next host gets its full number of attempts.
        retryCount = 0;
        if (queueOnCurrent()) {
            return 2;
        }
    }
    const RemoteCmdParms* r = parms_->remote();
    string text = kz_format(
        "%s8394-852 The local Schedd failed to connect to the remote inbound schedd in cluster %s.\n",
        "RemoteCmd: ", r != nullptr ? r->remoteCluster.data() : "");
    dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", "RemoteCmdOutboundTransaction::reInit", text.data());
    send_cmd_return_data(r, 1, 1, -9, -2, text);
    return 0;
}
