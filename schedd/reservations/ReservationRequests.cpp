/*
 * Takes a client's reservation request through to the central manager and back, and records which
 * steps belong to a reservation. The client's thread decodes and stamps the request, queues an
 * outbound transaction and sleeps on an Event that lives on its own stack; that transaction's
 * destructor posts the verdict and wakes it. Only then are the job's steps bound and the client
 * answered. Bindings ordered by the central manager come in separately and touch one step. Both
 * paths change a step under its lock and write it to the job queue file before letting go.
 */
#include "schedd/reservations/ReservationRequests.h"

#include <vector>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "kzrapi/thread/Event.h"
#include "schedd/JobStore.h"
#include "schedd/KwDaemon.h"
#include "schedd/KwJob.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "schedd/SenderChecks.h"
#include "schedd/ServedComponent.h"

namespace {

// Gives every step of the step's job the reservation id, in the job queue file too, when the job's first
// step asks to be bound (its bound flag 1). The number of steps bound.
int bind_job_steps(JobStore& store, const string& step_id, const string& rid) {
    static const char* fn = "KwDaemon::makeReservationCommand->bind";
    Ref<ScheddStep> named = Ref<ScheddStep>::adopt(store.findStep(step_id, fn), fn);
    if (!named || named->job() == nullptr || named->job()->job() == nullptr) {
        return 0;
    }
    KwJob* job = named->job()->job();
    std::vector<string> ids;
    JobStep::cursor_t cursor = nullptr;
    Step* first = job->getFirstStep(cursor);
    // Only the first step's flag decides for the whole job; the flags of the other steps are not
    // looked at.
    if (first == nullptr || first->reservationBound() != 1) {
        return 0;
    }
    for (Step* s = first; s != nullptr; s = job->getNextStep(cursor)) {
        ids.push_back(s->id());
    }
    // The job and step pointers above were reached through this reference, so none of them is used
    // after it is dropped. The loop below works from the copied ids and finds each step afresh,
    // skipping one that has gone meanwhile.
    named.reset();
    int bound = 0;
    for (const string& id : ids) {
        Ref<ScheddStep> ss = Ref<ScheddStep>::adopt(store.findStep(id, fn), fn);
        if (!ss || ss->step() == nullptr) {
            continue;
        }
        ss->Lock(fn, __LINE__);
        KwStep* kw = ss->step();
        kw->reservationId(rid);
        // A failed write does not stop the loop, and only written steps count: with three steps
        // and a failure on the second, the function returns 2.
        if (store.writeStepToJobQueue(kw, fn) < 0) {
            dprintfx(D_ALWAYS, "RES: %s: JobQueue update failed for Step %s.\n", fn, id.data());
        } else {
            ++bound;
        }
        dprintfx(D_ARRIVAL, "RES: %s: step %s bound to reservation %s.\n", fn, id.data(), rid.data());
        ss->UnLock(fn, __LINE__);
    }
    return bound;
}

}  // namespace

// ---- 123 from a client.

void MakeReservationInboundTransaction::do_command() {
    dprintfx(D_TRANSACTION, "@@@ MakeReservationCmd\n");
    served<KwDaemon>(*this).makeReservationCommand(*stream_);
}

