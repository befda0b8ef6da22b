/*
 * Moves the usage records to and from a stream, copies them and sums their counters. In the tagged
 * form encode() names the specifications to write, fetch() supplies their values, and on the way
 * back decode() fills nested records in place while do_insert() stores plain values. In the fast
 * form routeFastPath() routes the fields in a fixed order, so the order of its calls is the
 * format. Sequences follow the other fields, and a received sequence replaces the one held.
 */
#include "kzrapi/model/Usage.h"

#include <cstring>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/JobRoute.h"
#include "kzrapi/stream/KzStream.h"

namespace {

// The counters of a rusage64 in wire order; the tag of counter i is kRusageFirst + i.
constexpr long long rusage64::*kCounters[] = {
    &rusage64::ru_utime_sec, &rusage64::ru_utime_usec, &rusage64::ru_stime_sec, &rusage64::ru_stime_usec,
    &rusage64::ru_maxrss,    &rusage64::ru_ixrss,      &rusage64::ru_idrss,     &rusage64::ru_isrss,
    &rusage64::ru_minflt,    &rusage64::ru_majflt,     &rusage64::ru_nswap,     &rusage64::ru_inblock,
    &rusage64::ru_oublock,   &rusage64::ru_msgsnd,     &rusage64::ru_msgrcv,    &rusage64::ru_nsignals,
    &rusage64::ru_nvcsw,     &rusage64::ru_nivcsw,
};
// Eighteen entries, so the tags run from 63001 to 63018.
constexpr int kCounterCount = sizeof kCounters / sizeof kCounters[0];
// Tags are computed from the position in kCounters, and the fast form follows that order too, so
// moving an entry changes both wire forms.
constexpr KZ_Specification kRusageFirst = 63001;

constexpr KZ_Specification kEventCode = 62001;
constexpr KZ_Specification kEventName = 62002;
constexpr KZ_Specification kEventTime = 62003;
constexpr KZ_Specification kEventStarterUsage = 62004;
constexpr KZ_Specification kEventJobUsage = 62005;

constexpr KZ_Specification kDispatchStarterUsage = 60001;
constexpr KZ_Specification kDispatchJobUsage = 60002;
constexpr KZ_Specification kDispatchEvents = 60003;

constexpr KZ_Specification kMachineUsageName = 61001;
constexpr KZ_Specification kMachineUsageDispatches = 61002;
constexpr KZ_Specification kMachineUsageVirtualAddress = 61003;

constexpr long long kMicro = 1000000;

// Adds one time to another and carries whole seconds: 1 s 700000 us plus 2 s 600000 us gives 3 s
// 1300000 us, then 4 s 300000 us. The added time is checked before the sum is touched. The
// division also brings a sum that already held a million microseconds or more back into range.
int add_time(long long& sec, long long& usec, long long add_sec, long long add_usec) {
    if (add_sec < 0 || add_usec < 0 || add_usec >= kMicro) {
        return -4;
    }
    sec += add_sec;
    usec += add_usec;
    if (usec >= kMicro) {
        sec += usec / kMicro;
        usec %= kMicro;
    }
    return 0;
}

}  // namespace

int update_rusage(rusage64* sum, const rusage64* add) {
    if (sum == nullptr || add == nullptr) {
        return -4;
    }
    // Both times are checked before either is added. Left to add_time alone, a bad system time
    // would be refused after the user time had already gone into the sum. It also means the two
    // calls below cannot fail, so their results are not looked at.
    if (add->ru_utime_sec < 0 || add->ru_utime_usec < 0 || add->ru_utime_usec >= kMicro ||
        add->ru_stime_sec < 0 || add->ru_stime_usec < 0 || add->ru_stime_usec >= kMicro) {
        return -4;
    }
    add_time(sum->ru_utime_sec, sum->ru_utime_usec, add->ru_utime_sec, add->ru_utime_usec);
    add_time(sum->ru_stime_sec, sum->ru_stime_usec, add->ru_stime_sec, add->ru_stime_usec);
    // A peak does not add up: merging 500 into 800 keeps 800.
    if (add->ru_maxrss > sum->ru_maxrss) {
        sum->ru_maxrss = add->ru_maxrss;
    }
    // Every counter after the resident set size is a plain sum.
    for (int i = 5; i < kCounterCount; ++i) {
        // The loop starts at 5 because entries 0 to 3 are the two times and entry 4 is ru_maxrss,
        // which are merged above.
        sum->*kCounters[i] += add->*kCounters[i];
    }
    return 0;
}

