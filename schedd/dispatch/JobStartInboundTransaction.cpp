#include "schedd/dispatch/JobStartInboundTransaction.h"

#include "kzrapi/thread/Thread.h"
#include "schedd/dispatch/Dispatch.h"

JobStartInboundTransaction::JobStartInboundTransaction(NetRecordStream* stream, Machine* peer)
    : InboundTransAction(stream != nullptr ? static_cast<int>(stream->command() & 0xffffff) : 3, stream,
                         peer) {}

void JobStartInboundTransaction::set_thread_control() {
    Thread::loseControl();
}

void JobStartInboundTransaction::do_command() {
    // An order that could not be read or answered leaves the connection of no further use.
    if (!static_cast<Dispatch*>(data())->jobStartCommand(*stream_)) {
        status = 0;
    }
}
