// The job manager's copy of the reservations: the reservation tree, its load from the reservation queue,
// the numbering of new reservations, the debug dump and the exchange of every reservation with the central
// manager (SendAllReservations, 131).
#include <string>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/file/ReservationQueue.h"
#include "kzrapi/model/Reservation.h"
#include "kzrapi/stream/KzStream.h"
#include "schedd/DumpFile.h"
#include "schedd/KwDaemon.h"

// Keeps reservations in a tree ordered by their id text, guarded by
// globalScheddReservationTreeLock, and mirrors changes from the central manager into the
// reservation queue. The search key is a bare id string, not a Reservation, so this comparison
// takes two different types. The small tree helpers do not lock: their callers do, exclusively for
// changes and shared for reading. The tree owns one reference to each reservation in it, taken
// before insertion and given back on replacement. The exchange first sends a snapshot of the tree,
// then receives the other side's list, and only then changes the tree.
int KwDaemon::reservation_id_compare(const void* element, const void* key) {
    return strcmpx(static_cast<const Reservation*>(element)->id.data(),
                   static_cast<const string*>(key)->data());
}

// Exclusive lock, needed around takeReservationOut and putReservationIn. The value is logged
// before and after the wait, so a first message without its second shows a caller still waiting.
void KwDaemon::lockReservationTree(const char* fn) {
    dprintfx(D_LOCKING, "RES: %s: Attempting to get globalScheddReservationTreeLock, value = %d\n", fn,
             globalScheddReservationTreeLock.value());
    globalScheddReservationTreeLock.p();
    dprintfx(D_LOCKING, "RES: %s: Got globalScheddReservationTreeLock lock, value = %d\n", fn,
             globalScheddReservationTreeLock.value());
}

void KwDaemon::lockReservationTreeShared(const char* fn) {
    dprintfx(D_LOCKING, "RES: %s: Attempting to get share of globalScheddReservationTreeLock, value = %d\n",
             fn, globalScheddReservationTreeLock.value());
    globalScheddReservationTreeLock.pr();
    dprintfx(D_LOCKING, "RES: %s: Got share of globalScheddReservationTreeLock lock, value = %d\n", fn,
             globalScheddReservationTreeLock.value());
}

// Ends both kinds of hold: print_Reservation and syncReservations call it after the shared lock,
// the others after the exclusive one.
void KwDaemon::unlockReservationTree(const char* fn) {
    dprintfx(D_LOCKING, "RES: %s: Releasing globalScheddReservationTreeLock, value = %d\n", fn,
             globalScheddReservationTreeLock.value());
    globalScheddReservationTreeLock.v();
}

// Adds no reference, so without one of its own the caller may use the result only while it holds
// the tree lock. Gives null for an unknown id.
Reservation* KwDaemon::reservationInTree(const string& id) {
    BT_Path::PathVector path;
    return static_cast<Reservation*>(reservation_path_.locate_value(path, &id));
}

// The lookup leaves the element's position in path, and the deletion works from that position, so
// nothing may change the tree between the two. The tree's reference passes to the caller, who has
// to release it.
Reservation* KwDaemon::takeReservationOut(const string& id) {
    BT_Path::PathVector path;
    auto* r = static_cast<Reservation*>(reservation_path_.locate_value(path, &id));
    if (r != nullptr) {
        reservation_path_.delete_element(path);
    }
    return r;
}

// An id already in the tree leaves the tree unchanged and the caller is not told. Callers
// therefore check for the id or take the old entry out first, under the same exclusive lock;
// otherwise the reference meant for the tree would have no owner.
void KwDaemon::putReservationIn(Reservation* reservation) {
    BT_Path::PathVector path;
    if (reservation_path_.locate_value(path, &reservation->id) == nullptr) {
        reservation_path_.insert_element(path, reservation);
    }
}

// Copies bare pointers in id order without taking references. A caller that uses them after
// unlocking must first take a reference to each, as syncReservations does.
std::vector<Reservation*> KwDaemon::reservationsInTree() {
    std::vector<Reservation*> all;
    BT_Path::PathVector path;
    for (void* e = reservation_path_.locate_first(path); e != nullptr;
         e = reservation_path_.locate_next(path)) {
        all.push_back(static_cast<Reservation*>(e));
    }
    return all;
}

