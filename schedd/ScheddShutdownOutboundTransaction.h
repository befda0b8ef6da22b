// ScheddShutdownOutboundTransaction (24): tells the collector or the resource manager that this job
// manager goes away. The body is empty. It posts the caller's semaphore exactly once: when the record has
// been sent, when the attempt failed (no retry), or when the queue gave it up unsent.
#pragma once

#include <atomic>

#include "kzrapi/net/TransAction.h"
#include "kzrapi/thread/ThreadSafety.h"

class Semaphore;

class ScheddShutdownOutboundTransaction : public OutboundTransAction {
public:
    explicit ScheddShutdownOutboundTransaction(Semaphore* done);
    ~ScheddShutdownOutboundTransaction() override;

    void do_command() override;
    int reInit(int) override;
    void cancel() override { post(); }

private:
    // Releases the shutdown's semaphore, which the waiting thread took: a hand-over the analysis cannot
    // follow.
    void post() KZ_NO_THREAD_SAFETY_ANALYSIS;
    Semaphore* done_;
    std::atomic<bool> posted_{false};
};
