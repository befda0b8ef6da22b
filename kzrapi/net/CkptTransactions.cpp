/*
 * Sends checkpoint orders and updates to other daemons and reads them on the receiving side. Each
 * outbound class keeps a reference on its Element, so that it lives through every attempt;
 * do_command writes it to the stream and leaves the outcome in status. After failed attempts
 * reInit decides between another try (1) and giving up (0). The inbound classes read the same
 * Element into an object of their caller.
 */
#include "kzrapi/net/CkptTransactions.h"

#include <cerrno>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Element.h"

CkptOrderOutboundTransaction::CkptOrderOutboundTransaction(CkptParms* parms, int source, int destination)
    : OutboundTransAction(kOrderCode, SOCKET_STREAM), parms_(parms, "CkptOrderOutboundTransaction") {
    source_kind = source;
    destination_kind = destination;
}

// Sends the order and expects no answer. Status is 0 when either the Element or the end of the
// record fails, which makes the attempt a failed one.
void CkptOrderOutboundTransaction::do_command() {
    stream_->encode();
    Element* e = parms_.get();
    if (!(status = stream_->route(e))) {
        dprintfx(D_ALWAYS, "CKPT: Cannot send the checkpoint order of step %s, errno=%d.\n",
                 parms_->stepId().data(), errno);
        return;
    }
    status = stream_->endofrecord(1);
}

// Answers 1 for attempts 1 to 3 and 0 for attempt 4, so an order is tried four times in all.
int CkptOrderOutboundTransaction::reInit(int attempts) {
    if (attempts <= kOrderRetries) {
        return 1;
    }
    dprintfx(D_ALWAYS, "CKPT: The checkpoint order of step %s could not be delivered after %d attempts.\n",
             parms_->stepId().data(), attempts);
    // The CkptParms learns of the lost order only here; a new path that gives up must make this
    // call too.
    parms_->ckptOrderFailure();
    return 0;
}

CkptUpdateOutboundTransaction::CkptUpdateOutboundTransaction(CkptUpdateData* update, int source,
                                                             int destination)
    : OutboundTransAction(kUpdateCode, SOCKET_STREAM), update_(update, "CkptUpdateOutboundTransaction") {
    source_kind = source;
    destination_kind = destination;
}

void CkptUpdateOutboundTransaction::do_command() {
    stream_->encode();
    Element* e = update_.get();
    if (!(status = stream_->route(e) && stream_->endofrecord(1))) {
        dprintfx(D_ALWAYS, "CKPT: Cannot send the checkpoint update (%s) of step %s, errno=%d.\n",
                 update_->eventName(), update_->stepId().data(), errno);
        return;
    }
    // Only a request is answered. Waiting after any other event would hold the connection for an
    // int that never comes.
    if (update_->event() == CkptUpdateData::REQUEST) {
        stream_->decode();
        int answer = -1;
        if (!(status = stream_->route(answer))) {
            dprintfx(D_ALWAYS, "CKPT: No response to the checkpoint request of step %s.\n",
                     update_->stepId().data());
            return;
        }
        stream_->skiprecord();
        response_ = answer;
    }
}

// With kUpdateRetries 5 the sixth failed attempt is the last. Nobody is told but the log, unlike a
// lost order.
int CkptUpdateOutboundTransaction::reInit(int attempts) {
    if (attempts <= kUpdateRetries) {
        return 1;
    }
    dprintfx(D_ALWAYS, "CKPT: The checkpoint update (%s) of step %s is given up after %d attempts.\n",
             update_->eventName(), update_->stepId().data(), attempts);
    return 0;
}

RemoteCkptUpdateOutboundTransaction::RemoteCkptUpdateOutboundTransaction(CkptUpdateData* update)
    : OutboundTransAction(kCode, SOCKET_STREAM), update_(update, "RemoteCkptUpdateOutboundTransaction") {
    source_kind = KIND_SCHEDD;
    destination_kind = KIND_SCHEDD;
}

// Sends the update, then turns the stream round for the acknowledgement. The attempt counts as
// done only when the int has arrived, so an update whose answer is lost is sent again and the
// receiver may see it twice.
void RemoteCkptUpdateOutboundTransaction::do_command() {
    stream_->encode();
    Element* e = update_.get();
    if (!(status = stream_->route(e) && stream_->endofrecord(1))) {
        dprintfx(D_ALWAYS, "CKPT: Cannot send the remote checkpoint update (%s) of step %s, errno=%d.\n",
                 update_->eventName(), update_->stepId().data(), errno);
        return;
    }
    stream_->decode();
    int answer = -1;
    // Skipping comes first because the stream may still stand at the end of the last record read,
    // such as the handshake answer.
    if (!(status = stream_->skiprecord() && stream_->route(answer))) {
        dprintfx(D_ALWAYS, "CKPT: No acknowledgement of the remote checkpoint update of step %s.\n",
                 update_->stepId().data());
        return;
    }
    // Stored only after a complete read, so ack_ keeps its earlier value when the answer fails.
    ack_ = answer;
}

int RemoteCkptUpdateOutboundTransaction::reInit(int attempts) {
    if (attempts <= kRetries) {
        return 1;
    }
    dprintfx(D_ALWAYS, "CKPT: The remote checkpoint update (%s) of step %s is given up after %d attempts.\n",
             update_->eventName(), update_->stepId().data(), attempts);
    return 0;
}

// Decodes into the caller's object through the local pointer. After a 0 its contents must not be
// used.
int CkptOrderInboundTransaction::receiveData(CkptParms& parms) {
    Element* target = &parms;
    if (!Element::route_decode(*stream_, target)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive the checkpoint order, errno=%d.\n", dprintf_command(), errno);
        return 0;
    }
    return 1;
}

int CkptUpdateInboundTransaction::receiveData(CkptUpdateData& update) {
    Element* target = &update;
    if (!Element::route_decode(*stream_, target)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive the checkpoint update, errno=%d.\n", dprintf_command(), errno);
        return 0;
    }
    return 1;
}

// Call it after receiveData: encode turns the stream round, and the flush at the end of the record
// is what lets the waiting sender go on.
int CkptUpdateInboundTransaction::sendResponse(int response) {
    stream_->encode();
    return stream_->route(response) && stream_->endofrecord(1);
}