void KwDaemon::makeReservationCommand(NetRecordStream& stream) {
    static const char* fn = "void KwDaemon::makeReservationCommand(KzStream&)";
    static const char* label = "KwDaemon::makeReservationCommand";
    Event answer;
    Element* e = nullptr;
    int ok = Element::route_decode(stream, e);
    auto* request = ok && e != nullptr ? dynamic_cast<KzMakeReservationParms*>(e) : nullptr;
    if (request == nullptr) {
        dprintfx(D_ALWAYS | D_ERROR,
                 "RES: KwDaemon::makeReservationCommand: Cannot receive reservation request.\n");
        // An element of another type, or one left behind by a failed decode, still has to be
        // disposed of; the client gets no answer in either case.
        if (e != nullptr) {
            kz_discard_received(e);
        }
        return;
    }
    // Keeps the request alive to the end of the function: its kind, number and host are still read
    // after the outbound transaction has gone.
    Ref<KzMakeReservationParms> held(request, label);
    // Number, host, user and administrator flag are overwritten after decoding, so whatever the
    // client sent in these fields does not reach the central manager.
    request->number = createRid();
    request->host = KzConfig::local_host_name();
    // The requester is who the connection proved, never a name the request carries.
    PeerIdentity who = PeerIdentity::of(stream);
    request->user = who.userName();
    request->administrator = sender_is_administrator(&stream) ? 1 : 0;
    request->printData();

    if (request->kind == KzMakeReservationParms::KIND_STEP) {
        // The lock is taken and let go at once, purely as a wait; it protects nothing here. A step
        // that is not found is not refused: the request goes on without waiting.
        Ref<ScheddStep> step = Ref<ScheddStep>::adopt(store_.findStep(request->stepId, label), label);
        if (step) {
            // The step's own processing, which hands it to the central manager, holds its lock until then.
            step->Lock(fn, __LINE__);
            dprintfx(D_ARRIVAL, "RES: %s: Wait for the jobstep %s to be queued to the CM.\n", fn,
                     request->stepId.data());
            step->UnLock(fn, __LINE__);
        }
    }

    int result = -9;
    // Without a valid number nothing is queued and nothing is waited for; result keeps -9 and the
    // client still gets both records.
    if (request->number < 1) {
        dprintfx(D_ALWAYS, "RES: KwDaemon::makeReservationCommand: ack = %d(%s), rid = %d\n", result,
                 reservation_rc(result), request->number);
    } else {
        {
            // The inner block has to close before the wait below. If the queue did not take the
            // transaction, the reference held here is the last one, and only its release runs the
            // destructor that posts the event; waiting inside the block would then never end.
            auto* t = new MakeReservationOutboundTransaction(&answer, request);
            // A queue that takes it holds its own reference; one that is not there leaves it to this one,
            // whose release then posts the answer.
            Ref<OutboundTransAction> queued(t, label);
            queueNegotiator(t);
        }
        result = answer.wait();
        dprintfx(D_ARRIVAL, "RES: KwDaemon::makeReservationCommand: ack = %d(%s)\n", result,
                 reservation_rc(result));
        // Binding comes after the verdict and before the answer, so a client that reads 0 knows
        // the attempt to bind has been made. The number of steps bound does not alter the result.
        if (result == 0 && request->kind == KzMakeReservationParms::KIND_STEP && request->bind != 0) {
            bind_job_steps(store_, request->stepId, reservation_id(request->host, request->number));
        }
    }

    stream.encode();
    if (!stream.route(result) || !stream.endofrecord(1)) {
        dprintfx(D_ALWAYS, "RES: KwDaemon::makeReservationCommand: Error sending ack\n");
    }
    if (stream.route(request->number) && stream.route(request->host)) {
        stream.endofrecord(1);
    }
}

// ---- 123 to the central manager.

MakeReservationOutboundTransaction::MakeReservationOutboundTransaction(Event* event,
                                                                       KzMakeReservationParms* request)
    : OutboundTransAction(123, SOCKET_STREAM),
      event_(event),
      request_(request, "MakeReservationOutboundTransaction") {
    source_kind = KIND_SCHEDD;
    destination_kind = KIND_CENTRAL_MANAGER;
}

// The single place where the waiting thread is woken, whether the exchange succeeded, retries ran
// out or the transaction was never queued. The event belongs to the waiter, which may return and
// destroy it as soon as it is posted, so nothing may touch it afterwards.
MakeReservationOutboundTransaction::~MakeReservationOutboundTransaction() {
    if (event_ != nullptr && !event_->posted()) {
        event_->post(result);
    }
}

void MakeReservationOutboundTransaction::do_command() {
    static const char* p = "RES: MakeReservationOutboundTransaction::do_command: ";
    string rid = reservation_id(request_->host, request_->number);
    dprintfx(D_ARRIVAL, "%ssend request to make reservation %s to CM\n", p, rid.data());
    stream_->encode();
    Element* e = request_.get();
    if (!(status = stream_->route(e))) {
        dprintfx(D_ALWAYS, "%sCannot send reservation_request for %s. Will retry.\n", p, rid.data());
        return;
    }
    dprintfx(D_ARRIVAL, "%sendofrecord\n", p);
    if (!(status = stream_->endofrecord(1))) {
        dprintfx(D_ALWAYS, "%sCannot send endofrecord. Will retry.\n", p);
        return;
    }
    dprintfx(D_ARRIVAL, "%sreceive acknowledgement from CM\n", p);
    stream_->decode();
    // The code is read into a local and copied to result only when the read succeeded, so a failed
    // attempt leaves result at -8 for the destructor to post.
    int code = -8;
    if (!(status = stream_->skiprecord() && stream_->route(code))) {
        dprintfx(D_ALWAYS, "%sCannot receive acknowledgement. Will retry.\n", p);
        return;
    }
    result = code;
    if (code == 0) {
        dprintfx(D_ARRIVAL, "%sCM made reservation %s, rc=%d(%s).\n", p, rid.data(), code,
                 reservation_rc(code));
    } else {
        dprintfx(D_ALWAYS, "%sCM failed to make reservation %s, rc=%d(%s).\n", p, rid.data(), code,
                 reservation_rc(code));
    }
}