// Rusage

int Rusage::encode(KzStream& stream) {
    KZ_Specification specs[kCounterCount];
    for (int i = 0; i < kCounterCount; ++i) {
        specs[i] = kRusageFirst + i;
    }
    return route_variables(*this, stream, specs, kCounterCount, "virtual int Rusage::encode(KzStream&)");
}

Element* Rusage::fetch(KZ_Specification specification) {
    // Wide arithmetic: a received specification may be any int.
    long long i = static_cast<long long>(specification) - kRusageFirst;
    // Tag 63005 gives index 4, ru_maxrss; 63019 gives 18, one past the last counter, and is
    // answered with null.
    if (i < 0 || i >= kCounterCount) {
        return nullptr;
    }
    return Element::allocate_int64(usage.*kCounters[i]);
}

int Rusage::do_insert(KZ_Specification specification, Element* value) {
    // Wide arithmetic: a received specification may be any int.
    long long i = static_cast<long long>(specification) - kRusageFirst;
    if (i < 0 || i >= kCounterCount) {
        // A tag outside the range answers 1, the same as a success, and changes no counter.
        return 1;
    }
    return element_int64(value, usage.*kCounters[i]);
}

// The same loop writes and reads, depending on the stream's direction. It stops at the first
// failure, so a read that breaks off leaves the earlier counters already overwritten.
int Rusage::routeFastPath(KzStream& stream) {
    for (int i = 0; i < kCounterCount; ++i) {
        if (!stream.route(usage.*kCounters[i])) {
            return 0;
        }
    }
    return 1;
}

bool Rusage::operator==(const Rusage& other) const {
    // Comparing raw bytes works because the record is eighteen 64-bit integers in 144 bytes, with
    // no padding that could differ between equal records.
    return std::memcmp(&usage, &other.usage, sizeof usage) == 0;
}

// EventUsage

EventUsage::EventUsage(int code, const string& text, long long at, const Rusage& starter, const Rusage& job)
    : event(code), name(text), time(at) {
    // assign() copies the counters and leaves the Context part of the member alone.
    starterUsage.assign(starter);
    jobUsage.assign(job);
}

void EventUsage::assign(const EventUsage& other) {
    event = other.event;
    name = other.name;
    time = other.time;
    starterUsage.assign(other.starterUsage);
    jobUsage.assign(other.jobUsage);
}

int EventUsage::encode(KzStream& stream) {
    static const KZ_Specification specs[] = {kEventCode, kEventName, kEventTime, kEventStarterUsage,
                                             kEventJobUsage};
    // The count is written by hand and has to follow the length of specs.
    return route_variables(*this, stream, specs, 5, "virtual int EventUsage::encode(KzStream&)");
}

// The two usages are parts of this event, so they are read straight into the members; the other
// tags are left to the base class.
int EventUsage::decode(KZ_Specification specification, KzStream& stream) {
    switch (specification) {
        case kEventStarterUsage:
            return decode_into(stream, starterUsage);
        case kEventJobUsage:
            return decode_into(stream, jobUsage);
        default:
            return Context::decode(specification, stream);
    }
}

// Plain values come back as newly allocated elements, but the two usages as pointers to the
// members themselves, valid no longer than this event.
Element* EventUsage::fetch(KZ_Specification specification) {
    switch (specification) {
        case kEventCode:
            return Element::allocate_int(event);
        case kEventName:
            return Element::allocate_string(name);
        case kEventTime:
            return Element::allocate_int64(time);
        case kEventStarterUsage:
            return &starterUsage;
        case kEventJobUsage:
            return &jobUsage;
        default:
            return nullptr;
    }
}

int EventUsage::do_insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case kEventCode:
            return element_int(value, event);
        case kEventName:
            return element_string(value, name);
        case kEventTime:
            return element_int64(value, time);
        default:
            // The two usages have no case here because decode() reads them itself. An unhandled
            // tag is ignored and answers 1.
            return 1;
    }
}

