#include "kzrapi/thread/Mutex.h"

#include "kzrapi/thread/Thread.h"

void Mutex::lock() {
    if (m_.try_lock()) {
        return;
    }
    Thread::ControlGap gap;
    m_.lock();
}

void Mutex::unlock() {
    m_.unlock();
}

bool Mutex::try_lock() {
    return m_.try_lock();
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
