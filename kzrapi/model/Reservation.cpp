/*
 * Computes the occurrence times of recurring reservations, and moves reservations and reservation
 * requests through tagged streams, text dumps and log lines. For both record types encode lists
 * the item numbers, fetch supplies the value for a number and do_insert stores an arriving one. A
 * reservation's first occurrence goes its own way, being a whole Reservation held by reference:
 * encode sends it last and only when set, and decode builds a new object for it. Of the methods
 * here only setActualReservationEndTime takes the reservation's lock; for the others locking is
 * left to the caller.
 */
#include "kzrapi/model/Reservation.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/JobRoute.h"
#include "kzrapi/stream/KzStream.h"

// ---- RecurringSchedule.

long long RecurringSchedule::timeAtIndex(int index) const {
    // The product is formed in 64 bits: occurrence 4000 of a weekly schedule lies 4000 * 604800 =
    // 2419200000 seconds after the start, more than a 32-bit int holds.
    return start + static_cast<long long>(index) * interval;
}

// With start 1000 and interval 100, t = 999 gives -1, t = 1200 and t = 1250 both give 2. The
// schedule's end is not looked at, so the index may lie past the last occurrence.
int RecurringSchedule::indexAtTime(long long t) const {
    if (t < start) {
        return -1;
    }
    // Without a positive interval there is only occurrence 0, and the division below must not be
    // reached with 0.
    if (interval <= 0) {
        return 0;
    }
    return static_cast<int>((t - start) / interval);
}

long long RecurringSchedule::nextOccurrence(long long t) const {
    if (t < start) {
        return start;
    }
    if (interval <= 0) {
        // A schedule without an interval has its one occurrence only.
        return start;
    }
    // An occurrence that begins exactly at t has already begun, so the one after it is meant: with
    // start 1000 and interval 100, t = 1100 has index 1 and gives 1200. The result may lie beyond
    // the schedule's end; hasOccurrenceAfter makes that check.
    return timeAtIndex(indexAtTime(t) + 1);
}

bool RecurringSchedule::hasOccurrenceAfter(long long t) const {
    long long next = nextOccurrence(t);
    // The test next > t is needed for a schedule without an interval, where nextOccurrence answers
    // the start even when it has passed. An occurrence exactly at the end still counts: with start
    // 1000, interval 100 and end 1200, t = 1100 gives true, t = 1200 gives false because the next
    // would be 1300.
    return next > t && (end == -1 || next <= end);
}

// ---- Reservation.

namespace {

constexpr KZ_Specification kId = 100001;
constexpr KZ_Specification kNumber = 100002;
constexpr KZ_Specification kOwner = 100003;
constexpr KZ_Specification kHost = 100004;
constexpr KZ_Specification kOccurrence = 100005;
constexpr KZ_Specification kStartTime = 100006;
constexpr KZ_Specification kDuration = 100007;
constexpr KZ_Specification kMachines = 100008;
constexpr KZ_Specification kRecurring = 100009;
constexpr KZ_Specification kScheduleStart = 100010;
constexpr KZ_Specification kScheduleInterval = 100011;
constexpr KZ_Specification kScheduleEnd = 100012;
constexpr KZ_Specification kCancelled = 100013;
constexpr KZ_Specification kRemoved = 100014;
constexpr KZ_Specification kActualEnd = 100015;
constexpr KZ_Specification kUpdateCount = 100016;
// Kept out of the main list in encode, and without a case in do_insert, because the item is an
// object that decode handles itself.
constexpr KZ_Specification kFirstOccurrence = 100017;

// The most machines or occurrence numbers a reservation's lists may hold.
constexpr int kMaxEntries = 65536;

// Reads a list of texts into a local vector first, so a value of the wrong type or with too many
// entries returns 0 and leaves out as it was. Both record types take their machines through here.
int take_names(Element* value, Vector<string>& out) {
    if (value == nullptr || value->type() != KZ_ARRAY) {
        return 0;
    }
    Vector<string> names(0, 5);
    value->to_vector(names);
    if (names.size() > kMaxEntries) {
        return 0;
    }
    out = names;
    return 1;
}

// Same rule as take_names for occurrence numbers: the list is replaced as a whole or not at all.
// Exactly kMaxEntries entries are still accepted.
int take_ints(Element* value, Vector<int>& out) {
    Vector<int> v(0, 5);
    if (!element_int_vector(value, v) || v.size() > kMaxEntries) {
        return 0;
    }
    out = v;
    return 1;
}

string join_ints(const Vector<int>& v) {
    string text;
    for (int i = 0; i < v.size(); ++i) {
        if (i > 0) {
            text += ",";
        }
        text += string(std::to_string(v[i]).c_str());
    }
    return text;
}

string join_names(const Vector<string>& v) {
    string text;
    for (int i = 0; i < v.size(); ++i) {
        if (i > 0) {
            text += " ";
        }
        text += v[i];
    }
    return text;
}

}  // namespace

