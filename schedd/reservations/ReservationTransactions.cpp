/*
 * Applies the central manager's changes to the reservation tree and the reservation queue file. A
 * change is acknowledged on receipt and then applied, whereas a removal is applied first and
 * answered afterwards; the full exchange is handed to KwDaemon::syncReservations. The tree lock is
 * held across each change or removal, and a reservation's own lock is taken inside it, in that
 * order, while its fields are altered. The tree owns a reference to each reservation in it, which
 * passes to whoever takes the reservation out.
 */
#include "schedd/reservations/ReservationTransactions.h"

#include <cerrno>
#include <ctime>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/file/ReservationQueue.h"
#include "kzrapi/lib/Vector.h"
#include "kzrapi/model/Reservation.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "schedd/HistoryFile.h"
#include "schedd/KwDaemon.h"
#include "schedd/ServedComponent.h"

namespace {

// Turns the stream to sending, so everything expected from the peer must have been read before.
// True only when both the value and the end of the record went out.
bool answer(NetRecordStream* stream, int value) {
    stream->encode();
    return stream->route(value) && stream->endofrecord(1);
}

// A reservation written over the stored one of its id, or stored when the file has none of it.
int write_reservation(ReservationQueue* queue, Reservation& r) {
    if (queue == nullptr) {
        return -1;
    }
    // errno is examined straight after the update, before another call can change it. Only ENOENT
    // leads to a store; any other failure is returned as it is.
    int rc = queue->update(r.id, r);
    if (rc != 0 && errno == ENOENT) {
        rc = queue->store(r.id, r);
    }
    return rc;
}

// Linear search, used to keep an occurrence from being listed twice as removed or cancelled.
bool contains(const Vector<int>& v, int value) {
    for (int i = 0; i < v.size(); ++i) {
        if (v[i] == value) {
            return true;
        }
    }
    return false;
}

}  // namespace

// ---- 124.

void ChangeReservationInboundTransaction::do_command() {
    static const char* fn = "virtual void ChangeReservationInboundTransaction::do_command()";
    static const char* label = "ChangeReservationInboundTransaction";
    KwDaemon& d = served<KwDaemon>(*this);
    dprintfx(D_TRANSACTION, "@@@ ChangeReservationCmd\n");
    Element* e = nullptr;
    status = Element::route_decode(*stream_, e);
    auto* r = status && e != nullptr ? dynamic_cast<Reservation*>(e) : nullptr;
    if (r == nullptr) {
        if (e != nullptr) {
            kz_discard_received(e);
        }
        dprintfx(D_ALWAYS | D_ERROR,
                 "RES: ChangeReservationCmd: failed to receive a Reservation object from the CM.\n");
        return;
    }
    // This reference has two possible ends: the tree takes it over when the whole reservation is
    // stored, or it is released at the end of the function.
    r->get_ref(label);
    // Sent before the tree lock is taken, so the central manager does not wait for the lock or the
    // file. The 0 therefore means received, not stored.
    status = answer(stream_, 0);
    string dump;
    dprintfx(D_ARRIVAL, "RES: ChangeReservationCmd: Received Reservation %s from the CM.\n", r->id.data());
    dprintfx(D_ARRIVAL, "%s\n", r->to_string(dump).data());

    d.lockReservationTree(fn);
    if (r->occurrence == -1) {
        if (Reservation* old = d.takeReservationOut(r->id)) {
            dprintfx(D_ARRIVAL,
                     "RES: ChangeReservationCmd: Delete existing reservation %s in "
                     "globalScheddReservationTreePath.\n",
                     r->id.data());
            // Taking a reservation out hands over the tree's reference, which is released here.
            // The tree lock stays held until the new object is in, so a reader that takes the lock
            // never finds the id missing in between.
            old->rel_ref(label);
            int rc = write_reservation(d.reservationQueue, *r);
            dprintfx(D_ARRIVAL,
                     "RES: ChangeReservationCmd: Update Reservation %s in ReservationQueue, rc=%d.\n",
                     r->id.data(), rc);
        } else {
            // With no queue the rc is -1. It is only logged, and the reservation enters the tree
            // all the same.
            int rc = d.reservationQueue != nullptr ? d.reservationQueue->store(r->id, *r) : -1;
            dprintfx(D_ARRIVAL,
                     "RES: ChangeReservationCmd: Store Reservation %s in ReservationQueue, rc=%d.\n",
                     r->id.data(), rc);
        }
        // The tree takes this transaction's reference.
        d.putReservationIn(r);
        dprintfx(
            D_ARRIVAL,
            "RES: ChangeReservationCmd: Added Reservation %s: globalScheddReservationTreePath.size()=%d\n",
            r->id.data(), static_cast<int>(d.reservationsInTree().size()));
        // Clearing the pointer keeps the release at the end from dropping the reference that the
        // tree now owns.
        r = nullptr;
    } else {
        int occurrence = -1;
        string base = cut_occurrence_id(r->id, occurrence);
        if (Reservation* present = d.reservationInTree(base)) {
            dprintfx(D_ARRIVAL,
                     "RES: ChangeReservationCmd: Update only an occurrence of existing reservation %s in "
                     "globalScheddReservationTreePath.\n",
                     base.data());
            // The tree lock guards which reservations are present; the reservation's own lock
            // guards its fields against code that already holds the object, such as historyTexts.
            present->lock().p();
            present->setFirstOccurrence(r);
            present->lock().v();
        } else {
            dprintfx(D_ALWAYS | D_ERROR,
                     "RES: ChangeReservationCmd: failed to find reservation  %s in "
                     "globalScheddReservationTreePath.\n",
                     base.data());
        }
    }
    d.unlockReservationTree(fn);
    if (r != nullptr) {
        r->rel_ref(label);
    }
}

