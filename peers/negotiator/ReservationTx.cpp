/*
 * Exchanges reservations between the Scheduler and the job managers. A request that arrives is
 * handed to makeReservation(); when it succeeds the requester is answered first, and the news then
 * goes out as separate transactions through to_schedd(). The outbound transactions that concern
 * one reservation share a pattern: send one record, then log the int that comes back.
 * SendAllReservationsOutboundTransaction goes both ways on one connection, taking over what the
 * job manager kept and returning what was made here.
 */
#include "peers/negotiator/ReservationTx.h"

#include <vector>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/net/CommandTable.h"
#include "kzrapi/net/MachineQueue.h"
#include "kzrapi/net/MachineQueues.h"
#include "peers/negotiator/Negotiator.h"

namespace {

constexpr const char* kLabel = "ReservationTx";

// Queues t to the job manager on host (the transaction is dropped, logged, when there is no queue).
void to_schedd(const string& host, OutboundTransAction* t, const char* what) {
    // Takes a reference before anything can fail, so that t is released on return when no queue
    // accepted it.
    Ref<OutboundTransAction> held(t, kLabel);
    Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(host.data(), 1), kLabel);
    auto* km = dynamic_cast<KzMachine*>(m.get());
    if (km == nullptr || !km->queues().queueSchedd(t)) {
        dprintfx(D_ALWAYS, "Reservations: no queue to the job manager on %s for %s.\n", host.data(), what);
    }
}

// The int answer of the job manager's next record (0 when none came: the status tells).
int read_answer(KzStream* s, int& status) {
    int answer = 0;
    s->decode();
    // status ends as 0 when the record or its int did not come, which tells a missing answer from
    // an answer of 0.
    status = s->skiprecord() && s->route(answer);
    return answer;
}

}  // namespace

void register_reservation_commands(Negotiator& negotiator) {
    CommandTable& t = negotiator.commandTable();
    t.set(123, "MakeReservation", CommandDriver<ReservationRequestInboundTransaction>::run, &negotiator);
    t.set(171, "RecurringJobArrived", CommandDriver<JobArrivedInboundTransaction>::run, &negotiator);
}

void tell_reservation_removed(const Reservation& r, int end_time) {
    to_schedd(r.host, new RemoveReservationOutboundTransaction(r.id, end_time), "RemoveReservation");
}

void ReservationRequestInboundTransaction::do_command() {
    logReceived();
    Ref<KzMakeReservationParms> request(new KzMakeReservationParms(), kLabel);
    // route_decode() gets a target that already exists, so the request is filled in place and read
    // through the Ref afterwards.
    Element* target = request.get();
    if (!Element::route_decode(*stream_, target)) {
        dprintfx(D_ALWAYS, "Reservation request from %s cannot be read.\n", senderHost().data());
        status = 0;
        return;
    }
    Ref<Reservation> made;
    const string host = senderHost();
    int rc = negotiator().scheduler().makeReservation(host.data(), *request, made);
    // After a refusal made is still empty, so nothing below may run; the Scheduler's code goes
    // back unchanged.
    if (rc != 0) {
        dprintfx(D_ALWAYS, "Reservation request %d from %s refused (%d).\n", request->number, host.data(),
                 rc);
        answer(rc);
        return;
    }
    std::string machines;
    for (int i = 0; i < made->machines.size(); ++i) {
        machines += std::string(i > 0 ? " " : "") + made->machines[i].data();
    }
    dprintfx(D_ALWAYS, "Reservation %s for %s on %s from %s.\n", made->id.data(), made->owner.data(),
             machines.c_str(), host.data());
    answer(0);
    // Queued ahead of JobBind, so that the reservation is announced before the step that is bound
    // to it.
    to_schedd(host, new ChangeReservationOutboundTransaction(made.get()), "ChangeReservation");
    // Other kinds of request name no step to bind and end with ChangeReservation.
    if (request->kind == KzMakeReservationParms::KIND_STEP) {
        to_schedd(host, new JobBindOutboundTransaction(request->stepId, made->id, 0), "JobBind");
    }
}

ChangeReservationOutboundTransaction::ChangeReservationOutboundTransaction(Reservation* r)
    : OutboundTransAction(124, SOCKET_STREAM), reservation_(r, kLabel) {
    source_kind = KIND_CENTRAL_MANAGER;
    destination_kind = KIND_SCHEDD;
}

