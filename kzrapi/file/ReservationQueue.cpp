/*
 * Passes reservations to the object operations JobQueue provides, with the queue type fixed at
 * construction. Both scans collect the complete list first and hand objects out only afterwards.
 */
#include "kzrapi/file/ReservationQueue.h"

#include "kzrapi/model/Context.h"

ReservationQueue::ReservationQueue(const char* path, int flags, mode_t mode, SpoolErrorFn onSpoolError)
    : JobQueue(path, flags, mode, std::move(onSpoolError), RESERVATION_QUEUE) {}

int ReservationQueue::store(const string& id, Context& reservation) {
    return storeObject(id, reservation, 1);
}

int ReservationQueue::update(const string& id, Context& reservation) {
    return updateObject(id, reservation);
}

int ReservationQueue::eliminate(const string& id) {
    return eliminateObject(id);
}

std::vector<Context*> ReservationQueue::scan_all() {
    std::vector<Context*> all;
    scanObjects(all);
    return all;
}

int ReservationQueue::scan(int (*callback)(Context*)) {
    std::vector<Context*> all;
    if (scanObjects(all) < 0) {
        return -1;
    }
    // The callback's return value is ignored, so it cannot end the scan early. Without a callback
    // nobody takes the objects over, so they are discarded here and still counted.
    for (Context* c : all) {
        if (callback != nullptr) {
            callback(c);
        } else {
            kz_discard_received(c);
        }
    }
    return static_cast<int>(all.size());
}
