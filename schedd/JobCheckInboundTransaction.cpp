/*
 * Tells a caller whether an id still names the job it means. do_command reads the id and the
 * submission time, check looks the job up, tests the sender's rights and compares the times, and
 * one integer goes back. The time tells apart two jobs that carried the same id.
 */
#include "schedd/JobCheckInboundTransaction.h"

#include <ctime>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Job.h"
#include "schedd/JobStore.h"
#include "schedd/KwJob.h"
#include "schedd/ScheddJob.h"
#include "schedd/SenderChecks.h"
#include "schedd/lifecycle/StepLifecycle.h"
#include "schedd/ServedComponent.h"

namespace {

// ctime_r ends its text with a newline, which is cut off here because the text stands inside a log
// line. A time it cannot convert gives an empty text.
string time_text(long long t) {
    time_t v = static_cast<time_t>(t);
    char text[64];
    if (ctime_r(&v, text) == nullptr) {
        return string();
    }
    for (char* c = text; *c != '\0'; ++c) {
        if (*c == '\n') {
            *c = '\0';
            break;
        }
    }
    return string(text);
}

}  // namespace

int JobCheckInboundTransaction::check(JobStore& store, ScheddRegistrations* registrations, const string& id,
                                      long long submitted) {
    static const char* fn = "int KwDaemon::jobCheckCommand(string&, time_t)";
    // findJob has already taken a reference; adopt takes it over without adding one, so each
    // return below releases it.
    Ref<ScheddJob> j = Ref<ScheddJob>::adopt(store.findJob(id), fn);
    if (!j) {
        dprintfx(D_ALWAYS, "JobCheckCmd: Cannot find ScheddJob for job %s.\n", id.data());
        return -1;
    }
    const KwJob* job = j->job();
    if (job == nullptr) {
        dprintfx(D_ALWAYS, "JobCheckCmd: Cannot locate job with id=%s.\n", id.data());
        return -1;
    }
    // A refused sender gets the same -1 as for an unknown id or a different time; only the log
    // tells the cases apart.
    if (!sender_may_control_job(stream_, *job, registrations)) {
        dprintfx(D_ALWAYS, "JobCheckCmd: User %s may not check job %s.\n", sender_user_name(stream_).data(),
                 id.data());
        return -1;
    }
    if (job->submitTime() == submitted) {
        dprintfx(D_SCHEDULER, "JobCheckCmd: found job with id=%s submission time %s.\n", id.data(),
                 time_text(submitted).data());
        return 0;
    }
    dprintfx(D_ALWAYS, "JobCheckCmd: found wrong job with id=%s submission time %s.\n", id.data(),
             time_text(submitted).data());
    return -1;
}

void JobCheckInboundTransaction::do_command() {
    StepLifecycle& lifecycle = served<StepLifecycle>(*this);
    string id;
    int submitted = 0;
    int result = -1;
    if (!stream_->route(id)) {
        dprintfx(D_ALWAYS, "JobCheckCmd: Error receiving job id from API.\n");
    } else {
        dprintfx(D_TRANSACTION, "@@@ JobCheck stepid %s\n", id.data());
        if (!stream_->route(submitted)) {
            dprintfx(D_ALWAYS, "JobCheckCmd: Error receiving job submission time from API.\n");
        } else {
            dprintfx(D_ALWAYS, "JobCheckCmd: Received job id %s submission time %s from API.\n", id.data(),
                     time_text(submitted).data());
            result = check(lifecycle.store(), lifecycle.registrations(), id, submitted);
        }
    }
    // The answer is sent even after a failed read, then as -1. status says whether it went out,
    // not what it was.
    stream_->encode();
    status = stream_->route(result) && stream_->endofrecord(1);
}
