/*
 * Builds the whole heartbeat report in memory in the constructor, then sends it and waits for an
 * acknowledgement in do_command. Building early means a machine's lock is held only while its
 * record is buffered, not during network traffic. The two halves meet in body_ and built_: a
 * failed build step leaves built_ false, and do_command then fails without routing the body.
 */
#include "regmgr/SendHeartbeatStatus.h"

#include <cstdlib>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/HeartbeatStatusBody.h"
#include "kzrapi/stream/NetStream.h"

namespace {

constexpr const char* kLabel = "SendHeartbeatStatus";

const char* name_of(int destination) {
    switch (destination) {
        case KIND_CENTRAL_MANAGER:
            return "central manager";
        case KIND_RESOURCE_MANAGER:
            return "resource manager";
        default:
            return "invalid daemon name";
    }
}

}  // namespace

SendHeartbeatStatus::SendHeartbeatStatus(std::vector<Change> changes, int destination)
    : OutboundTransAction(206, SOCKET_STREAM), destination_name_(name_of(destination)) {
    static const char* fn = "SendHeartbeatStatus::SendHeartbeatStatus(std::vector<Change>, int)";
    source_kind = KIND_REGION_MANAGER;
    destination_kind = destination;
    dprintfx(D_STEP, "SendHeartbeatStatus: Constructor.\n");
    for (const Change& c : changes) {
        // A name that find does not resolve is skipped, so the machine count can be lower than the
        // number of changes.
        Ref<RegMgrMachine> m = RegMgrMachine::find(c.first, kLabel);
        if (!m) {
            continue;
        }
        bool seen = false;
        for (const auto& held : machine_set_) {
            // Compares records, not names: changes (a, ip1), (b, ip2), (a, ip3) leave a and b in
            // the set, so the count written is 2.
            seen = seen || held.get() == m.get();
        }
        if (!seen) {
            machine_set_.push_back(std::move(m));
        }
    }
    HeartbeatStatusWriter writer(kz_route_word(KIND_REGION_MANAGER, destination, code_));
    // The count goes in ahead of the records and must equal the number of name and record pairs
    // that follow.
    if (!writer.count(machineCount())) {
        dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to buffer number of machines %d.\n", machineCount());
        return;
    }
    for (const auto& m : machine_set_) {
        // Locked one machine at a time, so that its name and record are read under the same hold.
        MachineLock held(*m, fn, MachineLock::SHARED);
        if (!writer.name(m->name())) {
            dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to buffer machine name %s.\n", m->name().data());
            return;
        }
        dprintfx(D_STEP, "SendHeartbeatStatus: Routed machine name %s into data buffer.\n", m->name().data());
        if (!writer.record(*m)) {
            dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to buffer machine %s.\n", m->name().data());
            return;
        }
        dprintfx(D_STEP, "SendHeartbeatStatus: Routed machine 0x%p into data buffer.\n",
                 static_cast<void*>(m.get()));
    }
    dprintfx(D_STEP, "SendHeartbeatStatus: Routed %d machine(s) into data buffer.\n", machineCount());
    built_ = writer.finish(&body_) != 0;
    if (!built_) {
        dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to buffer the report for the %s.\n",
                 destination_name_.data());
    }
}

SendHeartbeatStatus::~SendHeartbeatStatus() {
    std::free(body_.dptr);
}

void SendHeartbeatStatus::do_command() {
    dprintfx(D_TRANSACTION, "SendHeartbeatStatus OutboundTransaction\n");
    auto* out = dynamic_cast<NetStream*>(stream_);
    stream_->encode();
    // The datum is routed through NetStream, so any other kind of stream counts as a failure, as
    // does a body not built whole.
    status = out != nullptr && built_ && out->route(&body_);
    if (!status) {
        dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to send adapter heartbeat status to %s.\n",
                 destination_name_.data());
        return;
    }
    status = stream_->endofrecord(1);
    if (!status) {
        dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to send endofrecord to %s.\n",
                 destination_name_.data());
        return;
    }
    int ack = -1;
    stream_->decode();
    // skiprecord moves to the start of the answer's record before the int is read; status reflects
    // the read, not the int.
    status = stream_->skiprecord() && stream_->route(ack);
    if (!status) {
        dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to receive acknowledgement from %s.\n",
                 destination_name_.data());
    }
}