Reservation::Reservation() : machines(0, 5), cancelledOccurrences(0, 5), removedOccurrences(0, 5) {}

Reservation::~Reservation() = default;

int Reservation::encode(KzStream& stream) {
    static const char* fn = "virtual int Reservation::encode(KzStream&)";
    static const KZ_Specification specs[] = {
        kId,        kNumber,   kOwner,     kHost,          kOccurrence,       kStartTime,
        kDuration,  kMachines, kRecurring, kScheduleStart, kScheduleInterval, kScheduleEnd,
        kCancelled, kRemoved,  kActualEnd, kUpdateCount};
    // The count is derived from the array, so a new item needs only its number in specs, besides
    // its cases in fetch and do_insert.
    if (!route_variables(*this, stream, specs, static_cast<int>(sizeof specs / sizeof specs[0]), fn)) {
        return 0;
    }
    static const KZ_Specification first[] = {kFirstOccurrence};
    // Having no first occurrence is a success with nothing sent, so the receiver does not see the
    // item and keeps what it holds.
    return first_occurrence_ == nullptr || route_variables(*this, stream, first, 1, fn);
}

int Reservation::decode(KZ_Specification specification, KzStream& stream) {
    if (specification != kFirstOccurrence) {
        return Context::decode(specification, stream);
    }
    // Always into a new object: the one held may be shared with a reader.
    auto* made = new Reservation();
    // Until decoding succeeds the new object belongs to this method, which is why it is deleted
    // here on failure. The first occurrence held before then stays in place, so a broken item
    // never leaves a half-filled object behind.
    if (!decode_into(stream, *made)) {
        delete made;
        return 0;
    }
    setFirstOccurrence(made);
    return 1;
}

Element* Reservation::fetch(KZ_Specification specification) {
    switch (specification) {
        case kId:
            return Element::allocate_string(id);
        case kNumber:
            return Element::allocate_int(number);
        case kOwner:
            return Element::allocate_string(owner);
        case kHost:
            return Element::allocate_string(host);
        case kOccurrence:
            return Element::allocate_int(occurrence);
        case kStartTime:
            return Element::allocate_int64(startTime);
        case kDuration:
            return Element::allocate_int(duration);
        case kMachines:
            return Element::allocate_array(machines);
        case kRecurring:
            return Element::allocate_int(recurring);
        case kScheduleStart:
            return Element::allocate_int64(schedule.start);
        case kScheduleInterval:
            return Element::allocate_int(schedule.interval);
        case kScheduleEnd:
            return Element::allocate_int64(schedule.end);
        case kCancelled:
            return allocate_int_vector(cancelledOccurrences);
        case kRemoved:
            return allocate_int_vector(removedOccurrences);
        case kActualEnd:
            return Element::allocate_int64(actualEndTime);
        case kUpdateCount:
            return Element::allocate_int(updateCount);
        case kFirstOccurrence:
            // Hands out the held object itself, not an element made for the call, and null when
            // none is set; encode therefore asks for this item only after testing the pointer.
            return first_occurrence_.get();
        default:
            return nullptr;
    }
}

