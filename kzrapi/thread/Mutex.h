// Mutex and Condition: a plain mutual-exclusion lock and a condition variable on it, for the framework's
// own objects (a child process's state). Like every framework wait, lock() and wait() give up the global
// control lock while they block and take it back after.
#pragma once

#include <condition_variable>
#include <mutex>

class Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock();
    void unlock();
    bool try_lock();

private:
    friend class Condition;
    std::mutex m_;
};

class Condition {
public:
    Condition() = default;
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    // Releases the mutex (held by the caller), waits for a signal, and takes the mutex back. As with any
    // condition variable, the caller re-checks its condition in a loop.
    void wait(Mutex& mutex);
    // Wakes one waiter / every waiter.
    void signal();
    void broadcast();

private:
    std::condition_variable cv_;
};
