/*
 * Serves a history file to an administrator and lets it be emptied only on the receiver's word.
 * The order is fixed: check the sender, read the request, open the file, send it, read the
 * acknowledgement, then complete the file with that value. Once init has been called, each path
 * ends in complete, with 0 unless an acknowledgement came.
 */
#include "schedd/GetHistoryInboundTransaction.h"

#include <cerrno>
#include <memory>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/stream/NetFile.h"
#include "schedd/HistoryFile.h"
#include "schedd/History.h"
#include "schedd/ServedComponent.h"

namespace {

bool sender_is_administrator(const NetRecordStream& stream) {
    Vector<string> admins;
    // Without a local configuration the list stays empty, and the decision rests on PeerIdentity
    // alone.
    if (const KzStanza* v = KzConfig::local_values()) {
        v->get_list(KW_KELDA_ADMIN, admins);
    }
    return PeerIdentity::of(stream).isAdministrator(admins);
}

}  // namespace

GetHistoryInboundTransaction::GetHistoryInboundTransaction(NetRecordStream* stream, Machine* peer)
    : InboundTransAction(49, stream, peer) {}

int GetHistoryInboundTransaction::reply(int value) {
    stream_->encode();
    return stream_->route(value) && stream_->endofrecord(1);
}

// Answers with -2, the same value a requester gets when there is no history file.
int GetHistoryInboundTransaction::validateFailure() {
    int size = -2;
    dprintfx(D_SCHEDULER, "GET_HISTORY: Validation check failed, returning %d size.\n", size);
    status = reply(size);
    if (status == 0) {
        dprintfx(D_ALWAYS, "GET_HISTORY: Cannot send file size.\n");
    }
    return status;
}

void GetHistoryInboundTransaction::do_command() {
    dprintfx(D_TRANSACTION, "@@@ GET_HISTORY\n");
    int result = 0;
    // The refusal is only noted here; the answer waits until the request has been read, so that
    // the stream is not turned to sending with the kind still unread.
    if (!sender_is_administrator(*stream_)) {
        dprintfx(D_ALWAYS, "GET_HISTORY: Username failed to match admin names.\n");
        result = -3;
    }
    int kind = 0;
    // A peer at version 89 sends no kind, so none is read and 0, the job history, stands.
    if (stream_->peer_version() > 89) {
        stream_->decode();
        if (!stream_->route(kind)) {
            dprintfx(D_ALWAYS, "GET_HISTORY: Cannot receive the request.\n");
            status = 0;
            return;
        }
    }
    if (result == -3) {
        reply(-3);
        dprintfx(D_ALWAYS, "GET_HISTORY:  User is not authorized. \n");
        return;
    }

    History& history = served<History>(*this);
    std::shared_ptr<HistoryFile> file;
    if (kind == 1) {
        dprintfx(0x100100000, "GET_HISTORY(RES): get reservation history file.\n");
        file = history.reservationHistoryFile();
    } else if (kind == 0) {
        dprintfx(D_STEP, "GET_HISTORY: get job history file.\n");
        file = history.jobHistoryFile();
    }
    // A kind other than 0 or 1 leaves file null and is answered like a missing file, with -2.
    result = file != nullptr ? file->init() : -2;

    int truncate = 0;
    int ack = 0;
    if (result == -2 || result == -1) {
        reply(result);
        if (result == -2) {
            dprintfx(D_ALWAYS, "GET_HISTORY:  No history file available. \n");
        } else {
            dprintfx(D_ALWAYS, "GET_HISTORY: History file has a length of 0, file not sent.\n");
        }
        dprintfx(D_STEP, "GET_HISTORY: trunc = %i ack = %i RemoteVersion = %i\n", truncate, ack, -1);
        if (file != nullptr) {
            file->complete(0);
        }
        return;
    }

    stream_->encode();
    int one = 1;
    // Stays -1 if the leading 1 cannot be sent, so that failure shares the error path of a broken
    // transfer.
    long long sent = -1;
    if (stream_->route(one)) {
        NetFile transfer(file->path().data(), *stream_, file->file());
        sent = transfer.send();
    }
    if (sent < 0) {
        dprintfx(D_ALWAYS, "GET_HISTORY: Error sending history file. errno = %d\n", errno);
        status = 0;
    } else {
        dprintfx(D_STEP, "GET_HISTORY: Sent %s bytes.\n", ::to_string(sent).data());
        // The file is emptied only when the collector confirms that the whole file arrived; a collector
        // that vanishes acknowledges nothing.
        stream_->decode();
        // A failed read may have left something in ack, so it is forced back to 0 and the file is
        // kept.
        if (!stream_->skiprecord() || !stream_->route(ack)) {
            ack = 0;
        }
        truncate = ack;
    }
    dprintfx(D_STEP, "GET_HISTORY: trunc = %i ack = %i RemoteVersion = %i\n", truncate, ack, -1);
    // Also reached after a failed transfer, where truncate is still 0.
    file->complete(truncate);
}