int EventUsage::routeFastPath(KzStream& stream) {
    // The chain stops at the first field that fails, so the fields after it are left as they were.
    return stream.route(event) && stream.route(name) && stream.route(time) &&
           starterUsage.routeFastPath(stream) && jobUsage.routeFastPath(stream);
}

// DispatchUsage

DispatchUsage::~DispatchUsage() {
    clearEvents();
}

// Events belong to this record alone, so they are deleted outright rather than released by count.
// The vector is emptied afterwards, since it would otherwise keep pointers to deleted events.
void DispatchUsage::clearEvents() {
    for (int i = 0; i < events_.size(); ++i) {
        delete events_[i];
    }
    events_.clear();
}

int DispatchUsage::encode(KzStream& stream) {
    static const KZ_Specification specs[] = {kDispatchStarterUsage, kDispatchJobUsage};
    static const char* fn = "virtual int DispatchUsage::encode(KzStream&)";
    // The two usages go first as ordinary variables; the events follow under their own tag as a
    // sequence, which needs its own failure message.
    if (!route_variables(*this, stream, specs, 2, fn)) {
        return 0;
    }
    if (!encode_object_sequence(stream, kDispatchEvents, events_)) {
        dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
                 specification_name(kDispatchEvents), static_cast<long>(kDispatchEvents), fn);
        return 0;
    }
    return 1;
}

int DispatchUsage::decode(KZ_Specification specification, KzStream& stream) {
    switch (specification) {
        case kDispatchStarterUsage:
            return decode_into(stream, starter_);
        case kDispatchJobUsage:
            return decode_into(stream, job_);
        case kDispatchEvents:
            // Without this the received events would be appended to the held ones, because the
            // second function below just inserts. Inserting an event makes this record its owner.
            clearEvents();
            return decode_object_sequence<EventUsage>(
                stream, [] { return new EventUsage(); }, [this](EventUsage* e) { events_.insert(e); },
                [](EventUsage* e) { delete e; });
        default:
            return Context::decode(specification, stream);
    }
}

Element* DispatchUsage::fetch(KZ_Specification specification) {
    switch (specification) {
        case kDispatchStarterUsage:
            return &starter_;
        case kDispatchJobUsage:
            return &job_;
        default:
            // The events travel as a sequence written by encode().
            return nullptr;
    }
}

int DispatchUsage::do_insert(KZ_Specification, Element*) {
    // Nothing of this record arrives as a plain value: decode() handles the usages and the events.
    return 1;
}

int DispatchUsage::routeFastPath(KzStream& stream) {
    if (!starter_.routeFastPath(stream) || !job_.routeFastPath(stream)) {
        return 0;
    }
    // The usages route the same way in both directions, but the vector needs separate code:
    // writing walks the held events, reading makes new ones.
    if (stream.encoding()) {
        return encode_fast_sequence(stream, events_);
    }
    // Reading replaces the held events, as in decode().
    clearEvents();
    return decode_fast_sequence<EventUsage>(
        stream, [] { return new EventUsage(); }, [this](EventUsage* e) { events_.insert(e); },
        [](EventUsage* e) { delete e; });
}

// A null usage keeps the previous one: with a new starter usage and a null job usage, the event
// records the new starter and the last known job figures. The event holds copies, so later
// measurements don't alter it.
void DispatchUsage::update_usage(int event, const string& name, const Rusage* starter, const Rusage* job) {
    if (starter != nullptr) {
        starter_.assign(*starter);
    }
    if (job != nullptr) {
        job_.assign(*job);
    }
    events_.insert(new EventUsage(event, name, static_cast<long long>(kz_time()), starter_, job_));
}

void DispatchUsage::update_event(int event, const string& name, long long time) {
    events_.insert(new EventUsage(event, name, time, starter_, job_));
}

void DispatchUsage::assign(DispatchUsage* target) const {
    // Copying onto itself has to stop here, because clearEvents() on the target would delete the
    // very events about to be copied.
    if (target == nullptr || target == this) {
        return;
    }
    target->starter_.assign(starter_);
    target->job_.assign(job_);
    target->clearEvents();
    for (int i = 0; i < events_.size(); ++i) {
        // Events are copied one by one, as two records sharing a pointer would both delete it.
        EventUsage* copy = new EventUsage();
        copy->assign(*events_[i]);
        target->events_.insert(copy);
    }
}

