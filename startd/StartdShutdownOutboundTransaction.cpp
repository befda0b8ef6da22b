/*
 * Sending, a failed attempt and cancellation all end in release(), whose atomic flag lets just one
 * of them post the semaphore.
 */
#include "startd/StartdShutdownOutboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/stream/NetStream.h"
#include "kzrapi/thread/Semaphore.h"

StartdShutdownOutboundTransaction::StartdShutdownOutboundTransaction(Semaphore* shutdown_sync)
    : OutboundTransAction(27, SOCKET_STREAM), shutdown_sync_(shutdown_sync) {}

void StartdShutdownOutboundTransaction::release() {
    // exchange returns the previous value, so of two racing callers one sees false and posts; the
    // other sees true.
    if (shutdown_sync_ != nullptr && !released_.exchange(true)) {
        shutdown_sync_->post();
    }
}

void StartdShutdownOutboundTransaction::do_command() {
    static const char* fn = "virtual void StartdShutdownOutboundTransaction::do_command()";
    auto* net = dynamic_cast<NetStream*>(stream_);
    dprintfx(D_XDR, "%s, fd = %d.\n", fn, net != nullptr ? net->get_fd() : -1);
    stream_->encode();
    status = stream_->endofrecord(1);
    // A failed send posts nothing here; that is left to reInit() or cancel().
    if (status) {
        release();
    }
}

int StartdShutdownOutboundTransaction::reInit(int) {
    release();
    return 0;
}

void StartdShutdownOutboundTransaction::cancel() {
    release();
}
