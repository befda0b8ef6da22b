/*
 * Takes in an execution daemon's adapter list in two stages. commandFilter reads the whole buffer
 * and compares the machine it names with the sender; do_command then queues the stored buffer on
 * that machine, where apply changes the record under the machine lock and raises the event. The
 * filter has to run first, since do_command reads nothing from the stream and relies on received_
 * and buffer_.
 */
#include "resmgr/SendAllAdaptersInboundTransaction.h"

#include <cstdlib>
#include <vector>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/RmEvent.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/thread/Thread.h"
#include "resmgr/MachineMonitor.h"
#include "resmgr/NotCurrentAdapters.h"
#include "resmgr/rmdSchedulerRegistrationManager.h"

// Decodes a copy of the bytes into a scratch machine, so the buffer stays intact for the later
// decode and no live record is touched.
string reported_machine_name(const datum& buffer) {
    if (buffer.dptr == nullptr || buffer.dsize <= 0) {
        return string();
    }
    const auto* p = reinterpret_cast<const unsigned char*>(buffer.dptr);
    MemoryStream in(std::vector<unsigned char>(p, p + buffer.dsize));
    Ref<KzMachine> scratch(new KzMachine(), "reported_machine_name");
    Element* target = scratch.get();
    in.decode();
    if (!Element::route_decode(in, target)) {
        return string();
    }
    return scratch->name();
}

SendAllAdaptersInboundTransaction::SendAllAdaptersInboundTransaction(NetRecordStream* stream, Machine* peer)
    : InboundColTransAction(120, stream, peer) {}

SendAllAdaptersInboundTransaction::~SendAllAdaptersInboundTransaction() {
    // Frees the buffer only if it was never handed on, as after a refusal by the filter; otherwise
    // the pointer is null and free does nothing.
    std::free(buffer_.dptr);
}

int SendAllAdaptersInboundTransaction::commandFilter() {
    stream_->decode();
    received_ = stream_->route(&buffer_) != 0;
    if (!received_) {
        // do_command logs it.
        return 0;
    }
    ResMgrMachine* m = peerMachine();
    string named = reported_machine_name(buffer_);
    if (m == nullptr || named.empty() || Machine::nameCompare(named.data(), m->name().data()) != 0) {
        dprintfx(D_ALWAYS, "SendAllAdapters: The adapter list from %s names machine \"%s\".\n",
                 m != nullptr ? m->name().data() : stream_->sender_host().data(), named.data());
        return 3;
    }
    return 0;
}

void SendAllAdaptersInboundTransaction::set_thread_control() {
    Thread::loseControl();
}

void SendAllAdaptersInboundTransaction::do_command() {
    ResMgrMachine* m = peerMachine();
    if (!received_ || m == nullptr) {
        dprintfx(D_ALWAYS,
                 "SendAllAdapters: Cannot receive machine's adapter list buffer from Startd at %s\n",
                 m != nullptr ? m->name().data() : stream_->sender_host().data());
        status = 0;
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ SendAllAdapters machine %s\n", m->name().data());
    datum buffer = buffer_;
    // The local transaction now holds the bytes; without this reset the destructor would free them
    // while they wait in the queue.
    buffer_ = datum{nullptr, 0};
    m->queues().queueLocal(new SendAllAdaptersLocalTransaction(m, buffer, components_of(*this)));
}

void SendAllAdaptersLocalTransaction::set_thread_control() {
    Thread::loseControl();
}

int SendAllAdaptersLocalTransaction::apply(KzStream& stream) {
    static const char* fn = "SendAllAdaptersInboundTransaction::do_command";
    ResMgrMachine& m = *machine_;
    const char* name = m.name().data();
    dprintfx(D_TRANSACTION, "@@@ SendAllAdaptersLocalTransaction from %s\n", name);
    int ok;
    bool changed;
    {
        dprintfx(D_LOCKING, " LOCK: Requested lock for kzmachine for machine %s in %s\n", name, fn);
        MachineLock lock(m, fn, true);
        dprintfx(D_LOCKING, " LOCK: Acquired lock for kzmachine for machine %s in %s\n", name, fn);
        // Marking has to come before the decode, which makes the named adapters current again.
        // With A and B on record and a report of B and C, both A and B are marked, B is made
        // current and C added, and the scrub below removes A.
        m.changeAdapters([&] { mark_adapters_not_current(m.adapters(), fn); });
        ok = m.receiveAdapterList(stream);
        if (!ok) {
            status = 0;
            dprintfx(D_ALWAYS,
                     "SendAllAdaptersInboundTransaction::do_command: Error receiving machine context from "
                     "Startd at %s\n",
                     name);
        }
        m.scrubAdapterList();
        changed = m.evaluateMachineStatus() != 0;
        dprintfx(D_LOCKING, " LOCK: Released lock for kzmachine for machine %s in %s\n\n", name, fn);
    }
    // The wake-up and the event come after the block above, so neither runs under the machine lock
    // taken there.
    if (changed && components_.monitor != nullptr) {
        components_.monitor->timer().wakeup();
    }
    dprintfx(D_SCHEDULER,
             "Send KZR_MACHINE_UPDATE_ADAPTER_EVENT for machine %s to all registered processes.\n", name);
    auto* event = new MachineUpdateAdapterRmEvent();
    event->router().addHost(&m);
    components_.registry->raise(event, fn);
    return ok;
}
