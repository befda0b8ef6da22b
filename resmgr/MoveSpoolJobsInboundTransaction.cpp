/*
 * Answers whether a job may move from one job manager's spool to another's. do_command() reads
 * three strings, passes them to check() and sends back the single code it returns. The tests run
 * in a fixed order and the first failure decides the answer, so later conditions stay unreported.
 */
#include "resmgr/MoveSpoolJobsInboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "resmgr/JobMirror.h"
#include "resmgr/MachineTable.h"
#include "resmgr/ResMgrComponents.h"

namespace {

constexpr const char* kFn = "virtual void MoveSpoolJobsInboundTransaction::do_command()";
// The debug category of the spool move's traces.
constexpr DebugFlags kMoveSpool = 0x8000;

bool is_fenced(ResMgrMachine& m) {
    // The lock covers this one read, so the answer describes the machine at that moment only.
    MachineLock lock(m, kFn, false);
    return m.fenced != 0;
}

}  // namespace

MoveSpoolJobsInboundTransaction::MoveSpoolJobsInboundTransaction(NetRecordStream* stream, Machine* peer)
    : InboundTransAction(156, stream, peer) {}

// Tests the former host, then the new host, then the job: if the former host is not fenced and the
// job is also missing, the answer is 4, not 2.
int MoveSpoolJobsInboundTransaction::check(const string& job_id, const string& former, const string& host) {
    Ref<ResMgrMachine> old = MachineTable::find(former, false);
    // A former host unknown to the table passes; only a known one has to be fenced. Lookups here
    // never create a record.
    if (old && !is_fenced(*old)) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is not currently fenced.\n", kFn, former.data());
        dprintfx(kMoveSpool, "(MOVE_SPOOL_JOBS) %s: Sending ack %d.\n", kFn, 4);
        return 4;
    }
    Ref<ResMgrMachine> target = MachineTable::find(host, false);
    if (!target) {
        dprintfx(kMoveSpool, "(MOVE_SPOOL_JOBS): Couldn't find machine object for %s, sending ack = 3.\n",
                 host.data());
        return 3;
    }
    if (is_fenced(*target)) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is currently fenced.\n", kFn, host.data());
        dprintfx(kMoveSpool, "(MOVE_SPOOL_JOBS) %s: Sending ack %d.\n", kFn, 5);
        return 5;
    }
    // The job is needed only to prove that it is mirrored; the adopted reference is dropped on
    // return.
    Ref<Job> job = Ref<Job>::adopt(components_of(*this).mirror->jobs().find(&job_id, kFn), "jobpath");
    if (!job) {
        dprintfx(kMoveSpool, "(MOVE_SPOOL_JOBS): Couldn't find job %s. Sending ack = 2.\n", job_id.data());
        return 2;
    }
    return 1;
}

void MoveSpoolJobsInboundTransaction::do_command() {
    string sender = stream_->sender_host();
    dprintfx(kMoveSpool, "MOVE_SPOOL: Receiving movespool from schedd on %s.\n", sender.data());
    dprintfx(D_TRANSACTION, "@@@ MoveSpoolJobsCmd machine %s\n", sender.data());
    string job_id;
    string former;
    string host;
    stream_->decode();
    // The strings must be read in the order they are sent. If one fails, the command ends with
    // status 0 and sends no answer code.
    if (!stream_->route(job_id)) {
        dprintfx(D_ALWAYS, "%s: Error receiving job_id. \n", kFn);
        status = 0;
        return;
    }
    if (!stream_->route(former)) {
        dprintfx(D_ALWAYS, "%s: Error receiving orig_schedd_host. \n", kFn);
        status = 0;
        return;
    }
    if (!stream_->route(host)) {
        dprintfx(D_ALWAYS, "%s: Error receiving schedd_host. \n", kFn);
        status = 0;
        return;
    }
    int reply = check(job_id, former, host);
    // The stream is turned round only after the decision, since the same stream carries request
    // and answer.
    stream_->encode();
    if (!stream_->route(reply) || !stream_->endofrecord(1)) {
        status = 0;
    }
}
