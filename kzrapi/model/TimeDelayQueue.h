// TimeDelayQueue: objects (Contexts) that fall due at a time of their own, handed to process() on the
// timer thread once that time has come.
//
// A subclass gives each object's due time in seconds since the epoch (get_timestamp), may set it as the
// object is queued (set_timestamp, called by enqueue before the object is placed), and does the work
// (process). The queue keeps its objects in the order of the compare function given to its constructor
// (negative: the left one first; objects that compare equal keep the order they were queued in), holds a
// reference on each, and runs its timer for the first one: at that time process() is called, with the
// control lock held (lock_needed), for every object that is due, in queue order. process() takes its
// object out (dequeue) or queues it again for a later time; an object that is still queued and still due
// after its process() returns is taken out by the queue, so that no object is processed twice for one due
// time.
//
// enqueue and dequeue may be called from any thread, process() included; the queue's own lock is never held
// while process() runs. The destructor stops the timer first, then drops what is still queued.
#pragma once

#include <mutex>
#include <vector>

#include "kzrapi/thread/IntervalTimer.h"

class Context;

class TimeDelayQueue : public IntervalTimer {
public:
    using Compare = int (*)(Context* left, Context* right);

    explicit TimeDelayQueue(Compare compare, const char* name = "TimeDelayQueue");
    ~TimeDelayQueue() override;
    TimeDelayQueue(const TimeDelayQueue&) = delete;
    TimeDelayQueue& operator=(const TimeDelayQueue&) = delete;

    int lock_needed() override { return 1; }

    // The object's due time (seconds since the epoch).
    virtual int get_timestamp(Context* object) = 0;
    virtual void set_timestamp(Context*) {}
    // The work of a due object; the result is not used.
    virtual int process(Context* object) = 0;

    // Queues the object (a reference is taken): 1, or 0 when it is null or queued already.
    int enqueue(Context* object);
    // Takes the object out (its reference is released): 1, or 0 when it is not queued.
    int dequeue(Context* object);
    bool contains(Context* object) const;
    int size() const;

    void IntervalAction() override;

private:
    // Sets the timer for the first object (stops it when the queue is empty). Caller holds lock_.
    void reschedule_locked();
    // Removes the object without releasing it: true when it was queued. Caller holds lock_.
    bool remove_locked(Context* object);

    Compare compare_;
    mutable std::mutex lock_;
    std::vector<Context*> queue_;
};
