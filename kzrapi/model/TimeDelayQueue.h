// TimeDelayQueue: Contexts kept in time order, each handed to process() once its time has come.
//
// A subclass gives each element's time (get_timestamp, seconds since the epoch of the clock in use) and
// what happens when it is due (process, which takes the element out of the queue itself: dequeue). The
// order is the compare function's (its sign: the earlier first, ties as the function decides); enqueue puts
// an element at its place (an element queued already moves to its new place), and the queue holds one
// reference on each element it holds.
//
// The timer: the queue is an IntervalTimer whose interval is the time until its earliest element (stopped
// while it is empty). Each run hands every element that is due at that moment to process(), in order, each
// with a reference held across the call, and without the queue's lock, so that process may enqueue and
// dequeue (this queue's elements too). runDue(now) does the same for a given time (tests, and a daemon that
// drives the queue itself).
#pragma once

#include <mutex>
#include <vector>

#include "kzrapi/model/Context.h"
#include "kzrapi/thread/IntervalTimer.h"

class TimeDelayQueue : public IntervalTimer {
public:
    using Compare = int (*)(Context*, Context*);

    TimeDelayQueue(Compare compare, const char* name);
    ~TimeDelayQueue() override;

    int lock_needed() override { return 1; }
    void IntervalAction() override;

    virtual int get_timestamp(Context* element) = 0;
    virtual void set_timestamp(Context*) {}
    virtual int process(Context* element) = 0;

    void enqueue(Context* element);
    // 1 when the element was in the queue (and is taken out), else 0.
    int dequeue(Context* element);
    bool contains(Context* element) const;
    int size() const;
    // The elements in order, for logs and tests (not referenced).
    std::vector<Context*> elements() const;
    // Hands every element due at now to process(); answers how many were handed.
    int runDue(long long now);

private:
    // Sets the timer to the earliest element (the caller holds m_).
    void rearm(long long now);

    Compare compare_;
    mutable std::mutex m_;
    std::vector<Context*> elements_;
};
