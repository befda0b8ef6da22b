/*
 * Receives a region manager's heartbeat report in two stages. The inbound transaction reads the
 * body as one buffer, acknowledges it and queues a local transaction on the sender machine's
 * queue, which does the decoding. For each entry that second stage copies heartbeat states into
 * the known machine's interfaces, evaluates the machine and then raises an event or takes it
 * through machine_down. The machine stays write-locked through these steps, and the monitor is
 * woken once after the loop if an evaluation asked for it.
 */
#include "resmgr/HeartbeatStatusInboundTransaction.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzAggregateAdapter.h"
#include "kzrapi/model/RmEvent.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/thread/Thread.h"
#include "resmgr/MachineMonitor.h"
#include "resmgr/MachineTable.h"
#include "resmgr/RegionManagers.h"
#include "resmgr/rmdSchedulerRegistrationManager.h"

namespace {

// Calls fn(key, interface) for every interface of the machine: a plain adapter under its name, an
// aggregate's member under "aggregate/member".
void each_interface(KzMachine& m, const std::function<void(const std::string&, KzAdapter*)>& fn) {
    KzAdapterList::cursor_t cursor = nullptr;
    for (KzAdapter* a = m.adapters().next(cursor); a != nullptr; a = m.adapters().next(cursor)) {
        // An adapter that is not an aggregate, or whose cast fails, is treated as a plain one, so
        // the member loop below never sees null.
        auto* aggregate = a->isKindOf(KZ_AGGREGATE_ADAPTER) ? dynamic_cast<KzAggregateAdapter*>(a) : nullptr;
        if (aggregate == nullptr) {
            fn(std::string(a->adapterName().data()), a);
            continue;
        }
        UiLink<KzAdapter>* c = nullptr;
        for (KzAdapter* member = aggregate->nextMember(c); member != nullptr;
             member = aggregate->nextMember(c)) {
            fn(std::string(a->adapterName().data()) + "/" + member->adapterName().data(), member);
        }
    }
}

}  // namespace

int take_heartbeat_states(KzMachine& into, KzMachine& from) {
    // Reading from into a map first makes the match independent of the order of the two adapter
    // lists. With en0 up and en1 down in from, and en0 down and en2 up in into, only en0 is set
    // and the result is 1: en1 has no counterpart and en2 keeps its state.
    std::map<std::string, HeartbeatStatus_t> states;
    each_interface(
        from, [&](const std::string& key, KzAdapter* a) { states[key] = a->adapterHeartbeatStatusValue(); });
    int changed = 0;
    each_interface(into, [&](const std::string& key, KzAdapter* a) {
        auto found = states.find(key);
        if (found != states.end() && found->second != a->adapterHeartbeatStatusValue()) {
            a->setAdapterHeartbeatStatusValue(found->second);
            ++changed;
        }
    });
    return changed;
}

HeartbeatStatusInboundTransaction::HeartbeatStatusInboundTransaction(NetRecordStream* stream, Machine* peer)
    : RegionManagerInboundTransaction(206, stream, peer) {}

void HeartbeatStatusInboundTransaction::do_command() {
    ResMgrMachine* m = peerMachine();
    const char* from = m != nullptr ? m->name().data() : stream_->sender_host().data();
    dprintfx(D_TRANSACTION, "@@@ Heartbeat status from regional manager %s\n", from);
    datum buffer{nullptr, 0};
    stream_->decode();
    // The buffer is routed even when the sender has no machine record; without a record there is
    // no queue to apply the report on, so it is dropped without an ack.
    if (!stream_->route(&buffer) || m == nullptr) {
        std::free(buffer.dptr);
        dprintfx(D_ALWAYS,
                 "HeartbeatStatusInboundTransaction: Cannot receive machine context buffer from regional "
                 "manager at %s\n",
                 from);
        status = 0;
        return;
    }
    int ack = 1;
    stream_->encode();
    if (!stream_->route(ack) || !stream_->endofrecord(1)) {
        dprintfx(D_ALWAYS, "Could not send ack after receiving heartbeat status data, errno=%d.\n", errno);
        std::free(buffer.dptr);
        status = 0;
        return;
    }
    // From here the buffer is the local transaction's; this method frees it only on the paths that
    // return earlier.
    m->queues().queueLocal(new HeartbeatStatusLocalTransaction(m, buffer, components_of(*this)));
}

