/*
 * Keeps a value, a posted flag and a post counter under one mutex. One condition variable serves
 * two conditions: a post arriving, and the last waiter leaving, which the destructor awaits. Paths
 * that block let go of m_ before giving up the control lock.
 */
#include "kzrapi/thread/Event.h"

#include "kzrapi/thread/Thread.h"

Event::Event() = default;

Event::~Event() {
    std::unique_lock<std::mutex> lk(m_);
    if (!posted_) {
        do_post(-1);
    }
    if (waiters_ > 0) {
        lk.unlock();
        Thread::ControlGap gap;
        lk.lock();
        cv_.wait(lk, [this] { return waiters_ == 0; });
        lk.unlock();
    }
}

void Event::do_post(int value) {
    value_ = value;
    posted_ = true;
    // Lets a waiter notice a post that a reset() hid: with seen 4, posts_ 5 ends its wait though
    // posted_ is false again.
    ++posts_;
    cv_.notify_all();
}

void Event::post(int value) {
    std::lock_guard<std::mutex> lk(m_);
    do_post(value);
}

void Event::post_ready() {
    std::lock_guard<std::mutex> lk(m_);
    if (!posted_) {
        do_post(0);
    }
}

int Event::wait() {
    std::unique_lock<std::mutex> lk(m_);
    if (posted_) {
        return value_;
    }
    lk.unlock();
    Thread::ControlGap gap;
    lk.lock();
    ++waiters_;
    // Wake on any post made after this wait began, even if the event was reset again since.
    const unsigned long seen = posts_;
    cv_.wait(lk, [this, seen] { return posted_ || posts_ != seen; });
    const int value = value_;
    // The last waiter out wakes a destructor waiting for zero.
    if (--waiters_ == 0) {
        cv_.notify_all();
    }
    lk.unlock();
    return value;
}

void Event::reset() {
    std::lock_guard<std::mutex> lk(m_);
    posted_ = false;
}

bool Event::posted() const {
    std::lock_guard<std::mutex> lk(m_);
    return posted_;
}

int Event::value() const {
    std::lock_guard<std::mutex> lk(m_);
    return value_;
}

int Event::waiting() const {
    std::lock_guard<std::mutex> lk(m_);
    return waiters_;
}