void KwDaemon::readReservationQueue() {
    static const char* fn = "void KwDaemon::readReservationQueue()";
    lockReservationTree(fn);
    dprintfx(D_ARRIVAL, "RES: Calling KwDaemon::readReservationQueue\n");
    if (reservationQueue != nullptr) {
        // The tree is not emptied first: a stored reservation whose id is already present is
        // discarded and the one in the tree stays.
        for (Context* object : reservationQueue->scan_all()) {
            reservationFromSpool(object);
        }
        dprintfx(D_ARRIVAL, "RES: %s: Reservation Queue scanned -- Data size = %lld, File size = %lld\n", fn,
                 static_cast<long long>(reservationQueue->dataSize()),
                 static_cast<long long>(reservationQueue->fileSize()));
    }
    unlockReservationTree(fn);
}

int KwDaemon::reservationFromSpool(Context* object) {
    static const char* fn = "int KwDaemon::reservationFromSpool(Reservation*)";
    auto* r = dynamic_cast<Reservation*>(object);
    if (r == nullptr) {
        // Not a reservation: nobody keeps it.
        kz_discard_received(object);
        return 0;
    }
    // Called with the tree locked for write by readReservationQueue.
    if (reservationInTree(r->id) != nullptr) {
        dprintfx(D_ARRIVAL, "RES: %s: Reservation %s is already in globalScheddReservationTreePath.\n", fn,
                 r->id.data());
        kz_discard_received(r);
        return 0;
    }
    // This reference belongs to the tree. It is taken before the insertion, and syncReservations
    // releases it when a received reservation replaces this one.
    r->get_ref(fn);
    putReservationIn(r);
    string dump;
    dprintfx(D_ARRIVAL,
             "RES: KwDaemon::reservationFromSpool: Reservation %s has been added to "
             "globalScheddReservationTreePath(size=%d).\n",
             r->id.data(), reservation_tree_.count());
    dprintfx(D_ARRIVAL, "\n%s\n", r->to_string(dump).data());
    return 0;
}

// Draws the number under the exclusive tree lock, the same lock under which syncReservations calls
// setCluster on the queue, so the two cannot interleave. Returns -1 when there is no queue or the
// queue itself answers -1.
int KwDaemon::createRid() {
    static const char* fn = "int KwDaemon::createRid()";
    lockReservationTree(fn);
    int number = reservationQueue != nullptr ? reservationQueue->getCluster() : -1;
    unlockReservationTree(fn);
    if (number == -1) {
        dprintfx(D_ALWAYS | D_ERROR, "Error: reservationQueue return -1 as the next Reservation ID.\n");
        return -1;
    }
    return number;
}

void KwDaemon::print_Reservation(const char* file) {
    static const char* fn = "void KwDaemon::print_Reservation(char*)";
    if (!dprintf_flag_is_set(D_STEPDUMP)) {
        return;
    }
    lockReservationTreeShared(fn);
    // An empty tree writes nothing, so a dump file from an earlier call keeps its old content.
    if (!reservation_tree_.empty()) {
        std::string text;
        for (Reservation* r : reservationsInTree()) {
            string dump;
            text += r->to_string(dump).data();
            text += "\n\n";
        }
        write_dump_file(file, text.data(), text.size());
    }
    unlockReservationTree(fn);
}

