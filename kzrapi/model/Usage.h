// Resource usage records of a step: the usage counters of a process tree (Rusage), a named event of a
// dispatch with the usage at that moment (EventUsage), the usage of one dispatch of a step on one machine
// (DispatchUsage) and the dispatch usages of a step on one machine (MachineUsage).
//
// DispatchUsage is shared by reference count: the machine's Status of the step and the step's
// MachineUsage of that machine each hold one. EventUsage records belong to their DispatchUsage, and the
// two Rusage records of an event or a dispatch usage are parts of it.
#pragma once

#include "kzrapi/model/Context.h"
#include "kzrapi/lib/Vector.h"

// Type codes of the usage records.

// The counters of getrusage(2) in 64-bit fields (144 bytes): user and system time as seconds and
// microseconds, then the fourteen counters in the order of struct rusage.
struct rusage64 {
    long long ru_utime_sec;
    long long ru_utime_usec;
    long long ru_stime_sec;
    long long ru_stime_usec;
    long long ru_maxrss;
    long long ru_ixrss;
    long long ru_idrss;
    long long ru_isrss;
    long long ru_minflt;
    long long ru_majflt;
    long long ru_nswap;
    long long ru_inblock;
    long long ru_oublock;
    long long ru_msgsnd;
    long long ru_msgrcv;
    long long ru_nsignals;
    long long ru_nvcsw;
    long long ru_nivcsw;
};
static_assert(sizeof(rusage64) == 144, "rusage64 is 144 bytes");

// Adds one record into another: the times with the microseconds carried into the seconds, the largest
// resident set size kept, every other counter summed. -4 (and sum unchanged) when add holds a negative
// time or microseconds of a million or more; 0 otherwise.
int update_rusage(rusage64* sum, const rusage64* add);

class Rusage : public Context {
public:
    Rusage() = default;
    explicit Rusage(const rusage64& u) : usage(u) {}

    int sub_type() const override { return KZ_RUSAGE; }
    const char* type_name() const override { return "Rusage"; }

    using Context::fetch;
    int encode(KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;
    int routeFastPath(KzStream& stream) override;

    void assign(const Rusage& other) { usage = other.usage; }
    bool operator==(const Rusage& other) const;

    rusage64 usage{};
};

class EventUsage : public Context {
public:
    EventUsage() = default;
    EventUsage(int event, const string& name, long long time, const Rusage& starter, const Rusage& job);

    int sub_type() const override { return KZ_EVENT_USAGE; }
    const char* type_name() const override { return "EventUsage"; }

    using Context::fetch;
    int encode(KzStream& stream) override;
    int decode(KZ_Specification specification, KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;
    int routeFastPath(KzStream& stream) override;

    void assign(const EventUsage& other);

    int event = 0;
    string name;
    long long time = 0;
    Rusage starterUsage;
    Rusage jobUsage;
};

class DispatchUsage : public Context {
public:
    DispatchUsage() = default;
    ~DispatchUsage() override;

    int sub_type() const override { return KZ_DISPATCH_USAGE; }
    const char* type_name() const override { return "DispatchUsage"; }

    using Context::fetch;
    int encode(KzStream& stream) override;
    int decode(KZ_Specification specification, KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;
    int routeFastPath(KzStream& stream) override;

    Rusage& starterUsage() { return starter_; }
    Rusage& jobUsage() { return job_; }
    const Vector<EventUsage*>& events() const { return events_; }

    // Records a measurement: the given usages (either may be null) become the current ones, and an event
    // with the code, the name, the current time and the current usages is appended.
    void update_usage(int event, const string& name, const Rusage* starter, const Rusage* job);
    // Appends an event with the code, the name, the given time and the current usages.
    void update_event(int event, const string& name, long long time);
    // Copies this record (usages and events) into target, replacing what target held.
    void assign(DispatchUsage* target) const;
    // A new record (without reference) equal to this one.
    DispatchUsage* dup() const;
    // Drops every event.
    void clearEvents();

private:
    Rusage starter_;
    Rusage job_;
    Vector<EventUsage*> events_;
};

class MachineUsage : public Context {
public:
    MachineUsage() = default;
    explicit MachineUsage(const string& machine) : machine_(machine) {}
    ~MachineUsage() override;

    int sub_type() const override { return KZ_MACHINE_USAGE; }
    const char* type_name() const override { return "MachineUsage"; }

    using Context::fetch;
    int encode(KzStream& stream) override;
    int decode(KZ_Specification specification, KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;
    int routeFastPath(KzStream& stream) override;

    const string& machineName() const { return machine_; }
    void machineName(const string& name) { machine_ = name; }
    // The virtual address the machine has in a checkpointable parallel step (empty: none; tagged form
    // only).
    const string& virtualAddress() const { return virtual_address_; }
    void virtualAddress(const string& v) { virtual_address_ = v; }

    // Appends the record and takes a reference on it (traced under D_REFCOUNT and D_LOCKING).
    void addDispatchUsage(DispatchUsage* usage);
    const Vector<DispatchUsage*>& dispatchUsages() const { return usages_; }
    // Releases every record.
    void clearDispatchUsages();

private:
    string machine_;
    string virtual_address_;
    Vector<DispatchUsage*> usages_;
};
