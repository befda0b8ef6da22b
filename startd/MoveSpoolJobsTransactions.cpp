/*
 * Serves a job manager's order to point one step at a new host, and passes that host on to the
 * step's starter. The inbound transaction reads its fields in wire order, then looks for the step
 * in the starter table and, failing that, in the step's status file. The host is written to the
 * status file in both cases, so it survives the daemon's memory. The job manager gets its answer
 * without waiting for the starter, which hears of the change through a queued outbound
 * transaction.
 */
#include "startd/MoveSpoolJobsTransactions.h"

#include <cerrno>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/file/StatusFile.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/model/PeerVersion.h"
#include "kzrapi/net/MachineQueue.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/stream/RouteWord.h"
#include "startd/JobCounters.h"
#include "startd/StarterTable.h"
#include "startd/machine/StartdMachine.h"
#include "startd/StepHost.h"
#include "startd/TerminatedSteps.h"

namespace {

constexpr const char* kStepLock = "Step";

// An empty name matches nothing, not even another empty name, so an unknown host never counts as
// the sender's.
bool same_host(const string& a, const string& b) {
    return a.length() > 0 && b.length() > 0 && Machine::nameCompare(a.data(), b.data()) == 0;
}

}  // namespace

void MoveSpoolJobsInboundTransaction::do_command() {
    static const char* fn = "virtual void MoveSpoolJobsInboundTransaction::do_command()";
    StepHost& d = *component<StepHost>();
    PeerIdentity who = PeerIdentity::of(*stream_);
    dprintfx(D_SCHEDULER, "(MOVE_SPOOL_JOBS) %s:  Processing command.\n", fn);
    string step_id;
    if (!stream_->route(step_id)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive step id from Schedd. errno = %d\n", fn, errno);
        status = 0;
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ MoveSpoolJobsCmd stepid %s\n", step_id.data());
    string host;
    if (!stream_->route(host)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive schedd_host from Schedd. errno = %d\n", fn, errno);
        status = 0;
        return;
    }
    const bool with_time = current_peer_version() > 159;
    // Stays 0 for a peer of version 159 or lower, and 0 switches off the dispatch comparison for a
    // step in the table. The status file branch needs with_time, so such a peer gets 2 for a step
    // found only on disk.
    int dispatch = 0;
    if (with_time && !stream_->route(dispatch)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive dispatch time from Schedd. errno = %d\n", fn, errno);
        status = 0;
        return;
    }
    const string path = StatusFile::fileName(d.terminatedSteps().directory(), step_id);
    // 2 is the answer unless a branch below sets another, so a refused sender and a different
    // dispatch both get it.
    int answer = 2;
    bool rebuild = false;
    if (StepRef step = d.starterTableRef().getEntryRef(step_id, fn)) {
        if (!same_host(who.host(), host) && !same_host(who.host(), step->scheddHost())) {
            refuseSender(
                "a step moves only at the word of its job manager or of the new one on its own host");
        } else if (dispatch != 0 && dispatch != step->dispatchTime()) {
            dprintfx(D_ALWAYS, "%s: Step %s (dispatched at %s) not found.\n", fn, step_id.data(),
                     dispatch_time_text(dispatch).data());
            d.removeJob(step_id);
        } else {
            if (step->isTerminated()) {
                dprintfx(D_ALWAYS, "%s: step %s is in terminated state.\n", fn, step_id.data());
                answer = 3;
            } else {
                answer = 1;
            }
            {
                // Job and status file change under one hold of the step's write lock, so a holder
                // of that lock sees both with the old host or both with the new one.
                NamedWriteLock lock(step->stepLock(), fn, kStepLock);
                step->job()->scheddHost(host);
                // A restart of this daemon rebuilds the step with the new host too.
                if (StatusFile* f = step->statusFile()) {
                    f->save(StatusFile::SCHEDD_HOST, host);
                }
            }
            // Without a starter process there is no one to tell. The step's lock is already
            // released when the transaction is queued.
            if (step->starterPid() > 0) {
                step->unixStreamQueue()->enQueue(new MoveSpoolJobsOutboundTransaction(host),
                                                 StartdMachine::local());
            }
        }
    } else {
        StatusFile f(path);
        long long stored = 0;
        string old_host;
        // The file counts only when its stored dispatch time equals the request's; a file left by
        // another dispatch of the same step id keeps the answer at 2.
        if (with_time && f.valid() && f.fileExists() == 1 &&
            f.restore(StatusFile::DISPATCH_TIME, stored) == StatusFile::OK && stored == dispatch) {
            // If no old host can be read, old_host stays empty and matches nobody, so only a
            // sender on the new host passes the check.
            f.restore(StatusFile::SCHEDD_HOST, old_host);
            if (!same_host(who.host(), host) && !same_host(who.host(), old_host)) {
                refuseSender(
                    "a step moves only at the word of its job manager or of the new one on its own host");
            } else {
                dprintfx(D_STEP, "%s: step %s is in terminated state.\n", fn, step_id.data());
                f.save(StatusFile::SCHEDD_HOST, host);
                answer = 3;
                rebuild = true;
            }
        }
        if (answer == 2) {
            dprintfx(D_ALWAYS, "%s: Unable to locate job data for step %s.\n", fn, step_id.data());
        }
    }
    stream_->encode();
    if (!(status = stream_->route(answer) && stream_->endofrecord(1))) {
        dprintfx(D_ALWAYS, "%s: Can't send ack.\n", fn);
    }
    // Runs after the answer has gone out, and also when sending it failed, because the status file
    // already names the new host by then.
    if (rebuild) {
        d.terminatedSteps().reconstruct_terminated_step(path, false, &host);
    }
}

MoveSpoolJobsOutboundTransaction::MoveSpoolJobsOutboundTransaction(const string& host)
    : OutboundTransAction(156, SOCKET_STREAM), host_(host) {
    source_kind = KIND_STARTD;
    destination_kind = KIND_STARTER;
}

void MoveSpoolJobsOutboundTransaction::do_command() {
    static const char* fn = "virtual void MoveSpoolJobsOutboundTransaction::do_command()";
    stream_->encode();
    if (!(status = stream_->route(host_) && stream_->endofrecord(1))) {
        dprintfx(D_ALWAYS, "%s: Cannot send schedd_host to Starter\n", fn);
        return;
    }
    stream_->decode();
    int ack = 0;
    // Only the arrival of the int decides status; its value is not examined.
    if (!(status = stream_->skiprecord() && stream_->route(ack))) {
        dprintfx(D_ALWAYS, "%s: Cannot receive ack from Starter.\n", fn);
    }
}

int MoveSpoolJobsOutboundTransaction::reInit(int) {
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Failed sending transaction to Starter.\n",
             "virtual int MoveSpoolJobsOutboundTransaction::reInit(int)");
    return 0;
}
