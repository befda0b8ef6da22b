// StartdShutdownOutboundTransaction (27): tells the collector, or the resource manager, that this execution
// daemon is going away. The body is empty: the record ends right after the route word; nothing is
// answered.
//
// The shutdown waits on a semaphore ("shutdown_sync", a counting one that starts at 0) once for each report
// a queue took. The report posts it exactly once, whatever becomes of it: after it was sent, after a failed
// attempt (which is not retried), or when the queue cancels it unsent (the frame's queues shut down), so
// the shutdown never waits for a report that no longer goes anywhere.
#pragma once

#include <atomic>

#include "kzrapi/net/TransAction.h"

class Semaphore;

class StartdShutdownOutboundTransaction : public OutboundTransAction {
public:
    explicit StartdShutdownOutboundTransaction(Semaphore* shutdown_sync);

    void do_command() override;
    int reInit(int) override;
    void cancel() override;

private:
    // Posts the semaphore unless this report has done so already.
    void release();

    Semaphore* shutdown_sync_;
    std::atomic<bool> released_{false};
};
