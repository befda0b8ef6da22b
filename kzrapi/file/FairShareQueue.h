// FairShareQueue: the job manager's fair-share table on disk, a JobQueue on the file fair_share_queue of
// the spool (fair_share_queue.dir / fair_share_queue.pag). Each entry of the table is stored under its
// name (the table's key of a user or group); the objects travel in their tagged Context form and come back
// through the factory of the type they were written as.
#pragma once

#include "kzrapi/file/JobQueue.h"

class FairShareQueue : public JobQueue {
public:
    FairShareQueue(const char* path, int flags, mode_t mode, SpoolErrorFn onSpoolError);
    template <class R, class T>
    FairShareQueue(const char* path, int flags, mode_t mode, R (*callback)(T*, const char*), T* arg)
        : JobQueue(path, flags, mode, callback, arg, FAIRSHARE_QUEUE) {}

    // Writes the entry under its name, over a stored one. 0, or -1 with errno.
    int store(const string& name, Context& entry);
    // Removes the entry; 0 also when none has that name.
    int eliminate(const string& name);
    // Removes every entry.
    int clear();
    // Every stored entry, each a new object that the caller owns; unreadable records are set aside.
    std::vector<Context*> scan_all();
};
