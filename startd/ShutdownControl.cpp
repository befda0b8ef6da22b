/*
 * Wraps the semaphore's calls in trace messages; v() gives back a write hold and a shared one
 * alike, so unlock() serves both.
 */
#include "startd/ShutdownControl.h"

#include "kzrapi/base/dprintf.h"

void ShutdownControl::lockWrite(const char* fn) {
    dprintfx(D_LOCKING, "%s: Attempting to get shutdown lock, value = %d\n", fn, lock_.value());
    lock_.p();
    dprintfx(D_LOCKING, "%s: Got shutdown lock, value = %d\n", fn, lock_.value());
}

void ShutdownControl::lockShared(const char* fn) {
    dprintfx(D_LOCKING, "%s: Attempting to get share of starter shutdown lock, value = %d\n", fn,
             lock_.value());
    lock_.pr();
    dprintfx(D_LOCKING, "%s: Got share of shutdown lock, value = %d\n", fn, lock_.value());
}

void ShutdownControl::unlock(const char* fn) {
    dprintfx(D_LOCKING, "%s: Releasing shutdown lock, value = %d\n", fn, lock_.value());
    lock_.v();
}

// The exchange succeeds only from 0, so a second call finds 1, changes nothing and returns false.
bool ShutdownControl::begin() {
    int expected = 0;
    return flag_.compare_exchange_strong(expected, 1);
}