DispatchUsage* DispatchUsage::dup() const {
    DispatchUsage* copy = new DispatchUsage();
    assign(copy);
    return copy;
}

// MachineUsage

MachineUsage::~MachineUsage() {
    clearDispatchUsages();
}

// Duplicates are not looked for: a record added twice is listed twice and holds two references,
// and clearDispatchUsages() gives both back.
void MachineUsage::addDispatchUsage(DispatchUsage* usage) {
    if (usage == nullptr) {
        return;
    }
    usages_.insert(usage);
    int count = usage->get_ref("void MachineUsage::addDispatchUsage(DispatchUsage*)");
    dprintfx(D_REFCOUNT | D_LOCKING, "%s: DispatchUsage(%p) reference count incremented to %d\n",
             "void MachineUsage::addDispatchUsage(DispatchUsage*)", static_cast<void*>(usage), count);
}

void MachineUsage::clearDispatchUsages() {
    static const char* fn = "void MachineUsage::clearDispatchUsages()";
    for (int i = 0; i < usages_.size(); ++i) {
        DispatchUsage* usage = usages_[i];
        // The count is printed before the release, which may delete the record.
        dprintfx(D_REFCOUNT | D_LOCKING, "%s: DispatchUsage(%p) reference count decremented to %d\n", fn,
                 static_cast<void*>(usage), usage->display_ref() - 1);
        // Releasing ends this list's share; a record that is referenced elsewhere lives on.
        usage->rel_ref(fn);
    }
    usages_.clear();
}

int MachineUsage::encode(KzStream& stream) {
    // The virtual address stands last so that a count of 1 below leaves it out.
    static const KZ_Specification specs[] = {kMachineUsageName, kMachineUsageVirtualAddress};
    static const char* fn = "virtual int MachineUsage::encode(KzStream&)";
    // The virtual address only when the machine has one: records without it stay as they were.
    if (!route_variables(*this, stream, specs, virtual_address_.empty() ? 1 : 2, fn)) {
        return 0;
    }
    if (!encode_object_sequence(stream, kMachineUsageDispatches, usages_)) {
        dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
                 specification_name(kMachineUsageDispatches), static_cast<long>(kMachineUsageDispatches), fn);
        return 0;
    }
    return 1;
}

int MachineUsage::decode(KZ_Specification specification, KzStream& stream) {
    if (specification == kMachineUsageDispatches) {
        // The old records are released before reading, so the received ones replace them.
        // addDispatchUsage() then takes this list's reference on each new record.
        clearDispatchUsages();
        return decode_object_sequence<DispatchUsage>(
            stream, [] { return new DispatchUsage(); }, [this](DispatchUsage* u) { addDispatchUsage(u); },
            [](DispatchUsage* u) { delete u; });
    }
    return Context::decode(specification, stream);
}

Element* MachineUsage::fetch(KZ_Specification specification) {
    if (specification == kMachineUsageName) {
        return Element::allocate_string(machine_);
    }
    if (specification == kMachineUsageVirtualAddress) {
        return Element::allocate_string(virtual_address_);
    }
    return nullptr;
}

int MachineUsage::do_insert(KZ_Specification specification, Element* value) {
    if (specification == kMachineUsageName) {
        return element_string(value, machine_);
    }
    if (specification == kMachineUsageVirtualAddress) {
        return element_string(value, virtual_address_);
    }
    return 1;
}

// The virtual address is not routed here, so a record read in the fast form keeps the address it
// had before.
int MachineUsage::routeFastPath(KzStream& stream) {
    if (!stream.route(machine_)) {
        return 0;
    }
    if (stream.encoding()) {
        return encode_fast_sequence(stream, usages_);
    }
    // As in decode(), received records take the place of the held ones.
    clearDispatchUsages();
    return decode_fast_sequence<DispatchUsage>(
        stream, [] { return new DispatchUsage(); }, [this](DispatchUsage* u) { addDispatchUsage(u); },
        [](DispatchUsage* u) { delete u; });
}