// Stores one item in its field and leaves the others alone. The result is that of the conversion,
// so a value of an unsuitable type is reported to the caller as 0.
int Reservation::do_insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case kId:
            return element_string(value, id);
        case kNumber:
            return element_int(value, number);
        case kOwner:
            return element_string(value, owner);
        case kHost:
            return element_string(value, host);
        case kOccurrence:
            return element_int(value, occurrence);
        case kStartTime:
            return element_int64(value, startTime);
        case kDuration:
            return element_int(value, duration);
        case kMachines:
            return take_names(value, machines);
        case kRecurring:
            return element_int(value, recurring);
        case kScheduleStart:
            return element_int64(value, schedule.start);
        case kScheduleInterval:
            return element_int(value, schedule.interval);
        case kScheduleEnd:
            return element_int64(value, schedule.end);
        case kCancelled:
            return take_ints(value, cancelledOccurrences);
        case kRemoved:
            return take_ints(value, removedOccurrences);
        case kActualEnd:
            return element_int64(value, actualEndTime);
        case kUpdateCount:
            return element_int(value, updateCount);
        default:
            // Items of a later version are passed over.
            return 1;
    }
}

string& Reservation::to_string(string& out) const {
    auto line = [&out](const char* name, const string& value) {
        out += name;
        out += ": ";
        out += value;
        out += "\n";
    };
    auto num = [](long long v) { return string(std::to_string(v).c_str()); };
    // Whatever out held is dropped, not appended to. The nested dump below needs a string of its
    // own for this reason, as writing it into out would wipe the lines made so far.
    out = string();
    line("Reservation", id);
    line("Number", num(number));
    line("Owner", owner);
    line("Host", host);
    line("Occurrence", num(occurrence));
    line("Start Time", num(startTime));
    line("Duration", num(duration));
    line("Machines", join_names(machines));
    line("Recurring", num(recurring));
    // For a one-time reservation the schedule fields have no meaning, so the line is left out.
    if (recurring != 0) {
        line("Schedule",
             num(schedule.start) + " every " + num(schedule.interval) + " until " + num(schedule.end));
    }
    line("Cancelled Occurrences", join_ints(cancelledOccurrences));
    line("Removed Occurrences", join_ints(removedOccurrences));
    line("Actual End Time", num(actualEndTime));
    line("Update Count", num(updateCount));
    if (first_occurrence_ != nullptr) {
        string inner;
        first_occurrence_->to_string(inner);
        out += "First Occurrence:\n";
        const char* p = inner.data();
        // Copies the nested dump line by line with two spaces in front, so "Number: 7" becomes "
        // Number: 7". An object nested one level deeper is indented again by each enclosing dump
        // and ends up with four.
        while (*p != '\0') {
            out += "  ";
            const char* nl = p;
            while (*nl != '\0' && *nl != '\n') {
                ++nl;
            }
            out += string(p, static_cast<int>(nl - p));
            out += "\n";
            // Steps over the newline, or stays on the terminator when the last line has none, so
            // the loop ends without reading past the text.
            p = *nl == '\n' ? nl + 1 : nl;
        }
    }
    return out;
}

void Reservation::setFirstOccurrence(Reservation* occurrence_object) {
    // Passing null drops the object held. The lock is not taken here, so when other threads can
    // reach the reservation the caller holds it for writing.
    first_occurrence_.reset(occurrence_object, "void Reservation::setFirstOccurrence(Reservation*)");
}

