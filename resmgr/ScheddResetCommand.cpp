/*
 * Answers a job manager's reset request with the start of its key range and marks the job manager
 * up once that answer is written. The range is looked up under the key lock, the answer is sent
 * without the update-queues or machine lock, and then both are taken to change the state. The
 * counter schedd_ends, read before the send and compared after it, ties this to
 * ScheddShutdownCommand, which advances it for a job manager not yet marked up.
 */
#include "resmgr/ScheddResetCommand.h"

#include <cerrno>

#include "kzrapi/base/dprintf.h"
#include "resmgr/FenceNoticeOutboundTransaction.h"
#include "resmgr/JobKeySetManager.h"
#include "resmgr/MachineTable.h"
#include "resmgr/ResMgrComponents.h"

ScheddResetCommand::ScheddResetCommand(NetRecordStream* stream, Machine* peer)
    : InboundTransAction(22, stream, peer) {}

void ScheddResetCommand::do_command() {
    static const char* fn = "virtual void ScheddResetCommand::do_command()";
    auto* m = dynamic_cast<ResMgrMachine*>(peer_);
    if (m == nullptr) {
        status = 0;
        return;
    }
    dprintfx(D_SCHEDULER, "Got ScheddReset command from %s\n", m->name().data());
    dprintfx(D_TRANSACTION, "@@@ ScheddReset machine %s\n", m->name().data());
    if (m->fenced) {
        dprintfx(D_ALWAYS, "ScheddReset command for \"%s\" discarded. Schedd has been fenced.\n",
                 m->name().data());
        // The job manager learns why it gets no key range.
        m->queueToSchedd(new FenceNoticeOutboundTransaction(1, m->name(), KIND_SCHEDD));
        return;
    }
    int code = stream_->transaction_code();
    ResMgrComponents& c = components_of(*this);
    // Stays -1 when the host has no key set; a range that starts at 0 is still a valid answer.
    int start = -1;
    {
        c.keys->writeLock(fn, "job_keys");
        if (JobKeySet* set = c.keys->getJobKeySet(m->name())) {
            start = set->start();
        }
        c.keys->unlock(fn, "job_keys");
    }
    if (start < 0) {
        dprintfx(D_ALWAYS, "Request for job key range for %s failed.\n", m->name().data());
        return;
    }
    long long ends = 0;
    {
        // Released before the send, so a shutdown can get the lock and raise the count, say from 4
        // to 5, while the answer is on its way.
        MachineLock lock(*m, fn, false);
        ends = m->schedd_ends;
    }
    stream_->encode();
    if (!stream_->route(start) || !stream_->endofrecord(1)) {
        dprintfx(D_ALWAYS, "Could not send job key range to job manager daemon on %s, errno=%d.\n",
                 m->name().data(), errno);
        status = 0;
        return;
    }
    // Same order as in ScheddShutdownCommand, queues before machine; taking them the other way
    // round in one place could deadlock the two.
    UpdateQueuesLock queues(c.machines->updateQueues(), fn);
    MachineLock lock(*m, fn, true);
    if (m->schedd_ends != ends) {
        // Its shutdown came in while the answer was being written: the later notice holds.
        dprintfx(D_ALWAYS,
                 "ScheddReset of %s: the job manager ended while its key range was being sent; it stays "
                 "down.\n",
                 m->name().data());
        return;
    }
    m->set_schedd_state(ResMgrMachine::SCHEDD_AVAIL);
    if (code == 22) {
        m->set_connected(1);
    }
    m->schedd_reset(code, *c.registry);
}
