// StatusChangeQueue: the (machine name, interface address) pairs whose heartbeat state changed and are
// still to be reported, with their lock ("Status Change Queue Lock") and the event that wakes the
// send-status thread. The heartbeat reception and the status management run append; the send-status thread
// takes the whole queue at each wake-up. A status management run holds the lock for the whole run
// (hold/release with appendHeld).
#pragma once

#include <utility>
#include <vector>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/thread/Event.h"
#include "kzrapi/thread/Semaphore.h"

class StatusChangeQueue {
public:
    using Change = std::pair<string, string>;

    StatusChangeQueue();

    // Appends one change under the lock.
    void append(const string& machine, const string& address, const char* fn);
    // The lock for a whole run, and what a holder does meanwhile.
    void hold(const char* fn);
    void release(const char* fn);
    void appendHeld(const string& machine, const string& address);
    const std::vector<Change>& held() const { return changes_; }

    // Posts the event unless it is posted already.
    void post();
    // Waits until the event is posted.
    void wait();
    // Under the lock: the queued changes (the queue is emptied) and the event reset, so that a change
    // queued after it posts the event again.
    std::vector<Change> take(const char* fn);

    int size(const char* fn);

private:
    Semaphore lock_;
    Event event_;
    std::vector<Change> changes_;
};
