// KzNetProcessSpecific: the data a daemon keeps for each of its threads, in the thread's per-thread slot
// (Thread::specific). A daemon installs its subclass's maker in _allocFcn; createNew() makes one of the
// daemon's kind (a plain KzNetProcessSpecific without a maker). The thread deletes it when it ends.
#pragma once

class Thread;

class KzNetProcessSpecific {
public:
    KzNetProcessSpecific() = default;
    virtual ~KzNetProcessSpecific() = default;
    KzNetProcessSpecific(const KzNetProcessSpecific&) = delete;
    KzNetProcessSpecific& operator=(const KzNetProcessSpecific&) = delete;

    static KzNetProcessSpecific* (*_allocFcn)();
    static KzNetProcessSpecific* createNew();

    // The data of thread, made (and stored in its slot) when it has none yet; null for a null thread.
    static KzNetProcessSpecific* of(Thread* thread);
};
