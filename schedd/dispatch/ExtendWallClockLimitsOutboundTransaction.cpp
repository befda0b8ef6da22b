/*
 * Writes one wall-clock extension order to an execution daemon's stream, field by field, then
 * closes the record. Each step stores its result in status, and the first zero result is logged
 * and ends the attempt, so status is left telling how the exchange went.
 */
#include "schedd/dispatch/ExtendWallClockLimitsOutboundTransaction.h"

#include <cerrno>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/stream/KzStream.h"
#include "schedd/ScheddStep.h"

// The host string serves only the log messages; it does not choose the destination.
ExtendWallClockLimitsOutboundTransaction::ExtendWallClockLimitsOutboundTransaction(
    ScheddStep* step, const string& host, long long seconds, int hard, int soft, Dispatch& dispatch)
    : StartdStepTransaction(35, step, 0, dispatch),
      host_(host),
      seconds_(seconds),
      hard_(hard),
      soft_(soft) {}

void ExtendWallClockLimitsOutboundTransaction::do_command() {
    const char* id = step_->id().data();
    const char* host = host_.data();
    dprintfx(D_STEP, "EXTEND_WALLCLOCK_LIMIT: Step %s enqueued to Startd on %s.\n", id, host);
    if (!(status = routeStepId())) {
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send id to %s.  errno = %d.\n", id, host,
                 errno);
        return;
    }
    // Logged before the value is routed, so this line alone does not prove that it was sent.
    dprintfx(D_STEP, "EXTEND_WALLCLOCK_LIMIT: inc_sec %lld enqueued to Startd on %s.\n", seconds_, host);
    // Routing a local copy keeps seconds_ unchanged whatever route does with its argument, so a
    // repeated attempt starts from the same number.
    long long seconds = seconds_;
    if (!(status = stream_->route(seconds))) {
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send inc_sec to %s.  errno = %d.\n", id,
                 host, errno);
        return;
    }
    dprintfx(D_STEP, "EXTEND_WALLCLOCK_LIMIT: inc_hard %d enqueued to Startd on %s.\n", hard_, host);
    int hard = hard_;
    if (!(status = stream_->route(hard))) {
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send inc_hard to %s.  errno = %d.\n", id,
                 host, errno);
        return;
    }
    dprintfx(D_STEP, "EXTEND_WALLCLOCK_LIMIT: inc_soft %d enqueued to Startd on %s.\n", soft_, host);
    int soft = soft_;
    if (!(status = stream_->route(soft))) {
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send inc_soft to %s.  errno = %d.\n", id,
                 host, errno);
        return;
    }
    // Reached only after all four fields were routed; its result becomes the final status.
    if (!(status = stream_->endofrecord(1))) {
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Cannot send endofrecord to %s. errno = %d.\n", host,
                 errno);
    }
}
