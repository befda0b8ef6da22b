/*
 * Carries the answer of a command back towards the listener that waits for it.
 * send_cmd_return_data fills a ReturnData from the command's routing and passes it to
 * send_return_data, which compares clusters: data for this cluster goes to deliver_return_data,
 * other data to the multicluster queue of the relaying job manager. A true result means queued,
 * not received.
 */
#include "schedd/multicluster/ReturnPath.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/Keyword.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/RemoteCmdParms.h"
#include "kzrapi/model/ReturnData.h"
#include "kzrapi/net/MachineQueues.h"
#include "schedd/multicluster/RemoteJobs.h"
#include "schedd/multicluster/RemoteReturnDataOutboundTransaction.h"

namespace {

const char* kLabel = "ReturnPath";

// The machine of host with a reference, made when it is not known yet; null when it is no KzMachine.
Ref<KzMachine> machine_of(const string& host) {
    Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(host.data(), 1), kLabel);
    // The cast pointer gets a reference of its own, since the one in m ends with this function.
    return Ref<KzMachine>(dynamic_cast<KzMachine*>(m.get()), kLabel);
}

}  // namespace

bool deliver_return_data(ReturnData* data) {
    const string& host = data->desthostname;
    // The configuration is asked before machine_of, which would otherwise make a machine entry for
    // a host name that merely came with the data.
    if (host.empty() || KzConfig::get_stanza(host, KZ_MACHINE_STANZA) == nullptr) {
        dprintfx(D_ALWAYS,
                 "(ZIDORA) Return data for job %s is not delivered: %s is no machine of this cluster.\n",
                 data->jobId.data(), host.data());
        return false;
    }
    Ref<KzMachine> m = machine_of(host);
    if (!m) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: Could not obtain machine object for host %s.\n", kLabel,
                 host.data());
        return false;
    }
    auto* t = new RemoteReturnDataOutboundTransaction(data, KIND_API);
    Ref<OutboundTransAction> held(t, kLabel);
    if (m->queueTransaction(MachineQueues::kApi, data->socketport, t, SOCKET_STREAM, 0) == 0) {
        dprintfx(D_ALWAYS, "(ZIDORA) Cannot queue return data of job %s to %s port %d.\n", data->jobId.data(),
                 host.data(), data->socketport);
        return false;
    }
    return true;
}

bool send_return_data(ReturnData* data, const string& cluster, const string& host) {
    // For the local cluster the host argument is not used; the data's own desthostname and
    // socketport name the listener.
    if (cluster == RemoteJobs::localClusterName()) {
        return deliver_return_data(data);
    }
    // An empty host skips the lookup and leaves m null, which ends in the same logged failure as a
    // host that is no KzMachine.
    Ref<KzMachine> m = host.empty() ? Ref<KzMachine>() : machine_of(host);
    auto* t = new RemoteReturnDataOutboundTransaction(data, KIND_SCHEDD);
    Ref<OutboundTransAction> held(t, kLabel);
    if (!m || m->queues().queueMulticlusterSchedd(t) == 0) {
        dprintfx(D_ALWAYS, "(ZIDORA) Cannot queue return data to job manager %s of cluster %s: %s",
                 host.data(), cluster.data(), data->messages.data());
        return false;
    }
    return true;
}

bool send_cmd_return_data(const RemoteCmdParms* routing, int return_kind, int data_kind, int command, int rc,
                          const string& text) {
    if (routing == nullptr) {
        dprintfx(D_ALWAYS, "(ZIDORA) A remote command without its routing cannot be answered: %s",
                 text.data());
        return false;
    }
    Ref<ReturnData> data(new ReturnData(), kLabel);
    data->rc = rc;
    data->desthostname = routing->origHostName;
    data->socketport = routing->socketPort;
    data->cmd = command;
    data->type = data_kind;
    data->returnKind = return_kind;
    data->flags = 1;
    data->messages = text;
    // Two addresses are in play: for a command from host h1, port 5000, of cluster A, relayed by
    // s1, the data carries h1 and 5000 while the transaction is queued to s1. When A is this
    // cluster, s1 is passed over and h1 is served directly.
    return send_return_data(data.get(), routing->issuingCluster, routing->localInboundSchedd);
}
