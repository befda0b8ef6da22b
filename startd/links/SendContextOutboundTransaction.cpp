/*
 * Builds and sends the report of a machine's context. The constructor does all the encoding: it
 * routes the machine group instance and then the machine into buffer_stream_, and the flush leaves
 * the bytes in buffer_. do_command only copies those bytes to the connection, so a later attempt
 * needs neither the machine nor its locks.
 */
#include "startd/links/SendContextOutboundTransaction.h"

#include <cstdlib>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzMachineGroup.h"
#include "kzrapi/stream/NetStream.h"
#include "kzrapi/thread/Thread.h"
#include "startd/machine/StartdMachine.h"

SendContextOutboundTransaction::SendContextOutboundTransaction(int destination, StartdMachine* machine,
                                                               Machine* destination_machine)
    : OutboundTransAction(20, SOCKET_STREAM) {
    static const char* fn = "SendContextOutboundTransaction::SendContextOutboundTransaction(int)";
    const bool collector = destination == TO_COLLECTOR;
    // The destination's protocol version is read through the thread's peer machine while encoding.
    Thread* thread = Thread::current();
    Machine* remembered = nullptr;
    if (thread != nullptr) {
        remembered = thread->peer_machine();
        thread->set_peer_machine(destination_machine);
    }
    source_kind = KIND_STARTD;
    destination_kind = collector ? KIND_CENTRAL_MANAGER : KIND_RESOURCE_MANAGER;
    dprintfx(D_STEP, "SEND_CONTEXT: Preparing machine context buffer to send to %s.\n",
             collector ? "central manager" : "resource manager");
    buffer_stream_.set_command(kz_route_word(source_kind, destination_kind, code_));
    buffer_stream_.encode();

    bool ok = false;
    if (machine != nullptr) {
        auto instance = Ref<KzMachineGroupInstance>::adopt(machine->get_machine_group_instance(), fn);
        if (instance) {
            instance->readLock(fn);
            instance->markAll();
            Element* e = instance.get();
            ok = buffer_stream_.route(e);
            instance->unlock(fn);
        }
    }
    if (!ok) {
        dprintfx(D_ALWAYS,
                 "SEND_CONTEXT: Failed to buffer KzMachineGroupInstance portion of machine context.\n");
    } else {
        // ok can be true only when machine was not null, so no second test is needed. The
        // instance's lock is already released here, so the constructor never holds both locks at
        // once.
        machine->lockWrite(fn);
        machine->setChangebits();
        if (!buffer_stream_.route_and_flush(machine, &buffer_)) {
            dprintfx(D_ALWAYS, "SEND_CONTEXT: Failed to buffer machine context.\n");
        }
        buffer_stream_.set_command(0);
        machine->unlock(fn);
    }
    if (thread != nullptr) {
        thread->set_peer_machine(remembered);
    }
}

SendContextOutboundTransaction::~SendContextOutboundTransaction() {
    // free(nullptr) does nothing, so a report that was never encoded needs no test.
    std::free(buffer_.dptr);
}

void SendContextOutboundTransaction::do_command() {
    auto* out = dynamic_cast<NetStream*>(stream_);
    stream_->encode();
    // A stream that is not a NetStream makes the cast null, and the attempt fails here before the
    // record is ended.
    status = out != nullptr && out->route(&buffer_);
    if (!status) {
        dprintfx(D_ALWAYS, "SEND_CONTEXT: Failed to send machine context.\n");
        return;
    }
    status = stream_->endofrecord(1);
    if (!status) {
        dprintfx(D_ALWAYS, "SEND_CONTEXT: Failed to send endofrecord.\n");
    }
}

int SendContextOutboundTransaction::reInit(int) {
    // The old value is tested: 3, 2 and 1 allow another attempt, and the fourth call finds 0 and
    // refuses.
    int taken = retries_left_--;
    return taken > 0 ? 1 : 0;
}
