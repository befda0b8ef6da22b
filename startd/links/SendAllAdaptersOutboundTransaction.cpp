/*
 * Encodes a machine's adapter list into a memory buffer when the transaction is built, and later
 * copies that buffer to the manager's connection. The machine is read only in the constructor,
 * under its lock, so do_command needs no lock and sends the state of that moment, however late or
 * often it runs. The creator must check encoded() before queueing.
 */
#include "startd/links/SendAllAdaptersOutboundTransaction.h"

#include <cstdlib>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzAggregateAdapter.h"
#include "kzrapi/stream/NetStream.h"
#include "kzrapi/stream/RouteWord.h"
#include "kzrapi/thread/Thread.h"
#include "startd/machine/StartdMachine.h"

namespace {

constexpr const char* kFn =
    "SendAllAdaptersOutboundTransaction::SendAllAdaptersOutboundTransaction(unsigned int)";

}  // namespace

const char* SendAllAdaptersOutboundTransaction::connectionStateName(int state) {
    // The state is the index, so the order of the entries matters: 11 gives ErrDown and 21, the
    // last, ErrNotConfigured. A state outside the table, such as -1 or 22, reads NOT READY.
    static const char* const names[] = {
        "READY",       "ErrNotConnected", "ErrNotInitialized", "ErrNTBL",         "ErrNTBL",     "ErrAdapter",
        "ErrInternal", "ErrPerm",         "ErrVRTD",           "ErrInternal",     "ErrInternal", "ErrDown",
        "ErrAdapter",  "ErrInternal",     "ErrType",           "ErrNTBLVersion",  "NOT READY",   "ErrNRT",
        "ErrNRT",      "ErrNRTVersion",   "ErrDown",           "ErrNotConfigured"};
    constexpr int count = static_cast<int>(sizeof names / sizeof names[0]);
    return state >= 0 && state < count ? names[state] : "NOT READY";
}

SendAllAdaptersOutboundTransaction::SendAllAdaptersOutboundTransaction(int destination,
                                                                       StartdMachine* machine)
    : OutboundTransAction(120, SOCKET_STREAM) {
    source_kind = KIND_STARTD;
    destination_kind = destination;
    dprintfx(D_STEP, "SendAllAdapters: Preparing machine object buffer with adapter list.\n");
    if (machine == nullptr) {
        dprintfx(D_ALWAYS, "SendAllAdapters: Failed to buffer machine context.\n");
        return;
    }
    // One read hold covers both the logging and the encoding, so both show the same list; a failed
    // encoding still reaches the unlock at the end.
    machine->lockRead(kFn);
    if (dprintf_flag_is_set(D_HEARTBEAT)) {
        for_each_interface(machine->adapters(), [&](KzAdapter* a, bool) {
            dprintfx(
                D_HEARTBEAT,
                "HB: Sending adapter from %s:\n\t name(%s)\n\t address(%s)\n\t netmask (%s)\n\t connection "
                "state(%s)\n",
                machine->name().data(), a->interfaceName().data(), a->interfaceAddress().data(),
                a->interfaceNetmask().data(), connectionStateName(a->connectionState()));
            return true;
        });
    }
    // Built from both kinds, which therefore have to be set before this point.
    buffer_stream_.set_command(kz_route_word(source_kind, destination_kind, code_));
    buffer_stream_.encode();
    // The whole list is sent: the receiver's list is replaced by it.
    buffer_stream_.listMode = 0;
    if (!buffer_stream_.route_and_flush(machine, &buffer_)) {
        dprintfx(D_ALWAYS, "SendAllAdapters: Failed to buffer machine context.\n");
    }
    buffer_stream_.set_command(0);
    machine->unlock(kFn);
}

SendAllAdaptersOutboundTransaction::~SendAllAdaptersOutboundTransaction() {
    // Freed only here, because a retry sends the same buffer again.
    std::free(buffer_.dptr);
}

const char* SendAllAdaptersOutboundTransaction::destinationName() const {
    switch (destination_kind) {
        case KIND_RESOURCE_MANAGER:
            return "Resource Manager";
        case KIND_REGION_MANAGER:
            return "Region Manager";
        default:
            return "Central Manager";
    }
}

void SendAllAdaptersOutboundTransaction::set_thread_control() {
    Thread::loseControl();
}

void SendAllAdaptersOutboundTransaction::do_command() {
    const char* to = destinationName();
    dprintfx(D_STEP, "SendAllAdapters: Sending machine object buffer with adapter list to %s.\n", to);
    auto* out = dynamic_cast<NetStream*>(stream_);
    stream_->encode();
    // A stream that is not a NetStream cannot take the buffer and counts as a failed send.
    status = out != nullptr && out->route(&buffer_);
    if (!status) {
        dprintfx(D_ALWAYS, "SendAllAdapters: Failed to send machine's adapter list to %s.\n", to);
        return;
    }
    status = stream_->endofrecord(1);
    if (!status) {
        dprintfx(D_ALWAYS, "SendAllAdapters: Failed to send endofrecord to %s.\n", to);
    }
}

int SendAllAdaptersOutboundTransaction::reInit(int) {
    // The argument is ignored and the object counts for itself. The old count is compared, so the
    // first kRetryLimit calls answer 1 and later ones 0.
    return retry_count_++ < kRetryLimit ? 1 : 0;
}
