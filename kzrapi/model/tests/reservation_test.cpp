// Reservations and reservation requests through a record stream, the recurring schedule's arithmetic and
// the occurrence suffix of reservation ids.
#include <gtest/gtest.h>

#include "kzrapi/model/Model.h"
#include "kzrapi/model/Reservation.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/model/tests/record_round_trip.h"

namespace {

// Registers the model's allocators first, because the decoder builds the received object, and any
// reservation nested in it, from the types in the stream. The pointer is the caller's; the tests
// put it straight into a Ref, which releases it.
template <class T>
T* round_trip(T& e) {
    register_model_allocators();
    return record_round_trip(e);
}

TEST(Reservation, TravelsWithItsListsScheduleAndFirstOccurrence) {
    Reservation r;
    r.id = "node1.7.r";
    r.number = 7;
    r.owner = "alice";
    r.host = "node1";
    r.startTime = 1800000000;
    r.duration = 600;
    r.machines.insert(string("node2"));
    r.machines.insert(string("node3"));
    r.recurring = 1;
    r.schedule.start = 1800000000;
    r.schedule.interval = 3600;
    // -1 means that the recurrence has no end, so it must come back as -1 and not as a time.
    r.schedule.end = -1;
    r.cancelledOccurrences.insert(2);
    r.cancelledOccurrences.insert(5);
    r.removedOccurrences.insert(-1);
    r.actualEndTime = 1800000300;
    r.updateCount = 3;
    // Occurrence 1 begins one interval after the reservation: 1800000000 + 3600 = 1800003600. The
    // pointer is handed to the reservation and not deleted here.
    auto* first = new Reservation();
    first->id = "node1.7.r.1";
    first->occurrence = 1;
    first->startTime = 1800003600;
    r.setFirstOccurrence(first);

    Ref<Reservation> got(round_trip(r), "test");
    ASSERT_TRUE(got);
    string a;
    string b;
    // Comparing the printed forms covers many fields at once. The checks after it name single
    // values, so a field missing from the text or a wrong list entry can still be found.
    EXPECT_STREQ(got->to_string(a).data(), r.to_string(b).data());
    EXPECT_EQ(got->machines.size(), 2);
    EXPECT_EQ(got->cancelledOccurrences.size(), 2);
    EXPECT_EQ(got->cancelledOccurrences[1], 5);
    EXPECT_EQ(got->removedOccurrences[0], -1);
    EXPECT_EQ(got->schedule.interval, 3600);
    EXPECT_EQ(got->schedule.end, -1);
    ASSERT_NE(got->firstOccurrence(), nullptr);
    // The copy must own a separate object; the same address would mean that a pointer had been
    // carried over instead of the contents.
    EXPECT_NE(got->firstOccurrence(), first);
    EXPECT_STREQ(got->firstOccurrence()->id.data(), "node1.7.r.1");
    EXPECT_EQ(got->firstOccurrence()->startTime, 1800003600);
    EXPECT_NE(std::string(a.data()).find("First Occurrence:\n  Reservation: node1.7.r.1\n"),
              std::string::npos);

    // A reservation without a first occurrence leaves the item out and comes back without one.
    Reservation plain;
    plain.id = "node1.8.r";
    Ref<Reservation> p(round_trip(plain), "test");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->firstOccurrence(), nullptr);
    EXPECT_EQ(p->occurrence, -1);
}

TEST(Reservation, RequestTravelsWhole) {
    KzMakeReservationParms q;
    q.number = 4;
    q.host = "node1";
    q.user = "alice";
    q.administrator = 1;
    q.kind = KzMakeReservationParms::KIND_STEP;
    q.stepId = "node1.3.0";
    q.bind = 1;
    q.startTime = 1800000000;
    q.duration = 90;
    q.machineCount = 2;
    q.machines.insert(string("node2"));
    q.interval = 60;
    q.recurrenceEnd = 1800000600;
    Ref<KzMakeReservationParms> got(round_trip(q), "test");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->number, 4);
    EXPECT_STREQ(got->host.data(), "node1");
    EXPECT_STREQ(got->user.data(), "alice");
    EXPECT_EQ(got->administrator, 1);
    // Compared with the number and not with KIND_STEP, so a change to the constant's value, which
    // would alter what is sent, makes this fail.
    EXPECT_EQ(got->kind, 9);
    EXPECT_STREQ(got->stepId.data(), "node1.3.0");
    EXPECT_EQ(got->bind, 1);
    EXPECT_EQ(got->startTime, 1800000000);
    EXPECT_EQ(got->duration, 90);
    EXPECT_EQ(got->machineCount, 2);
    ASSERT_EQ(got->machines.size(), 1);
    EXPECT_EQ(got->interval, 60);
    EXPECT_EQ(got->recurrenceEnd, 1800000600);
}

