/*
 * Reports one new job to the central manager and repeats the report when it fails. do_command
 * makes one attempt and leaves its outcome in status; reInit counts the tries and, past the limit,
 * asks for a reset of the central manager instead.
 */
#include "schedd/JobArrivedOutboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/stream/KzStream.h"
#include "schedd/KwJob.h"
#include "schedd/ManagerLinks.h"

// The Ref holds the ScheddJob for as long as this transaction lives; kw_job_ is a plain pointer
// read from it once.
JobArrivedOutboundTransaction::JobArrivedOutboundTransaction(int code, ScheddJob* job, ManagerLinks* links)
    : OutboundTransAction(code, SOCKET_STREAM),
      job_(job, "JobArrivedOutboundTransaction::JobArrivedOutboundTransaction(int, ScheddJob*)"),
      kw_job_(job != nullptr ? job->job() : nullptr),
      links_(links) {}

void JobArrivedOutboundTransaction::do_command() {
    const char* id = kw_job_ != nullptr ? kw_job_->id().data() : "";
    dprintfx(0x20000100000ULL, "JOB_NEW: Job %s queued to CM.\n", id);
    stream_->encode();
    stream_->set_command(routeFlag());
    Element* e = kw_job_;
    int rc = e != nullptr ? stream_->route(e) : 0;
    if (!rc) {
        dprintfx(D_ALWAYS, "JOB_NEW: Error sending job %s to CM.\n", id);
        status = 0;
        return;
    }
    rc = ManagerLinks::sendEndingInteger(*stream_);
    if (!rc) {
        dprintfx(D_ALWAYS, "JOB_NEW: Error sending ending integer for job %s to CM.\n", id);
        status = 0;
        return;
    }
    // Both sends must have succeeded before the stream is turned round. A missing acknowledgement
    // leaves status 0, as a failed send does.
    stream_->decode();
    int ack = 0;
    rc = stream_->skiprecord() && stream_->route(ack);
    if (!rc) {
        dprintfx(D_ALWAYS,
                 "JOB_NEW: Cannot receive acknowledgement for job %s from central manager. Will retry.\n",
                 id);
    }
    status = rc;
    // Scale-across jobs distributed to other clusters lose their spool data here once distribution is part
    // of the daemon.
}

int JobArrivedOutboundTransaction::reInit(int) {
    static const char* fn = "virtual int JobArrivedOutboundTransaction::reInit(int)";
    // With retryLimit 5, calls one to five return 1; the sixth makes retryCount 6, logs that
    // number and returns 0.
    ++retryCount;
    if (retryCount <= retryLimit) {
        return 1;
    }
    const char* id = kw_job_ != nullptr ? kw_job_->id().data() : "";
    dprintfx(D_ALWAYS, "JOB_NEW(%s): Job %s tried to send to central manager %d times. Giving up.\n", fn, id,
             retryCount);
    dprintfx(D_ALWAYS, "JOB_NEW(%s): Queuing ResetCMOutboundTransaction to central manager.\n", fn);
    if (links_ != nullptr) {
        links_->resetCM();
    }
    return 0;
}
