// Reservation requests and the binding of steps to reservations.
//
// MakeReservationInboundTransaction (123 "MakeReservationCmd", any authenticated client): the request
// (KzMakeReservationParms) gets a number from the reservation queue, this job manager's host, and the user
// and administrator flag that the client's connection proved; it goes on to the central manager
// (MakeReservationOutboundTransaction) and the client waits for the verdict: record 1 int result (0 made, -9
// no number, -8 the central manager never answered, else the central manager's code), record 2 int number
// and string host. A request for a job step (kind 9) first waits until the step's own processing has let
// go of its lock; when it was made with the binding indication and the job's first step asks for binding
// (its bound flag 1), every step of the job gets the reservation id, written to the job queue file.
//
// MakeReservationOutboundTransaction (123 to the central manager): the request element and the end of the
// record; the central manager's int result. Three attempts in all; the waiting request hears the result
// when the transaction goes away (-8 when no answer came).
//
// JobBindInboundTransaction (126 "JobBindCmd", central manager only): string step id, string reservation
// id, int binding method. The step gets the reservation id (the second reservation text emptied) and the
// binding state 8 for method 8, else 4, written to the job queue file; answer int 0 once written, -1 when
// the step is not there or the write failed. Nothing is answered when a field cannot be read.
#pragma once

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/Reservation.h"
#include "kzrapi/net/TransAction.h"

class Event;
class KwDaemon;

class MakeReservationInboundTransaction : public InboundTransAction {
public:
    using Component = KwDaemon;
    MakeReservationInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(123, stream, peer) {}
    void do_command() override;
};

class MakeReservationOutboundTransaction : public OutboundTransAction {
public:
    // event: posted with the result when the transaction goes away (not owned); request: referenced.
    MakeReservationOutboundTransaction(Event* event, KzMakeReservationParms* request);
    ~MakeReservationOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempts) override;

    int result = -8;
    int retryCount = 0;
    int retryLimit = 2;

private:
    Event* event_;
    Ref<KzMakeReservationParms> request_;
};

class JobBindInboundTransaction : public InboundTransAction {
public:
    using Component = KwDaemon;
    JobBindInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(126, stream, peer) {}
    void do_command() override;
};