int KwDaemon::syncReservations(KzStream& stream) {
    static const char* fn = "int KwDaemon::syncReservations(KzStream&)";
    static const char* label = "KwDaemon::syncReservations";
    dprintfx(0x100100000ULL, "RES_SYNC: Sending all reservations to CM.\n");
    lockReservationTreeShared(fn);
    std::vector<Reservation*> mine = reservationsInTree();
    // The references keep the collected reservations alive once the tree lock is released, so the
    // slow network transfer below does not block other users of the tree, even if one of them
    // takes a reservation out meanwhile.
    for (Reservation* r : mine) {
        r->get_ref(label);
    }
    unlockReservationTree(fn);

    // Every collected reservation's reference is given back, also after a failed route.
    int rc = 1;
    size_t sent = 0;
    // The increment also runs after a failed route, so sent counts the failed reservation, whose
    // reference the body has already released. With five reservations and a failure at index 2,
    // the loop ends with sent at 3, and the loop below releases indexes 3 and 4.
    for (; sent < mine.size() && rc; ++sent) {
        Reservation* r = mine[sent];
        // Held shared only while this one reservation is routed, so its content cannot change
        // halfway through the encoding.
        r->lock().pr();
        dprintfx(D_ARRIVAL, "RES_SYNC: Sending reservation %s.\n", r->id.data());
        Element* e = r;
        rc = stream.route(e);
        r->lock().v();
        r->rel_ref(label);
        if (!rc) {
            dprintfx(D_ALWAYS | D_ERROR, "RES_SYNC: Error sending reservations to CM.\n");
        }
    }
    for (size_t i = sent; i < mine.size(); ++i) {
        mine[i]->rel_ref(label);
    }
    // After a failed send neither the marker nor the end of record follows, nothing is received
    // and the tree stays as it was.
    if (!rc) {
        return 0;
    }
    dprintfx(D_ARRIVAL, "RES_SYNC: Sending end of reservations marker.\n");
    // An integer in place of a reservation ends the list. The receiving loop below likewise
    // recognises the end by the element's type and does not look at its value.
    IntegerElement marker(-1);
    Element* m = &marker;
    if (!(rc = stream.route(m))) {
        dprintfx(D_ALWAYS | D_ERROR, "RES_SYNC: Error sending end of reservations marker to CM.\n");
        return rc;
    }
    dprintfx(D_ARRIVAL, "RES_SYNC: Sending endofrecord.\n");
    if (!(rc = stream.endofrecord(1))) {
        dprintfx(D_ALWAYS | D_ERROR, "RES_SYNC: Error sending endofrecord to CM.\n");
        return rc;
    }

    // From here the same stream is read. The switch comes after endofrecord, when the whole
    // outgoing list has been written.
    stream.decode();
    dprintfx(0x100100000ULL, "RES_SYNC: Receiving reservations from CM.\n");
    std::vector<Reservation*> received;
    for (;;) {
        Element* e = nullptr;
        if (!(rc = Element::route_decode(stream, e))) {
            dprintfx(D_ALWAYS | D_ERROR, "RES_SYNC: Error receiving reservations from CM.\n");
            break;
        }
        auto* r = e->sub_type() == KZ_RESERVATION ? dynamic_cast<Reservation*>(e) : nullptr;
        if (r == nullptr) {
            if (e->sub_type() == KZ_INTEGER) {
                dprintfx(D_ARRIVAL, "RES_SYNC: End of reservations from CM.\n");
            } else {
                dprintfx(D_ALWAYS | D_ERROR, "RES_SYNC: Received unexpected data type (%d:%s) from CM.\n",
                         e->sub_type(), type_to_string(e->sub_type()));
            }
            kz_discard_received(e);
            break;
        }
        // Held through the receiving loop and then handed to the tree by putReservationIn, which
        // is why no release of r follows.
        r->get_ref(label);
        dprintfx(D_ARRIVAL, "RES_SYNC: Receiving reservation %s, update_count %d, from CM.\n", r->id.data(),
                 r->updateCount);
        received.push_back(r);
    }

    // Those received are taken over even when the list broke off.
    for (Reservation* r : received) {
        // Locked anew for each reservation, so other threads get their turn in between. Taking out
        // the old one and putting in the new one happen under a single hold, so no thread that
        // locks the tree finds the id missing.
        lockReservationTree(fn);
        if (Reservation* old = takeReservationOut(r->id)) {
            dprintfx(D_ARRIVAL, "RES_SYNC: Replacing existing reservation with reservation from CM.\n");
            // The result is only logged: with no queue (q is -1) or a failed update, the tree
            // still takes the received reservation.
            int q = reservationQueue != nullptr ? reservationQueue->update(r->id, *r) : -1;
            dprintfx(D_ARRIVAL, "RES_SYNC: Update Reservation %s in ReservationQueue, rc=%d.\n", r->id.data(),
                     q);
            // Gives back the tree's reference to the replaced reservation. A thread that took its
            // own reference earlier, such as another exchange still sending it, can go on using
            // the object.
            old->rel_ref(label);
        } else {
            int q = -1;
            if (reservationQueue != nullptr) {
                // Tells the queue that createRid draws from about a number assigned elsewhere,
                // before the new record is stored.
                reservationQueue->setCluster(r->number);
                q = reservationQueue->store(r->id, *r);
            }
            dprintfx(D_ARRIVAL, "RES_SYNC: Store Reservation %s in ReservationQueue, rc=%d.\n", r->id.data(),
                     q);
        }
        putReservationIn(r);
        unlockReservationTree(fn);
    }
    dprintfx(0x100100000ULL, "RES_SYNC: Sent %d reservations to CM, received %d reservations from CM.\n",
             static_cast<int>(mine.size()), static_cast<int>(received.size()));
    return rc;
}
