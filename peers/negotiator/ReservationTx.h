// The central manager's reservation transactions with the job managers (kzrapi/stream/WIRE.md,
// "Reservations"); the reservations themselves and the bound steps' placement are the Scheduler's.
//
//   123 MakeReservation (from a job manager): the request element (KzMakeReservationParms, numbered and
//     stamped by the job manager), end of record. Answered with one int: 0 made, else the Scheduler's
//     refusal (-2 not the step's owner nor an administrator, -3 machines, -5 step, -6 duration). A
//     reservation made is sent to its job manager (ChangeReservation 124), and for a step request the step's
//     binding (JobBind 126, method 0). Logged "Reservation ID for USER on M1 M2 from HOST." or "Reservation
//     request N from HOST refused (C)."
//   171 RecurringJobArrived (from a job manager): a job of a recurring reservation back for its next
//     occurrence, as JobArrived (7): the Job, the integer Element 9, end of record; answered int 1. Its idle
//     steps are placed again.
//   125 RemoveReservation (sent): once a reservation's last occurrence has ended: id, actual end time,
//     type 0, no occurrences.
//   131 SendAllReservations (sent to a job manager that reset, before its job list is asked for): the job
//     manager's reservations are taken over; those made here for it go back.
#pragma once

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/Reservation.h"
#include "kzrapi/net/TransAction.h"
#include "peers/negotiator/NegotiatorTx.h"

class Negotiator;

void register_reservation_commands(Negotiator& negotiator);
// Queues RemoveReservation (125, type 0) for the reservation to its job manager.
void tell_reservation_removed(const Reservation& r, int end_time);

class ReservationRequestInboundTransaction : public CollectorInboundTransaction {
public:
    ReservationRequestInboundTransaction(NetRecordStream* s, Machine* m)
        : CollectorInboundTransaction(123, s, m) {}
    void do_command() override;
};

class ChangeReservationOutboundTransaction : public OutboundTransAction {
public:
    explicit ChangeReservationOutboundTransaction(Reservation* r);
    void do_command() override;
    int reInit(int) override { return ++retries_ <= 3 ? 1 : 0; }

private:
    Ref<Reservation> reservation_;
    int retries_ = 0;
};

class JobBindOutboundTransaction : public OutboundTransAction {
public:
    JobBindOutboundTransaction(const string& step_id, const string& rid, int method);
    void do_command() override;
    int reInit(int) override { return ++retries_ <= 3 ? 1 : 0; }

private:
    string step_id_;
    string rid_;
    int method_;
    int retries_ = 0;
};

class RemoveReservationOutboundTransaction : public OutboundTransAction {
public:
    RemoveReservationOutboundTransaction(const string& rid, int end_time);
    void do_command() override;
    int reInit(int) override { return ++retries_ <= 3 ? 1 : 0; }

private:
    string rid_;
    int end_time_;
    int retries_ = 0;
};

class SendAllReservationsOutboundTransaction : public OutboundTransAction {
public:
    explicit SendAllReservationsOutboundTransaction(Negotiator& negotiator);
    void do_command() override;

private:
    Negotiator& negotiator_;
};
