/*
 * Takes in a mail, looks up the job managers of the cluster it names and queues one outbound
 * transaction with all of them as candidates. A failed lookup or an empty list ends in a log line,
 * and nothing is queued.
 */
#include "schedd/multicluster/ForwardMailInboundTransaction.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/MultiCluster.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "schedd/KwDaemon.h"
#include "schedd/multicluster/RemoteMailInboundTransaction.h"
#include "schedd/multicluster/RemoteMailOutboundTransaction.h"

void ForwardMailInboundTransaction::do_command() {
    static const char* fn = "virtual void ForwardMailInboundTransaction::do_command()";
    const char* name = "Kelda_schedd";
    dprintfx(D_SCALEACROSS, "%s: Receiving ForwardMailCmd.\n", name);
    // In order: target cluster, user, submit host, subject, message text.
    string fields[5];
    status = read_mail_fields(*stream_, fields, [name](const char* what) {
        dprintfx(D_ALWAYS, "%s: Error receiving %s.\n", name, what);
    });
    if (!status) {
        dprintfx(D_ALWAYS, "%s: Error sending ack to remote inbound Schedd.\n", name);
    }
    SimpleVector<string> hosts(0, 5);
    string error;
    if (getRemoteScheddList(fields[0], hosts, error) != 0 || hosts.size() == 0) {
        dprintfx(D_ALWAYS, "%s: The mail for %s is dropped: %s\n", name, fields[1].data(), error.data());
        return;
    }
    auto* t = new RemoteMailOutboundTransaction(hosts, fields[0], fields[1], fields[2], fields[3], fields[4]);
    // This reference keeps the transaction alive until the method returns, however early the queue
    // is done with it.
    Ref<OutboundTransAction> held(t, fn);
    dprintfx(
        D_SCALEACROSS,
        "(ZIDORA) RemoteMailOutboundTransaction: user = %s, submitHost = %s , message = %s and subject = "
        "%s\n",
        fields[1].data(), fields[2].data(), fields[4].data(), fields[3].data());
    t->queueOnCurrent();
}