// ---- 125.

void RemoveReservationInboundTransaction::do_command() {
    static const char* fn = "virtual void RemoveReservationInboundTransaction::do_command()";
    static const char* label = "RemoveReservationInboundTransaction";
    KwDaemon& d = served<KwDaemon>(*this);
    dprintfx(D_TRANSACTION, "@@@ RemoveReservationCmd\n");
    string id;
    int end_time = 0;
    int type = 0;
    Vector<int> occurrences(0, 5);
    // Usable only before the tree lock is taken, since it answers -1 without unlocking. The later
    // exit for an unknown reservation has to answer and unlock by itself.
    auto refuse = [this](const char* text) {
        dprintfx(D_ALWAYS | D_ERROR, "%s", text);
        status = answer(stream_, -1);
    };
    if (!stream_->route(id)) {
        refuse("RES: RemoveReservationCmd: Cannot receive reservation_id from CM.\n");
        return;
    }
    dprintfx(D_ARRIVAL, "RES: RemoveReservationCmd: Received reservation_id=%s\n", id.data());
    if (!stream_->route(end_time)) {
        refuse("RES: RemoveReservationCmd: Cannot receive actual reservation end time from CM.\n");
        return;
    }
    dprintfx(D_ARRIVAL, "RES: RemoveReservationCmd: Received actual reservaiton end time %d\n", end_time);
    if (!stream_->route(type)) {
        refuse("RES: RemoveReservationCmd: Cannot receive _res_type from CM.\n");
        return;
    }
    if (!stream_->route(occurrences)) {
        refuse("RES: RemoveReservationCmd: Cannot receive _canceled_occurrences from CM.\n");
        return;
    }
    dprintfx(D_ARRIVAL, "RES: RemoveReservationCmd: Received the type of reservation to be removed %d\n",
             type);
    if (type != 0 && type != 1) {
        refuse("RES: RemoveReservationCmd: Unknown removal type.\n");
        return;
    }

    // An occurrence's id names its reservation.
    int id_occurrence = -1;
    string base = cut_occurrence_id(id, id_occurrence);
    d.lockReservationTree(fn);
    Reservation* r = d.reservationInTree(base);
    if (r == nullptr) {
        dprintfx(D_ALWAYS | D_ERROR, "RES: RemoveReservationCmd: Cannot locate reservation with id: %s.\n",
                 id.data());
        status = answer(stream_, -1);
        d.unlockReservationTree(fn);
        return;
    }

    r->lock().p();
    bool remove = true;
    Vector<int> removed(0, 5);
    if (type == 0) {
        // The entry -1 stands for the whole reservation; historyTexts makes one line of it.
        removed.insert(-1);
    } else if (occurrences.size() > 0 && occurrences[0] != -1) {
        for (int i = 0; i < occurrences.size(); ++i) {
            // Filters out -1, occurrences already cancelled and repeats. With 2 already cancelled,
            // the list 2, 3, 3, -1 leaves only 3 in removed.
            const int o = occurrences[i];
            if (o != -1 && !contains(r->cancelledOccurrences, o) && !contains(removed, o)) {
                removed.insert(o);
            }
        }
        remove = false;
    } else {
        // The current occurrence ends the reservation: the one still running, else the next one.
        const long long now = std::time(nullptr);
        int i = r->schedule.indexAtTime(r->schedule.nextOccurrence(now));
        int chosen = 0;
        if (i >= 1) {
            // Suppose i is 3 and occurrence 2 started at 1000 with duration 600. At 1500 its end,
            // 1600, is still ahead, so 2 is chosen; at 1700 it is over and 3 is chosen. An index
            // below 1 has no predecessor and gives 0.
            chosen = r->schedule.timeAtIndex(i - 1) + r->duration > now ? i - 1 : i;
        }
        // If the chosen occurrence was cancelled before, removed stays empty and historyTexts
        // yields no line, but the reservation is still removed.
        if (!contains(r->cancelledOccurrences, chosen)) {
            removed.insert(chosen);
        }
    }
    // historyTexts reads its entries from this field, so it must be filled before the append. It
    // also locks the reservation itself, which is why the lock is let go first.
    r->removedOccurrences = removed;
    r->lock().v();

    if ((d.history().accountingFlags() & History::RESERVATION_ACCOUNTING) != 0) {
        dprintfx(D_ARRIVAL, "RES: RemoveReservationCmd: Appending reservation %s to history file.\n",
                 r->id.data());
        if (type == 1) {
            // An occurrence named in the id wins over the list: an id with occurrence 4 gives 4,
            // while a plain id with 3 and 5 removed gives 3. With neither, -1 leaves the start
            // time alone.
            int occurrence = id_occurrence >= 0 ? id_occurrence : (removed.size() > 0 ? removed[0] : -1);
            if (occurrence >= 0 && r->recurring != 0) {
                r->setReservationStartTime(r->schedule.timeAtIndex(occurrence), 0);
            }
            // A recurring reservation without its current occurrence's record keeps no end time.
            if (Reservation* first = r->firstOccurrence()) {
                first->setActualReservationEndTime(end_time);
            }
        } else {
            // historyTexts takes the end for a whole-reservation entry from the reservation
            // itself, and for a numbered occurrence from the first occurrence's record set above.
            r->setActualReservationEndTime(end_time);
        }
        if (std::shared_ptr<ReservationHistoryFile> file = d.history().reservationHistoryFile()) {
            file->append(r);
        }
    }

    if (remove) {
        int rc = d.reservationQueue != nullptr ? d.reservationQueue->eliminate(r->id) : -1;
        dprintfx(D_ARRIVAL,
                 "RES: RemoveReservationCmd: Removed Reservation %s from ReservationQueue, rc=%d.\n",
                 r->id.data(), rc);
        dprintfx(
            D_ARRIVAL,
            "RES: RemoveReservationCmd: Delete existing reservation %s in globalScheddReservationTreePath.\n",
            r->id.data());
        // The tree's reference comes back with this call and is released on the next line. That
        // may destroy the reservation, so every use of r->id has to come before it.
        d.takeReservationOut(r->id);
        r->rel_ref(label);
    } else {
        // Merged only after the history append, so a line for occurrence 3 with 2 cancelled
        // earlier lists just 2 as cancelled; afterwards the reservation holds 2 and 3. The list is
        // then cleared so that a later removal starts empty.
        r->lock().p();
        for (int i = 0; i < r->removedOccurrences.size(); ++i) {
            r->cancelledOccurrences.insert(r->removedOccurrences[i]);
        }
        r->removedOccurrences.clear();
        r->lock().v();
        int rc = write_reservation(d.reservationQueue, *r);
        dprintfx(D_ARRIVAL, "RES: RemoveReservationCmd: Cancelled occurrences of Reservation %s, rc=%d.\n",
                 r->id.data(), rc);
    }
    // The tree is unlocked before the answer is sent, so other users of it do not wait on the
    // network. The file's rc was only logged and does not change the 0.
    d.unlockReservationTree(fn);
    status = answer(stream_, 0);
}

// ---- 131.

void SendAllReservationsInboundTransaction::log_trans_start() {
    // Done at the start of the transaction, so the hold is in place before do_command begins the
    // exchange.
    served<KwDaemon>(*this).links().drainNegotiator();
    InboundTransAction::log_trans_start();
}

void SendAllReservationsInboundTransaction::do_command() {
    dprintfx(D_TRANSACTION, "@@@ SEND_ALL_RESERVATIONS from CM\n");
    dprintfx(D_ARRIVAL, "RES: SEND_ALL_RESERVATIONS received from CM.\n");
    if (!(status = stream_->skiprecord())) {
        dprintfx(D_ALWAYS | D_ERROR, "RES:  Error receiving first endofrecord.\n");
        return;
    }
    // The empty record must be consumed before the stream turns to sending, because
    // syncReservations sends its own reservations first.
    stream_->encode();
    status = served<KwDaemon>(*this).syncReservations(*stream_);
}
