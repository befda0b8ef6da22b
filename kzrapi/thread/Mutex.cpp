#include "kzrapi/thread/Mutex.h"

#include "kzrapi/thread/Thread.h"

// The lock primitive itself: it changes the state the capability stands for, which the analysis cannot see.
void Mutex::lock() KZ_NO_THREAD_SAFETY_ANALYSIS {
    if constexpr (LockOrder::checked) {
        LockOrder::waiting(this, lock_class_, false);
    }
    if (!m_.try_lock()) {
        Thread::ControlGap gap;
        m_.lock();
    }
    if constexpr (LockOrder::checked) {
        LockOrder::acquired(this, lock_class_, false);
    }
}

// The lock primitive itself: it changes the state the capability stands for, which the analysis cannot see.
void Mutex::unlock() KZ_NO_THREAD_SAFETY_ANALYSIS {
    if constexpr (LockOrder::checked) {
        if (lock_class_ != nullptr) {
            LockOrder::released(this);
        }
    }
    m_.unlock();
}

// The lock primitive itself: it changes the state the capability stands for, which the analysis cannot see.
bool Mutex::try_lock() KZ_NO_THREAD_SAFETY_ANALYSIS {
    if (!m_.try_lock()) {
        return false;
    }
    if constexpr (LockOrder::checked) {
        LockOrder::acquired(this, lock_class_, false);
    }
    return true;
}

void Condition::wait(Mutex& mutex) {
    Thread::ControlGap gap;
    std::unique_lock<std::mutex> lk(mutex.m_, std::adopt_lock);
    cv_.wait(lk);
    lk.release();
}

void Condition::signal() {
    cv_.notify_one();
}

void Condition::broadcast() {
    cv_.notify_all();
}
