/*
 * Turns a region manager's periodic message into a fresh time stamp on the sender's machine
 * record, under that machine's lock.
 */
#include "resmgr/RegMgrInfoInboundTransaction.h"

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"
#include "resmgr/RegionManagers.h"
#include "resmgr/ResMgrMachine.h"

RegMgrInfoInboundTransaction::RegMgrInfoInboundTransaction(NetRecordStream* stream, Machine* peer)
    : RegionManagerInboundTransaction(208, stream, peer) {}

void RegMgrInfoInboundTransaction::do_command() {
    static const char* fn = "virtual void RegMgrInfoInboundTransaction::do_command()";
    ResMgrMachine* m = peerMachine();
    // Without a machine record there is nothing to stamp, so the transaction fails.
    if (m == nullptr) {
        status = 0;
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ RegMgrInfo machine %s\n", m->name().data());
    // The lock is exclusive (true) because the flag test and the stamp must be one step: the flag
    // can't change between them.
    MachineLock lock(*m, fn, true);
    if (m->flag(ResMgrMachine::RESD_REGMGR_UP)) {
        dprintfx(D_SCHEDULER, "REGION_MGR_UPDATE: update timestamp for region manager machine %s\n",
                 m->name().data());
        m->regmgr_time_stamp = kz_time();
    } else {
        dprintfx(D_ALWAYS, "REGION_MGR_UPDATE: bad state! the machine %s is in REGMGR_DOWN now.\n",
                 m->name().data());
    }
}
