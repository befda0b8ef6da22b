// The common base of everything that can be posted: locks (Semaphore), events (Event), interval timers
// (IntervalTimer) and streams. A Timer posts its SynchronizationEvent when it expires, and the process
// manager posts the one of a child when the child ends, by calling post_ready().
#pragma once

class SynchronizationEvent {
public:
    SynchronizationEvent() = default;
    virtual ~SynchronizationEvent();
    SynchronizationEvent(const SynchronizationEvent&) = delete;
    SynchronizationEvent& operator=(const SynchronizationEvent&) = delete;

    // Posts the object: a Semaphore releases one hold (v), an Event is posted with 0 unless it was posted
    // already, an IntervalTimer releases its "interval timer synch" lock. The default does nothing.
    virtual void post_ready();
};