// Counts failed attempts itself and ignores its argument. With retryLimit 2 the first two calls
// return 1 and allow another attempt; the third raises retryCount to 3, logs that number and
// returns 0.
int MakeReservationOutboundTransaction::reInit(int) {
    ++retryCount;
    if (retryCount <= retryLimit) {
        return 1;
    }
    dprintfx(D_ALWAYS, "RES: Tried to send request to make reservation %s.%d.r to CM %d times. Giving up.\n",
             request_->host.data(), request_->number, retryCount);
    return 0;
}

// ---- 126.

void JobBindInboundTransaction::do_command() {
    static const char* fn = "virtual void JobBindInboundTransaction::do_command()";
    static const char* label = "RES: JobBindCmd: findStep";
    KwDaemon& d = served<KwDaemon>(*this);
    dprintfx(D_ARRIVAL, "RES: Enter JobBindInboundTransaction::do_command\n");
    string step_id;
    string rid;
    int method = 0;
    if (!(status = stream_->route(step_id))) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot receive stepid from CM.\n");
        return;
    }
    dprintfx(D_ARRIVAL, "RES: JobBindCmd: Received stepid=%s\n", step_id.data());
    dprintfx(D_TRANSACTION, "@@@ JobBindCmd: stepid %s\n", step_id.data());
    if (!(status = stream_->route(rid))) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot receive reservation_id from CM.\n");
        return;
    }
    dprintfx(D_ARRIVAL, "RES: JobBindCmd: Received reservation_id=%s\n", rid.data());
    if (!(status = stream_->route(method))) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot receive step reservation_binding_method from CM.\n");
        return;
    }
    dprintfx(D_ARRIVAL, "RES: JobBindCmd: Received reservation_binding_method=%d\n", method);

    // The central manager hears the outcome once the binding is in the job queue file.
    int result = 0;
    Ref<ScheddStep> step = Ref<ScheddStep>::adopt(d.store().findStep(step_id, label), label);
    if (!step || step->step() == nullptr) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot find step %s.\n", step_id.data());
        result = -1;
    } else {
        // The lock spans saving the old values, the change, the write and the possible restore, so
        // another holder of the lock does not meet a binding that the file lacks.
        step->Lock(fn, __LINE__);
        KwStep* kw = step->step();
        const string old = kw->reservationId();
        const string old_beside = kw->reservationIdBeside();
        const int old_binding = kw->reservationBinding();
        kw->reservationId(rid);
        kw->reservationIdBeside(string());
        // An unknown method is not refused: 8 stays 8, while 0 or 5, for example, both become 4.
        kw->reservationBinding(method == 8 ? 8 : 4);
        dprintfx(D_ARRIVAL, "RES: JobBindCmd: step %s: change reservation_id from (%s) to (%s).\n",
                 step_id.data(), old.data(), rid.data());
        if (d.store().writeStepToJobQueue(kw, fn) < 0) {
            dprintfx(D_ALWAYS, "RES: JobBindCmd: JobQueue update failed for Step %s.\n", step_id.data());
            // The step keeps what the file has.
            kw->reservationId(old);
            kw->reservationIdBeside(old_beside);
            kw->reservationBinding(old_binding);
            result = -1;
        }
        step->UnLock(fn, __LINE__);
    }
    // The step's reference is dropped before the network send, so a slow peer does not keep the
    // step held.
    step.reset();
    stream_->encode();
    // status tells whether the answer was sent, not whether the binding worked: a result of -1
    // that goes out properly still leaves status true.
    status = stream_->route(result) && stream_->endofrecord(1);
    dprintfx(D_ARRIVAL, "RES: JobBindCmd: send_ack to CM, rc = %d\n", status);
}