void Reservation::setActualReservationEndTime(long long t) {
    static const char* fn = "void Reservation::setActualReservationEndTime(time_t)";
    // The first message is logged before waiting, so a thread stuck on the lock shows up in the
    // log as an attempt without a matching "Got" line. The last one is logged while the lock is
    // still held, so the value it prints is from before the release.
    dprintfx(D_LOCKING, "RES: %s: Attempting to lock Reservation %s for write, value = %d\n", fn, id.data(),
             lock_.value());
    lock_.p();
    dprintfx(D_LOCKING, "RES: %s: Got Reservation write lock, value = %d\n", fn, lock_.value());
    actualEndTime = t;
    dprintfx(D_LOCKING, "RES: %s: Releasing lock on Reservation %s , value = %d\n", fn, id.data(),
             lock_.value());
    lock_.v();
}

void Reservation::setReservationStartTime(long long t, int) {
    // Changes only this field: schedule.start stays as it is, and lock_ is not taken, unlike in
    // setActualReservationEndTime.
    startTime = t;
}

string cut_occurrence_id(const string& id, int& occurrence) {
    // Set first, so that each early return below reports an id without a suffix.
    occurrence = -1;
    const char* text = id.data();
    const char* r = nullptr;
    // The last ".r." marks an occurrence suffix; the base id ends in ".r".
    for (const char* p = text; (p = std::strstr(p, ".r.")) != nullptr; ++p) {
        // The search resumes one character further on and keeps the last match, so a host name
        // that itself contains ".r." does not cut the id too early.
        r = p;
    }
    if (r == nullptr) {
        return id;
    }
    const char* digits = r + 3;
    char* end = nullptr;
    long n = std::strtol(digits, &end, 10);
    // The suffix must be a number up to the end of the text. For "a.r.12.r" the last ".r." lies
    // inside the host and is followed by "12.r", so the id is given back whole.
    if (end == digits || *end != '\0' || n < 0) {
        return id;
    }
    occurrence = static_cast<int>(n);
    // Two characters past the match keep the ".r" and drop the dot and number: "nodea.12.r.3"
    // gives "nodea.12.r" and occurrence 3.
    return string(text, static_cast<int>(r - text) + 2);
}

string reservation_id(const string& host, int number) {
    // Host "nodea" and number 12 give "nodea.12.r", the same base form that cut_occurrence_id
    // returns.
    return host + "." + string(std::to_string(number).c_str()) + ".r";
}

// ---- KzMakeReservationParms.

namespace {

constexpr KZ_Specification kReqNumber = 360001;
constexpr KZ_Specification kReqHost = 360002;
constexpr KZ_Specification kReqUser = 360003;
constexpr KZ_Specification kReqAdministrator = 360004;
constexpr KZ_Specification kReqKind = 360005;
constexpr KZ_Specification kReqStepId = 360006;
constexpr KZ_Specification kReqBind = 360007;
constexpr KZ_Specification kReqStartTime = 360008;
constexpr KZ_Specification kReqDuration = 360009;
constexpr KZ_Specification kReqMachineCount = 360010;
constexpr KZ_Specification kReqMachines = 360011;
constexpr KZ_Specification kReqInterval = 360012;
constexpr KZ_Specification kReqRecurrenceEnd = 360013;

}  // namespace

int KzMakeReservationParms::encode(KzStream& stream) {
    static const KZ_Specification specs[] = {
        kReqNumber,   kReqHost,     kReqUser,         kReqAdministrator, kReqKind,
        kReqStepId,   kReqBind,     kReqStartTime,    kReqDuration,      kReqMachineCount,
        kReqMachines, kReqInterval, kReqRecurrenceEnd};
    // There is no optional item here: all the fields are listed on every send, including the step
    // id and recurrence of requests that do not use them.
    return route_variables(*this, stream, specs, static_cast<int>(sizeof specs / sizeof specs[0]),
                           "virtual int KzMakeReservationParms::encode(KzStream&)");
}

