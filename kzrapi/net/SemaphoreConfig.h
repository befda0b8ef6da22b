// SemaphoreConfig: the process's configuration lock.
//
// A read/write lock (a Semaphore(1, 0, 0)) that knows which thread holds what. Readers of the configuration
// hold it shared: the frame calls config() holding it shared, and the threads that serve inbound
// transactions hold it shared while a transaction runs. Whatever replaces the configuration (a
// reconfiguration on SIGHUP, the drain and notice transactions, the shutdown) takes it for writing.
//
// v() releases what the calling thread holds: its shared hold when it has one, else its exclusive hold.
// A thread that holds nothing releases nothing (traced under D_LOCKING): code written for "release the
// hold I was called with, then take the lock for writing" is then also safe where it was called without a
// hold (a shutdown that runs from a signal handler rather than from config()), instead of handing out a
// second exclusive hold.
//
// The lock*/unlock members add the traces that the daemons write around it (flags 0x20), with fn the
// caller's function name:
//     "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n"
//     "%s: Got Configuration write lock, (Current state is %s)\n"
//     "LOCK: %s: Attempting to lock Configuration for read, (Current state is %s)\n"
//     "%s: Got Configuration read lock, (Current state is %s, shared locks = %d)\n"
//     "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n"
#pragma once

#include <mutex>
#include <thread>
#include <vector>

#include "kzrapi/thread/Semaphore.h"

class SemaphoreConfig : public Semaphore {
public:
    SemaphoreConfig();

    // Exclusive, shared, release (see above). They hide Semaphore's members of the same names.
    // These carry no thread-safety annotations: the lock is held across calls (a connection thread holds
    // it shared around every transaction it serves, and a transaction that replaces the configuration
    // trades that hold for the write lock in its start and end hooks), which the analysis cannot follow.
    void p();
    void pr();
    void v();

    // The same with the configuration lock traces.
    void lockWrite(const char* fn);
    void lockRead(const char* fn);
    void unlock(const char* fn);

    // What the calling thread holds.
    int sharedHolds() const;
    bool heldExclusive() const;

private:
    struct Holds {
        std::thread::id thread;
        int shared = 0;
        int exclusive = 0;
    };
    // The calling thread's record (made when make is true), or null.
    Holds* mine(bool make);
    const Holds* mine() const;
    void forget_if_empty();

    mutable std::mutex holds_lock_;
    std::vector<Holds> holds_;
};
