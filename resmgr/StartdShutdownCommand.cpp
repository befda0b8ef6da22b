/*
 * Marks the sender's execution daemon down, then raises an event that carries the machine's name.
 * When the peer gives no machine, status becomes 0 and no event is raised.
 */
#include "resmgr/StartdShutdownCommand.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/RmEvent.h"
#include "resmgr/ResMgrComponents.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/rmdSchedulerRegistrationManager.h"

StartdShutdownCommand::StartdShutdownCommand(NetRecordStream* stream, Machine* peer)
    : InboundColTransAction(27, stream, peer) {}

void StartdShutdownCommand::do_command() {
    static const char* fn = "virtual void StartdShutdownCommand::do_command()";
    ResMgrMachine* m = peerMachine();
    if (m == nullptr) {
        status = 0;
        return;
    }
    dprintfx(D_ALWAYS | D_TRANSACTION, "@@@ StartdShutdown machine %s\n", m->name().data());
    {
        // The block releases the lock before the event is raised, so the registry does not run
        // under it.
        MachineLock lock(*m, fn, true);
        m->startd_shutdown();
    }
    dprintfx(D_SCHEDULER, "Send KZR_MACHINE_DOWN_EVENT for machine %s to all registered processes.\n",
             m->name().data());
    auto* down = new MachineDownRmEvent();
    down->text(m->name());
    components_of(*this).registry->raise(down, fn);
}
