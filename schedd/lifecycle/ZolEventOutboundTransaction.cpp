/*
 * Sends the current state of an API job's step to the API process that listens for it. One run of
 * do_command is one attempt: it sends the two ids, has listenerProved check who is listening, and
 * only then encodes the step and waits for an acknowledgement. The stream changes direction at
 * each of these stages, and status carries the outcome. After a failure reInit decides whether
 * there is another attempt, and the job reference is held across all of them.
 */
#include "schedd/lifecycle/ZolEventOutboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/security/Authenticate.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/stream/KzStream.h"
#include "kzrapi/stream/NetStream.h"
#include "schedd/KwJob.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"

namespace {
const char* kConstructed = "ZolEventOutboundTransaction::ZolEventOutboundTransaction(ScheddStep*, KwDaemon&)";
const char* kDestroyed = "virtual ZolEventOutboundTransaction::~ZolEventOutboundTransaction()";
}  // namespace

ZolEventOutboundTransaction::ZolEventOutboundTransaction(ScheddStep* step)
    : OutboundStepTransAction(29, SOCKET_STREAM, step) {
    source_kind = KIND_SCHEDD;
    destination_kind = KIND_API;
    // A null step, or one without a job, leaves job_ null. do_command then returns without sending
    // and the destructor has nothing to release.
    if (step != nullptr && step->job() != nullptr) {
        job_ = step->job();
        job_->get_jobRef(kConstructed);
    }
}

ZolEventOutboundTransaction::~ZolEventOutboundTransaction() {
    if (job_ != nullptr) {
        job_->rel_jobRef(kDestroyed);
    }
}

string ZolEventOutboundTransaction::host() const {
    return job_ != nullptr && job_->job() != nullptr ? job_->job()->submitHost() : string("unknown");
}

int ZolEventOutboundTransaction::port() const {
    return job_ != nullptr && job_->job() != nullptr ? job_->job()->apiPort() : -1;
}

// The caller must have checked job_ and job_->job(), which are used here without a test. On
// success the stream is back in encode mode, ready for the step; on failure it may be left
// decoding, as the attempt ends there.
bool ZolEventOutboundTransaction::listenerProved(const char* step_id) {
    string where = host();
    auto* net = dynamic_cast<NetStream*>(stream_);
    PeerIdentity listener;
    string reason;
    if (net == nullptr) {
        return false;
    }
    stream_->decode();
    if (!stream_->skiprecord() || !authenticate_incoming(*net, &listener, "API listener", &reason)) {
        dprintfx(D_ALWAYS,
                 "API_EVENT: The API listener on %s port %d gave no valid credential for step %s.\n",
                 where.data(), port(), step_id);
        return false;
    }
    Credential* owner = job_->job()->credential();
    // With an owner of uid 501, a listener of uid 501 or 0 passes and one of uid 502 is refused.
    // If the job has no credential, only uid 0 passes.
    if (listener.uid() != 0 && (owner == nullptr || listener.uid() != owner->uid())) {
        dprintfx(D_ALWAYS,
                 "API_EVENT: The API listener on %s port %d runs as uid %d, not as the owner of step %s; the "
                 "step is not sent.\n",
                 where.data(), port(), listener.uid(), step_id);
        return false;
    }
    stream_->encode();
    return true;
}

void ZolEventOutboundTransaction::do_command() {
    KwStep* kw = step_ != nullptr ? step_->step() : nullptr;
    if (kw == nullptr || job_ == nullptr || job_->job() == nullptr) {
        return;
    }
    string where = host();
    string job_id = job_->job()->id();
    string step_id = kw->id();
    if (!(status = stream_->route(job_id))) {
        dprintfx(D_ALWAYS, "API_EVENT: Cannot send job id %s to API on %s.\n", job_id.data(), where.data());
        return;
    }
    if (!(status = stream_->route(step_id))) {
        dprintfx(D_ALWAYS, "API_EVENT: Cannot send step id %s to API on %s.\n", step_id.data(), where.data());
        return;
    }
    // The ids' record must be closed before the stream turns to reading, because the listener's
    // credential comes next on the wire.
    if (!(status = stream_->endofrecord(1))) {
        dprintfx(D_ALWAYS, "API_EVENT: Cannot send step id %s to API on %s.\n", step_id.data(), where.data());
        return;
    }
    if (!(status = listenerProved(step_id.data()))) {
        return;
    }
    stream_->set_command(routeFlag());
    static const char* fn = "virtual void ZolEventOutboundTransaction::do_command()";
    // The shared lock covers the encoding alone. It is taken after the listener's check and
    // dropped before the record end and the acknowledgement, so a slow peer does not hold up
    // writers of the step there. The result is tested after UnLock so that a failed route cannot
    // skip the release.
    step_->ShareLock(fn, __LINE__);
    Element* e = kw;
    status = stream_->route(e);
    step_->UnLock(fn, __LINE__);
    if (!status || !(status = stream_->endofrecord(1))) {
        dprintfx(D_ALWAYS, "API_EVENT: Cannot send step %s to API on %s.\n", step_id.data(), where.data());
        return;
    }
    dprintfx(D_STEP, "API_EVENT: Sent step %s to API on %s successfully.\n", step_id.data(), where.data());
    stream_->decode();
    int ack = 0;
    // A missing acknowledgement fails the attempt even though the step has gone out, so a retry
    // can deliver the same step twice.
    status = stream_->skiprecord() && stream_->route(ack);
}

// With maxRetries at 2 and a count starting from 0, the first two calls return 1 and the third
// finds 3 > 2 and returns 0, which makes three attempts.
int ZolEventOutboundTransaction::reInit(int) {
    ++retryCount;
    const char* id = step_ != nullptr ? step_->id().data() : "";
    if (retryCount > maxRetries) {
        dprintfx(
            D_ALWAYS,
            "API_EVENT: Maximum retries exceeded for step %s on %s to port %d. Cancelling notification.\n",
            id, host().data(), port());
        return 0;
    }
    dprintfx(D_ALWAYS, "API_EVENT: Step %s cannot notify API on %s port %d. Retrying notification.\n", id,
             host().data(), port());
    return 1;
}
