/*
 * Sends an empty record and wakes the thread waiting on the semaphore; do_command, reInit, cancel
 * and the destructor all end in post, so whichever comes first releases it.
 */
#include "schedd/ScheddShutdownOutboundTransaction.h"

#include "kzrapi/stream/KzStream.h"
#include "kzrapi/thread/Semaphore.h"

ScheddShutdownOutboundTransaction::ScheddShutdownOutboundTransaction(Semaphore* done)
    : OutboundTransAction(24, SOCKET_STREAM), done_(done) {}

ScheddShutdownOutboundTransaction::~ScheddShutdownOutboundTransaction() {
    // A transaction dropped without a run still releases its waiter.
    post();
}

void ScheddShutdownOutboundTransaction::do_command() {
    status = stream_->endofrecord(1);
    post();
}

int ScheddShutdownOutboundTransaction::reInit(int) {
    post();
    return 0;
}

void ScheddShutdownOutboundTransaction::post() {
    // exchange answers the old value, so just the first caller sees false and posts.
    if (done_ != nullptr && !posted_.exchange(true)) {
        done_->v();
    }
}
