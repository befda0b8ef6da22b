// Advance reservations: a set of machines kept for one user from a start time for a duration, made by the
// central manager on a job manager's request and copied by that job manager (its reservation tree and the
// reservation_queue file of its spool).
//
// RecurringSchedule: the occurrences of a recurring reservation, one every `interval` seconds from `start`,
// numbered from 0; `end` is the last time an occurrence may begin (-1: no end). timeAtIndex(i) is the start
// of occurrence i, indexAtTime(t) the occurrence that has begun at t (-1 before the first),
// nextOccurrence(t) the start of the first occurrence that begins after t.
//
// Reservation (type 100): the id ("<host>.<number>.r"; an occurrence's id carries ".<occurrence>" after
// it, which cut_occurrence_id splits off), the number, the owner, the job manager host that asked for it,
// the occurrence a change concerns (-1: the whole reservation), the start time and the duration of one
// occurrence (seconds), the machines, the recurring flag and its schedule, the cancelled and the removed
// occurrences (-1 in the removed ones stands for the whole reservation), the actual end time (0 while not
// ended), the update count, and the first occurrence: a reservation object of its own for the current
// occurrence, held by reference while set. The reservation's lock guards its fields while it is sent or
// changed by one of several threads.
//
// Tagged form: 100001 id (string), 100002 number (int), 100003 owner, 100004 host (strings), 100005
// occurrence (int), 100006 start time (int64), 100007 duration (int), 100008 machines (array of texts),
// 100009 recurring (int), 100010 schedule start (int64), 100011 schedule interval (int), 100012 schedule end
// (int64), 100013 cancelled occurrences, 100014 removed occurrences (arrays of decimal texts), 100015 actual
// end time (int64), 100016 update count (int), 100017 first occurrence (a Reservation; left out when none).
#pragma once

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/Context.h"

class RecurringSchedule {
public:
    long long start = 0;
    int interval = 0;
    long long end = -1;

    long long timeAtIndex(int index) const;
    int indexAtTime(long long t) const;
    long long nextOccurrence(long long t) const;
    // True when an occurrence begins at `t` or later within the schedule's end.
    bool hasOccurrenceAfter(long long t) const;
};

class Reservation : public Context {
public:
    Reservation();
    ~Reservation() override;

    int sub_type() const override { return KZ_RESERVATION; }
    const char* type_name() const override { return "Reservation"; }

    using Context::fetch;
    int encode(KzStream& stream) override;
    int decode(KZ_Specification specification, KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;
    // The text dump: one "name: value" line per field, the first occurrence's dump indented after them.
    string& to_string(string& out) const override;

    // The current occurrence's object (null: none); releases the old one and references the new one.
    void setFirstOccurrence(Reservation* occurrence);
    Reservation* firstOccurrence() const { return first_occurrence_.get(); }
    // Under the reservation's write lock.
    void setActualReservationEndTime(long long t);
    void setReservationStartTime(long long t, int);

    // The reservation's own lock: p() for a change, pr() while it is read.
    Semaphore& lock() { return lock_; }

    string id;
    int number = 0;
    string owner;
    string host;
    int occurrence = -1;
    long long startTime = 0;
    int duration = 0;
    Vector<string> machines;
    int recurring = 0;
    RecurringSchedule schedule;
    Vector<int> cancelledOccurrences;
    Vector<int> removedOccurrences;
    long long actualEndTime = 0;
    int updateCount = 0;

private:
    Ref<Reservation> first_occurrence_;
    Semaphore lock_;
};

// The reservation id without an occurrence suffix: "<host>.<n>.r.<k>" gives "<host>.<n>.r" and k; an id
// without a suffix is given back whole with -1.
string cut_occurrence_id(const string& id, int& occurrence);
// The reservation id a job manager host and a reservation number make.
string reservation_id(const string& host, int number);

// The reservation request of a client (transaction 123), passed on whole by the job manager to the central
// manager. Fields: the reservation number, the job manager host, the requesting user and whether that user
// is an administrator (all four written by the job manager, never taken from the client); the request kind
// (9: for a job step, else 0), the step id (kind 9), the binding indication (1: bind the job's steps to the
// new reservation), the start time, the duration in seconds, the number of machines wanted, the machines
// named (empty: any), and the recurrence (interval seconds, 0 for a one-time reservation; its end, -1
// none).
//
// Tagged form (type 360): 360001 number (int), 360002 host, 360003 user (strings), 360004 administrator,
// 360005 kind (ints), 360006 step id (string), 360007 bind, 360008 start time (int64), 360009 duration,
// 360010 machine count (ints), 360011 machines (array of texts), 360012 interval (int), 360013 recurrence end
// (int64).
class KzMakeReservationParms : public Context {
public:
    static constexpr int KIND_STEP = 9;

    int sub_type() const override { return KZ_MAKE_RESERVATION_PARMS; }
    const char* type_name() const override { return "KzMakeReservationParms"; }

    using Context::fetch;
    int encode(KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;
    // Logs the request's fields.
    void printData() const;

    int number = 0;
    string host;
    string user;
    int administrator = 0;
    int kind = 0;
    string stepId;
    int bind = 0;
    long long startTime = 0;
    int duration = 0;
    int machineCount = 1;
    Vector<string> machines;
    int interval = 0;
    long long recurrenceEnd = -1;
};

// The text of a reservation request's result: 0 made, -8 the central manager did not answer, -9 no
// reservation number, the central manager's own codes (-1 to -7).
const char* reservation_rc(int code);

// Registers the makers of the two types (Reservation may be replaced afterwards by a subclass's maker).
void register_reservation_allocators();