void ChangeReservationOutboundTransaction::do_command() {
    stream_->encode();
    Element* e = reservation_.get();
    // Assigns and tests at once: when the record cannot be sent, status is 0 and no answer is
    // awaited.
    if (!(status = stream_->route(e) && stream_->endofrecord(1))) {
        return;
    }
    int a = read_answer(stream_, status);
    dprintfx(D_ALWAYS, "Reservations: ChangeReservation %s answered %d.\n", reservation_->id.data(), a);
}

JobBindOutboundTransaction::JobBindOutboundTransaction(const string& step_id, const string& rid, int method)
    : OutboundTransAction(126, SOCKET_STREAM), step_id_(step_id), rid_(rid), method_(method) {
    source_kind = KIND_CENTRAL_MANAGER;
    destination_kind = KIND_SCHEDD;
}

void JobBindOutboundTransaction::do_command() {
    stream_->encode();
    // The order of the fields is the wire format: step id, reservation id, method.
    if (!(status = stream_->route(step_id_) && stream_->route(rid_) && stream_->route(method_) &&
                   stream_->endofrecord(1))) {
        return;
    }
    int a = read_answer(stream_, status);
    dprintfx(D_ALWAYS, "Reservations: JobBind of step %s to %s answered %d.\n", step_id_.data(), rid_.data(),
             a);
}

RemoveReservationOutboundTransaction::RemoveReservationOutboundTransaction(const string& rid, int end_time)
    : OutboundTransAction(125, SOCKET_STREAM), rid_(rid), end_time_(end_time) {
    source_kind = KIND_CENTRAL_MANAGER;
    destination_kind = KIND_SCHEDD;
}

void RemoveReservationOutboundTransaction::do_command() {
    stream_->encode();
    // route() works on variables, so the constant type 0 and the empty list of occurrences need
    // one each.
    int type = 0;
    Vector<int> none(0, 5);
    if (!(status = stream_->route(rid_) && stream_->route(end_time_) && stream_->route(type) &&
                   stream_->route(none) && stream_->endofrecord(1))) {
        return;
    }
    int a = read_answer(stream_, status);
    dprintfx(D_ALWAYS, "Reservations: RemoveReservation %s answered %d.\n", rid_.data(), a);
}

SendAllReservationsOutboundTransaction::SendAllReservationsOutboundTransaction(Negotiator& negotiator)
    : OutboundTransAction(131, SOCKET_STREAM), negotiator_(negotiator) {
    source_kind = KIND_CENTRAL_MANAGER;
    destination_kind = KIND_SCHEDD;
}

void SendAllReservationsOutboundTransaction::do_command() {
    MachineQueue* q = queue();
    // The host comes from the queue this transaction was put on, and selects the reservations to
    // send back.
    const string host = q != nullptr ? q->host() : string();
    stream_->encode();
    if (!(status = stream_->endofrecord(1))) {
        return;
    }
    stream_->decode();
    if (!(status = stream_->skiprecord())) {
        return;
    }
    // Those made here for the job manager go back to it; those it kept are taken over.
    std::vector<Ref<Reservation>> mine = negotiator_.scheduler().reservationsOf(host.data());
    // mine is taken before these are handed to the Scheduler; otherwise what the job manager has
    // just sent would go straight back to it as well.
    std::vector<Ref<Reservation>> received;
    for (;;) {
        Element* e = nullptr;
        if (!(status = Element::route_decode(*stream_, e))) {
            dprintfx(D_ALWAYS, "Reservations: the reservations of %s could not be read.\n", host.data());
            return;
        }
        // The list carries no count: the first element that is no Reservation ends it and is
        // discarded.
        if (auto* r = dynamic_cast<Reservation*>(e)) {
            received.emplace_back(r, kLabel);
            continue;
        }
        kz_discard_received(e);
        break;
    }
    // Kept only now that the whole list has been read; a failure halfway returns above and leaves
    // the Scheduler unchanged.
    for (Ref<Reservation>& r : received) {
        negotiator_.scheduler().keepReservation(r.get());
    }
    const int taken = static_cast<int>(received.size());
    stream_->encode();
    for (Ref<Reservation>& r : mine) {
        Element* e = r.get();
        if (!(status = stream_->route(e))) {
            return;
        }
    }
    // An integer element closes the list sent back, even when mine is empty.
    IntegerElement marker(-1);
    Element* m = &marker;
    status = stream_->route(m) && stream_->endofrecord(1);
    dprintfx(D_ALWAYS, "Reservations: %d reservations taken from %s, %d sent back.\n", taken, host.data(),
             static_cast<int>(mine.size()));
}