void HeartbeatStatusLocalTransaction::set_thread_control() {
    Thread::loseControl();
}

int HeartbeatStatusLocalTransaction::apply(KzStream& stream) {
    static const char* fn = "HeartbeatStatusLocalTransaction";
    const string sender = machine_->name();
    dprintfx(D_TRANSACTION, "@@@ Heartbeat status local transaction %s\n", sender.data());
    stream.decode();
    int count = 0;
    if (!stream.route(count) || count < 0) {
        dprintfx(
            D_ALWAYS,
            "HeartbeatStatusInboundTransaction: Failed to decode number of machines from regional manager "
            "at %s.\n",
            sender.data());
        return 0;
    }
    dprintfx(D_ALWAYS,
             "HeartbeatStatusLocalTransaction: Routed machine count(%d) from regional manager at %s.\n",
             count, sender.data());
    bool wake = false;
    for (int k = 0; k < count; ++k) {
        string name;
        if (!stream.route(name)) {
            dprintfx(D_ALWAYS,
                     "HeartbeatStatusLocalTransaction: Failed to extract machine name(%d) from buffer.\n", k);
            // After a failed read the position in the stream is unknown, so the rest is given up;
            // entries applied before stay, and the method still returns 1.
            break;
        }
        // The entry is read whole before anything of it is taken.
        Ref<KzMachine> seen(new KzMachine(name), fn);
        Element* target = seen.get();
        if (!Element::route_decode(stream, target)) {
            dprintfx(
                D_ALWAYS,
                "HeartbeatStatusLocalTransaction: Failed to buffer machine context %d from regional manager "
                "%s. Number of machines %d\n",
                k, sender.data(), count);
            break;
        }
        // The entry has been consumed by now, so skipping an unknown machine leaves the stream at
        // the next name.
        Ref<ResMgrMachine> m = MachineTable::find(name, false);
        if (!m) {
            dprintfx(
                D_ALWAYS,
                "HeartbeatStatusLocalTransaction: Machine %s of the report from regional manager %s is not "
                "known here; its entry is skipped.\n",
                name.data(), sender.data());
            continue;
        }
        dprintfx(D_TRANSACTION, "@@@ Heartbeat status for machine %s\n", name.data());
        // Declared after m, the lock is released before the reference is dropped at the end of
        // each round.
        MachineLock lock(*m, fn, true);
        if (!region_managers::speaks_for(sender, m->regionName())) {
            dprintfx(
                D_ALWAYS,
                "HeartbeatStatusLocalTransaction: Machine %s is in region \"%s\", which regional manager %s "
                "does not manage; its entry is skipped.\n",
                name.data(), m->regionName().data(), sender.data());
            continue;
        }
        // The count of changed states is not used: the machine is evaluated and reported even when
        // no state differed.
        m->changeAdapters([&] { take_heartbeat_states(*m, *seen); });
        dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: Routed machine context for %s.\n", name.data());
        // The call stands left of || so that it runs for each machine that gets here; with wake
        // first, a true value would skip later evaluations.
        wake = m->evaluateMachineStatus() != 0 || wake;
        if (m->get_startd_state() != "Down") {
            dprintfx(D_SCHEDULER,
                     "Send KZR_MACHINE_UPDATE_ADAPTER_EVENT for machine %s to all registered processes.\n",
                     name.data());
            auto* event = new MachineUpdateAdapterRmEvent();
            event->router().addHost(m.get());
            components_.registry->raise(event, fn);
        } else {
            m->machine_down(*components_.registry);
        }
    }
    if (wake && components_.monitor != nullptr) {
        components_.monitor->timer().wakeup();
    }
    return 1;
}
