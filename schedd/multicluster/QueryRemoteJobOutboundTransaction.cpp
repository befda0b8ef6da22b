/*
 * Relays a job query to a job manager or the central manager and sends the jobs found back to the
 * command that asked. do_command makes one attempt and leaves status 0 on failure; reInit counts
 * the failures and calls giveUp once the limit is passed. Success and give-up both answer through
 * sendQueryJobAnswer, which relies on sendQueryAnswer, shared with the status query relays. The
 * routing in parms_ must be present, because sendQueryAnswer reads it without a null check.
 */
#include "schedd/multicluster/QueryRemoteJobOutboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/RemoteCmdParms.h"
#include "kzrapi/model/ReturnData.h"
#include "kzrapi/stream/KzStream.h"
#include "schedd/multicluster/ReturnPath.h"

namespace {
const char* kName = "QueryRemoteJobOutboundTransaction";
}  // namespace

string makeQueryDebugHeader(const RemoteCmdParms* r) {
    if (r == nullptr) {
        return string();
    }
    // With origin a, issuing cluster c1 and relay s1, remote cluster c2 and inbound s2, the result
    // is [a]->[c1:s1]->[c2:s2]; a target host h adds ->[h].
    if (r->targetHost.empty()) {
        return kz_format("[%s]->[%s:%s]->[%s:%s]", r->origHostName.data(), r->issuingCluster.data(),
                         r->localInboundSchedd.data(), r->remoteCluster.data(),
                         r->remoteInboundSchedd.data());
    }
    return kz_format("[%s]->[%s:%s]->[%s:%s]->[%s]", r->origHostName.data(), r->issuingCluster.data(),
                     r->localInboundSchedd.data(), r->remoteCluster.data(), r->remoteInboundSchedd.data(),
                     r->targetHost.data());
}

void sendQueryJobAnswer(const RemoteCmdParms* r, QJobReturnData* data, int rc, const string& text) {
    sendQueryAnswer(r, data != nullptr ? data : new QJobReturnData(), rc, text);
}

void sendQueryAnswer(const RemoteCmdParms* r, ReturnData* data, int rc, const string& text) {
    // The Ref takes a reference of its own, so a caller may pass a new object directly or one it
    // still holds.
    Ref<ReturnData> held(data, kName);
    held->rc = rc;
    held->type = 1;
    held->flags = 1;
    held->cmd = r->origCmd;
    held->desthostname = r->origHostName;
    held->socketport = r->socketPort;
    held->messages = text;
    // The issuing cluster and its job manager are the way back, while desthostname and socketport
    // name the command's own end.
    send_return_data(held.get(), r->issuingCluster, r->localInboundSchedd);
}

QueryRemoteJobOutboundTransaction::QueryRemoteJobOutboundTransaction(QueryParms* parms)
    : RemoteParmsOutboundTransaction(31, parms, -1) {}

void QueryRemoteJobOutboundTransaction::do_command() {
    resultCode = 0;
    const RemoteCmdParms* r = parms_->remote();
    const string header = makeQueryDebugHeader(r);
    dprintfx(D_SCALEACROSS, "(ZIDORA) %s: Sending remote query job request to CM or Schedd.\n",
             header.data());
    stream_->encode();
    Element* e = parms_.get();
    if (!(status = stream_->route(e)) || !(status = stream_->endofrecord(1))) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: Cannot send cmdparm to CM or Schedd.\n", header.data());
        resultCode = -5;
        return;
    }
    stream_->decode();
    Ref<QJobReturnData> data(new QJobReturnData(), kName);
    bool ended = false;
    if (!(status = stream_->skiprecord())) {
        dprintfx(D_ALWAYS, "(ZIDORA) %s: Cannot receive data from CM or Schedd.\n", header.data());
        resultCode = -5;
        return;
    }
    while (!ended) {
        Element* got = nullptr;
        if (!(status = Element::route_decode(*stream_, got)) || got == nullptr) {
            dprintfx(D_ALWAYS, "(ZIDORA) %s: Cannot receive data from CM or Schedd.\n", header.data());
            resultCode = -5;
            // The decode may have succeeded and still given no element; clearing status makes that
            // a failed attempt as well.
            status = 0;
            return;
        }
        if (got->type() == KZ_INTEGER) {
            ended = true;
            kz_discard_received(got);
        } else if (auto* job = dynamic_cast<Job*>(got)) {
            dprintfx(D_SCALEACROSS, "(ZIDORA) %s: Received Job %s.\n", header.data(), job->id().data());
            data->addJob(job);
        } else {
            kz_discard_received(got);
        }
    }
    // Reached only after the closing integer, so the jobs of a broken attempt are dropped with
    // data and do not mix into a later answer.
    sendQueryJobAnswer(r, data.get(), resultCode, string());
}

int QueryRemoteJobOutboundTransaction::reInit(int) {
    ++retryCount;
    // The limit counts retries: with a retryLimit of 3 and a count starting at 0, three calls
    // return 1 and the fourth gives up.
    if (retryCount <= retryLimit) {
        return 1;
    }
    giveUp();
    return 0;
}

void QueryRemoteJobOutboundTransaction::giveUp() {
    const RemoteCmdParms* r = parms_->remote();
    const string header = makeQueryDebugHeader(r) + ": ";
    string text = kz_format(
        "%s8394-858 The remote Schedd tried to send the remote request to the %s %d times. Giving up.\n",
        header.data(), "Schedd or CM", retryCount);
    dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", kName, text.data());
    // The last attempt's result goes out unchanged, and the null makes sendQueryJobAnswer build an
    // empty list.
    sendQueryJobAnswer(r, nullptr, resultCode, text);
}