TEST(Reservation, ScheduleCountsOccurrencesFromItsStart) {
    RecurringSchedule s;
    // The index is the number of whole intervals since the start: (1150 - 1000) / 100 gives 1, and
    // a time before the start gives -1. The next occurrence is start + (index + 1) * interval,
    // here 1200. One is still to come if that time is not past the end: at 1250 the next is 1300,
    // which counts; at 1300 it is 1400, which does not.
    s.start = 1000;
    s.interval = 100;
    s.end = 1300;
    struct Case {
        long long t;
        int index;
        long long next;
        bool after;
    } cases[] = {
        {500, -1, 1000, true},   // before the first occurrence
        {1000, 0, 1100, true},   // at a start: the next one is the one after it
        {1150, 1, 1200, true},   // inside occurrence 1
        {1250, 2, 1300, true},   // the last one may begin at the end
        {1300, 3, 1400, false},  // past the end
    };
    for (const Case& c : cases) {
        EXPECT_EQ(s.indexAtTime(c.t), c.index) << c.t;
        EXPECT_EQ(s.nextOccurrence(c.t), c.next) << c.t;
        EXPECT_EQ(s.hasOccurrenceAfter(c.t), c.after) << c.t;
    }
    // 1000 + 4 * 100 = 1400 lies past the end of 1300: this calculation does not look at the end.
    EXPECT_EQ(s.timeAtIndex(4), 1400);
    s.end = -1;
    EXPECT_TRUE(s.hasOccurrenceAfter(100000));
}

TEST(Reservation, OccurrenceSuffixIsCutOff) {
    struct Case {
        const char* id;
        const char* base;
        int occurrence;
    } cases[] = {
        {"node1.7.r", "node1.7.r", -1},
        {"node1.7.r.3", "node1.7.r", 3},
        {"r.example.7.r.12", "r.example.7.r", 12},
        {"node1.7.r.x", "node1.7.r.x", -1},
        {"", "", -1},
    };
    for (const Case& c : cases) {
        // A value no row expects, so the rows without a suffix prove that the function stores -1
        // itself.
        int occurrence = 99;
        // Only a number after the closing ".r" is cut off. In "r.example.7.r.12" the leading "r"
        // belongs to the host, so the base is "r.example.7.r" and the occurrence 12; "node1.7.r.x"
        // stays whole because x is no number.
        EXPECT_STREQ(cut_occurrence_id(string(c.id), occurrence).data(), c.base) << c.id;
        EXPECT_EQ(occurrence, c.occurrence) << c.id;
    }
    EXPECT_STREQ(reservation_id(string("node1"), 42).data(), "node1.42.r");
}

}  // namespace

namespace {

// A step's binding travels in its tagged form (the job queue file's).
TEST(Reservation, StepBindingTravelsWithTheStep) {
    Step s;
    s.id("node1.3.0");
    s.reservationBound(1);
    s.reservationId("node1.7.r");
    s.reservationIdBeside("other");
    s.reservationBinding(8);
    // The Ref takes over the decoded step and releases it when the test ends, also when an
    // assertion leaves early.
    Ref<Step> got(round_trip(s), "test");
    ASSERT_TRUE(got);
    EXPECT_STREQ(got->reservationId().data(), "node1.7.r");
    EXPECT_STREQ(got->reservationIdBeside().data(), "other");
    EXPECT_EQ(got->reservationBinding(), 8);
    EXPECT_EQ(got->reservationBound(), 1);
    EXPECT_TRUE(got->boundToReservation());
}

}  // namespace
