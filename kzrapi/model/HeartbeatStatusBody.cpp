/*
 * Writes and reads the list of machine records that travels as one block of bytes. A writer is
 * used in a fixed order: count, then name and record for each machine, then finish; nothing here
 * checks that the calls match the count. read_heartbeat_status walks the same order back and lets
 * its caller choose the object each record goes into, which describe_heartbeat_status uses to
 * collect fresh machines and print them.
 */
#include "kzrapi/model/HeartbeatStatusBody.h"

#include <vector>

#include "kzrapi/model/KzAggregateAdapter.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/base/Ref.h"

namespace {

// More machines than a report can hold: a corrupt count.
constexpr int kMaxMachines = 1 << 20;

}  // namespace

HeartbeatStatusWriter::HeartbeatStatusWriter(unsigned int route_word) {
    stream_.set_command(route_word);
}

int HeartbeatStatusWriter::count(int machines) {
    return stream_.route(machines);
}

int HeartbeatStatusWriter::name(const string& machine_name) {
    // route takes a reference it can also decode into, hence the copy of the const name.
    string text = machine_name;
    return stream_.route(text);
}

int HeartbeatStatusWriter::record(KzMachine& machine) {
    Element* e = &machine;
    return stream_.route(e);
}

int HeartbeatStatusWriter::finish(datum* body) {
    int ok = stream_.flush_to(body);
    // The route word is cleared only after the flush, so it stays in force while the stream is
    // being closed.
    stream_.set_command(0);
    return ok;
}

int read_heartbeat_status(const datum& body, const std::function<KzMachine*(const string& name)>& target,
                          int* count) {
    if (count != nullptr) {
        *count = 0;
    }
    if (body.dptr == nullptr || body.dsize <= 0) {
        return 0;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(body.dptr);
    MemoryStream in(std::vector<unsigned char>(p, p + body.dsize));
    int machines = 0;
    // The count is checked before the loop relies on it; a negative one is refused, while 0 is a
    // complete report.
    if (!in.route(machines) || machines < 0 || machines > kMaxMachines) {
        return 0;
    }
    for (int k = 0; k < machines; ++k) {
        string name;
        if (!in.route(name)) {
            return 0;
        }
        KzMachine* into = target ? target(name) : nullptr;
        Ref<KzMachine> scratch;
        // The record must be decoded even when nobody wants it, as the next name starts where it
        // ends. The scratch machine is let go at the end of each pass.
        if (into == nullptr) {
            scratch.reset(new KzMachine(name), "read_heartbeat_status");
            into = scratch.get();
        }
        Element* e = into;
        if (!Element::route_decode(in, e)) {
            return 0;
        }
        if (count != nullptr) {
            *count = k + 1;
        }
    }
    return 1;
}

int describe_heartbeat_status(const datum& body, string& text) {
    string machines;
    std::vector<Ref<KzMachine>> read;
    int count = 0;
    int ok = read_heartbeat_status(
        body,
        [&](const string& name) {
            read.emplace_back(new KzMachine(name), "describe_heartbeat_status");
            return read.back().get();
        },
        &count);
    // Goes by count, not read.size(): if the third record is faulty, read already holds three
    // machines but count is 2, and the half-decoded one is left out.
    for (int k = 0; k < count; ++k) {
        KzMachine& m = *read[k];
        machines += k == 0 ? "" : "; ";
        machines += m.name();
        machines += " ";
        machines += heartbeat_status_name(m.machineHeartbeatStatusValue());
        machines += " [";
        bool first = true;
        for_each_interface(m.adapters(), [&](KzAdapter* a, bool) {
            machines += first ? "" : " ";
            first = false;
            machines += a->interfaceAddress();
            machines += "=";
            machines += heartbeat_status_name(a->adapterHeartbeatStatusValue());
            return true;
        });
        machines += "]";
    }
    text = to_string(count) + " machine(s): " + machines;
    return ok;
}
