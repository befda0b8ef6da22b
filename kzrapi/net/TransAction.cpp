/*
 * Implements the counted lifetime of transactions and the way their work is run. Inbound ones go
 * through reExecute, while outbound ones get their stream through executeCommand before do_command
 * runs.
 */
#include "kzrapi/net/TransAction.h"

#include <cstdio>
#include <cstdlib>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/net/MachineQueue.h"
#include "kzrapi/thread/Thread.h"

TransAction::TransAction(int code, SocketType type) : code_(code), type_(type) {}

TransAction::~TransAction() = default;

void TransAction::set_thread_control() {
    Thread::gainControl();
}

int TransAction::get_ref(const char*) {
    return ++ref_count_;
}

// The decrement is atomic, so just one caller sees 0 and deletes the object, which therefore must
// come from new. After an answer of 0 the transaction must not be used again.
int TransAction::rel_ref(const char* label) {
    int count = --ref_count_;
    if (count < 0) {
        std::fprintf(
            stderr, "%s: reference count of transaction %d at %p released below zero (%d), label %s.\n",
            dprintf_command(), code_, static_cast<void*>(this), count, label == nullptr ? "NULL" : label);
        std::abort();
    }
    if (count == 0) {
        delete this;
    }
    return count;
}

// Nothing in this method gives the control lock back after the work.
int TransAction::reExecute() {
    set_thread_control();
    log_trans_start();
    do_command();
    log_trans_end();
    return 1;
}

InboundTransAction::InboundTransAction(int code, NetRecordStream* stream, Machine* peer)
    : TransAction(code, SOCKET_STREAM), stream_(stream), peer_(peer) {
    status = 1;
}

OutboundTransAction::OutboundTransAction(int code, SocketType type) : TransAction(code, type) {}

void OutboundTransAction::executeCommand(KzStream* stream) {
    stream_ = stream;
    if (stream_ != nullptr) {
        stream_->set_command(routeFlag());
    }
    do_command();
}

void OutboundTransAction::purge() {
    // Read once, so the pointer tested is the one called even if dequeued clears queue_ meanwhile.
    MachineQueue* queue = queue_;
    if (queue != nullptr) {
        queue->purgeTransaction(this);
    }
}
