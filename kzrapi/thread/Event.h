// Event: a value posted once and waited for by any number of threads.
//
// post(value) stores the value, marks the event posted and wakes every waiter; wait() answers the posted
// value, at once when the event is posted already. reset() makes it unposted again (the value is kept
// until the next post). post_ready() posts 0 unless the event was posted already: a Timer or the process
// manager post an Event this way, so 0 means "the timer expired" or "the child ended".
//
// Destroying an event that is not posted (never posted, or reset since) posts -1, so that its waiters wake
// with -1; the destructor then waits until every waiter has left wait() before the event goes away.
// Destroying a posted event posts nothing.
#pragma once

#include <condition_variable>
#include <mutex>

#include "kzrapi/thread/SynchronizationEvent.h"

class Event : public SynchronizationEvent {
public:
    Event();
    ~Event() override;

    void post_ready() override;
    void post(int value);
    // Waits until the event is posted (giving up the control lock while it waits); answers the value.
    int wait();
    void reset();

    bool posted() const;
    // The value of the last post (0 before any).
    int value() const;
    // The number of threads waiting in wait().
    int waiting() const;

private:
    void do_post(int value);

    mutable std::mutex m_;
    std::condition_variable cv_;
    bool posted_ = false;
    unsigned long posts_ = 0;
    int value_ = 0;
    int waiters_ = 0;
};
