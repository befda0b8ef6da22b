/*
 * Marks the sender's job manager down under the update-queues and machine locks, so that the
 * change cannot interleave with the last step of ScheddResetCommand. One that is up goes through
 * schedd_down; otherwise only the counter moves, which makes a reset still sending its answer give
 * up.
 */
#include "resmgr/ScheddShutdownCommand.h"

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"
#include "resmgr/MachineTable.h"
#include "resmgr/ResMgrComponents.h"

ScheddShutdownCommand::ScheddShutdownCommand(NetRecordStream* stream, Machine* peer)
    : InboundColTransAction(24, stream, peer) {}

void ScheddShutdownCommand::do_command() {
    static const char* fn = "virtual void ScheddShutdownCommand::do_command()";
    ResMgrMachine* m = peerMachine();
    if (m == nullptr) {
        status = 0;
        return;
    }
    dprintfx(D_ALWAYS | D_TRANSACTION, "@@@ ScheddShutdown machine %s\n", m->name().data());
    ResMgrComponents& c = components_of(*this);
    UpdateQueuesLock queues(c.machines->updateQueues(), fn);
    MachineLock lock(*m, fn, true);
    m->time_stamp = kz_time();
    m->set_connected(0);
    if (m->flag(ResMgrMachine::RESD_SCHEDD_UP)) {
        m->schedd_down(*c.registry);
    } else {
        // Not marked up yet: a reset still on its way to marking it up must leave it down.
        ++m->schedd_ends;
    }
}