Element* KzMakeReservationParms::fetch(KZ_Specification specification) {
    switch (specification) {
        case kReqNumber:
            return Element::allocate_int(number);
        case kReqHost:
            return Element::allocate_string(host);
        case kReqUser:
            return Element::allocate_string(user);
        case kReqAdministrator:
            return Element::allocate_int(administrator);
        case kReqKind:
            return Element::allocate_int(kind);
        case kReqStepId:
            return Element::allocate_string(stepId);
        case kReqBind:
            return Element::allocate_int(bind);
        case kReqStartTime:
            return Element::allocate_int64(startTime);
        case kReqDuration:
            return Element::allocate_int(duration);
        case kReqMachineCount:
            return Element::allocate_int(machineCount);
        case kReqMachines:
            return Element::allocate_array(machines);
        case kReqInterval:
            return Element::allocate_int(interval);
        case kReqRecurrenceEnd:
            return Element::allocate_int64(recurrenceEnd);
        default:
            return nullptr;
    }
}

// Fields whose items do not arrive keep the defaults of a new record, such as one machine and no
// recurrence end.
int KzMakeReservationParms::do_insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case kReqNumber:
            return element_int(value, number);
        case kReqHost:
            return element_string(value, host);
        case kReqUser:
            return element_string(value, user);
        case kReqAdministrator:
            return element_int(value, administrator);
        case kReqKind:
            return element_int(value, kind);
        case kReqStepId:
            return element_string(value, stepId);
        case kReqBind:
            return element_int(value, bind);
        case kReqStartTime:
            return element_int64(value, startTime);
        case kReqDuration:
            return element_int(value, duration);
        case kReqMachineCount:
            return element_int(value, machineCount);
        case kReqMachines:
            return take_names(value, machines);
        case kReqInterval:
            return element_int(value, interval);
        case kReqRecurrenceEnd:
            return element_int64(value, recurrenceEnd);
        default:
            // Unknown items are accepted and dropped, as in Reservation::do_insert, so that a
            // sender with more fields can still make a request.
            return 1;
    }
}

void KzMakeReservationParms::printData() const {
    // The arguments must follow the order and types of the format, with %lld for the two times.
    // The text from join_names is a temporary that lives until the call has returned, which is
    // long enough for its data(). The number before the parentheses is the count asked for, which
    // can differ from the number of names listed inside.
    dprintfx(D_ARRIVAL,
             "RES: KzMakeReservationParms: number %d, host %s, user %s, administrator %d, kind %d, step %s, "
             "bind %d, start %lld, duration %d, machines %d (%s), interval %d, recurrence end %lld\n",
             number, host.data(), user.data(), administrator, kind, stepId.data(), bind, startTime, duration,
             machineCount, join_names(machines).data(), interval, recurrenceEnd);
}

// Answers constant texts that the caller must not free; a code outside 0 to -9, any positive one
// included, gives the unknown error text.
const char* reservation_rc(int code) {
    switch (code) {
        case 0:
            return "RESERVATION_OK";
        case -1:
            return "RESERVATION_API_ERROR";
        case -2:
            return "RESERVATION_NO_PERMISSION";
        case -3:
            return "RESERVATION_NO_MACHINE";
        case -4:
            return "RESERVATION_TOO_CLOSE";
        case -5:
            return "RESERVATION_NO_STEP";
        case -6:
            return "RESERVATION_BAD_TIME";
        case -7:
            return "RESERVATION_EXISTS";
        case -8:
            return "RESERVATION_CM_UNREACHABLE";
        case -9:
            return "RESERVATION_NO_ID";
        default:
            return "RESERVATION_UNKNOWN_ERROR";
    }
}

void register_reservation_allocators() {
    // Each call of a maker returns a new object with default fields. A subclass's maker put in
    // this place does not affect first occurrences, since Reservation::decode creates those
    // directly as plain Reservation objects.
    ContextFactory::add_context_allocator(KZ_RESERVATION, []() -> Context* { return new Reservation(); });
    ContextFactory::add_context_allocator(KZ_MAKE_RESERVATION_PARMS,
                                          []() -> Context* { return new KzMakeReservationParms(); });
}
