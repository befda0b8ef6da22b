// ReservationQueue: the job manager's copy of its reservations, a JobQueue on the file reservation_queue of
// the spool (reservation_queue.dir / reservation_queue.pag). Each reservation is stored under its id; its
// number comes from the queue's counter (getCluster, setCluster). The objects travel in their tagged
// Context form and come back through the factory of the type they were written as.
#pragma once

#include "kzrapi/file/JobQueue.h"

class ReservationQueue : public JobQueue {
public:
    ReservationQueue(const char* path, int flags, mode_t mode, SpoolErrorFn onSpoolError);
    template <class R, class T>
    ReservationQueue(const char* path, int flags, mode_t mode, R (*callback)(T*, const char*), T* arg)
        : JobQueue(path, flags, mode, callback, arg, RESERVATION_QUEUE) {}

    // Writes the reservation under its id, over a stored one of that id. 0, or -1 with errno.
    int store(const string& id, Context& reservation);
    // Rewrites a stored reservation; -1 with ENOENT when none has that id.
    int update(const string& id, Context& reservation);
    // Removes the reservation; 0 also when none has that id.
    int eliminate(const string& id);
    // Every stored reservation, each a new object that the caller owns; unreadable records are set aside.
    std::vector<Context*> scan_all();
    // Hands every stored reservation to the callback; the number of them, or -1 with errno.
    int scan(int (*callback)(Context*));
};
