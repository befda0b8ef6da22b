/*
 * Takes a job manager's report that a step could not be distributed to another cluster, writes it
 * to the log and acknowledges it with 1; no scheduling state changes here.
 */
#include "peers/negotiator/ScaleAcrossTx.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/net/CommandTable.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "peers/negotiator/Negotiator.h"

void DistributeFailInboundTransaction::do_command() {
    logReceived();
    string step_id;
    int flag = 0;
    string cluster;
    stream_->decode();
    if (!stream_->route(step_id) || !stream_->route(flag) || !stream_->route(cluster)) {
        dprintfx(D_ALWAYS, "DistributeFail: Cannot receive the report from %s.\n", senderHost().data());
        // A report cut short is logged and gets no acknowledgement.
        status = 0;
        return;
    }
    dprintfx(D_ALWAYS, "Distribution of step %s to cluster %s failed (flag %d), reported by %s.\n",
             step_id.data(), cluster.data(), flag, senderHost().data());
    int ack = 1;
    stream_->encode();
    status = stream_->route(ack) && stream_->endofrecord(1);
}

void register_scale_across_commands(Negotiator& negotiator) {
    CommandTable& t = negotiator.commandTable();
    t.set(183, "DistributeFail", CommandDriver<DistributeFailInboundTransaction>::run, &negotiator);
}
