/*
 * Runs one status query exchange per attempt and answers the command on success or after the last
 * failure. do_command sends the parameters and leaves the reading to readAnswer; a null from it
 * clears status, and reInit counts the retries. resultCode belongs to a single attempt, while
 * messages grows over them all, so a late success also carries the earlier failure texts.
 */
#include "schedd/multicluster/QueryStatusOutboundTransaction.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/RemoteCmdParms.h"
#include "kzrapi/model/ReturnData.h"
#include "kzrapi/stream/KzStream.h"
#include "schedd/multicluster/QueryRemoteJobOutboundTransaction.h"

QueryStatusOutboundTransaction::QueryStatusOutboundTransaction(int code, QueryParms* parms, const char* name,
                                                               const char* peer)
    : RemoteParmsOutboundTransaction(code, parms, -1), name_(name), peer_(peer) {
    // With a count starting at 0, reInit allows five retries and gives up on its sixth call, so
    // the closing text says 6 times.
    retryLimit = 5;
}

void QueryStatusOutboundTransaction::fail(const string& text) {
    dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", name_, text.data());
    messages += text;
}

void QueryStatusOutboundTransaction::unreadable(const string& header, const char* part) {
    resultCode = -5;
    fail(kz_format("%s8394-859 The %s route from the %s failed. Will retry.\n", header.data(), part, peer_));
}

void QueryStatusOutboundTransaction::answer(ReturnData* data, int rc) {
    sendQueryAnswer(parms_->remote(), data, rc, messages);
}

void QueryStatusOutboundTransaction::do_command() {
    resultCode = 0;
    const RemoteCmdParms* r = parms_->remote();
    const string header = makeQueryDebugHeader(r) + ": ";
    if (*sendingLine() != '\0') {
        dprintfx(D_SCALEACROSS, "%s", sendingLine());
    }
    stream_->encode();
    Element* e = parms_.get();
    if (!(status = stream_->route(e))) {
        fail(kz_format("%s8394-853 The remote Schedd cannot send parameters to the %s. Will Retry.\n",
                       header.data(), peer_));
        return;
    }
    if (!(status = stream_->endofrecord(1))) {
        const string text =
            kz_format("%s8394-854 An error occurred sending endofrecord. Will Retry.\n", header.data());
        if (keepsEndOfRecordText()) {
            fail(text);
        } else {
            dprintfx(D_ALWAYS, "(ZIDORA) %s: %s", name_, text.data());
        }
        return;
    }
    stream_->decode();
    // The answer comes with a reference held for this caller.
    Ref<ReturnData> data = Ref<ReturnData>::adopt(readAnswer(header), name_);
    if (!data) {
        // The sends above succeeded and left status nonzero, so it must be cleared for this
        // attempt to count as failed.
        status = 0;
        return;
    }
    answer(data.get(), resultCode);
}

int QueryStatusOutboundTransaction::reInit(int) {
    ++retryCount;
    if (retryCount <= retryLimit) {
        return 1;
    }
    giveUp();
    return 0;
}

void QueryStatusOutboundTransaction::giveUp() {
    const string header = makeQueryDebugHeader(parms_->remote()) + ": ";
    // A failed send leaves 0, which the command would take for success, so -9 replaces it; a last
    // attempt that ended with -5 keeps that.
    if (resultCode == 0) {
        resultCode = -9;
    }
    // Added before answer is called, because answer sends messages as they stand.
    fail(kz_format(
        "%s8394-858 The remote Schedd tried to send the remote request to the %s %d times. Giving up.\n",
        header.data(), peer_, retryCount));
    // emptyAnswer returns a new object with no reference held, unlike readAnswer, so it is passed
    // straight on and not adopted; sendQueryAnswer takes the reference.
    answer(emptyAnswer(), resultCode);
}
