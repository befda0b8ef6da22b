/*
 * Passes the current time to the local machine as an X event and, unless the cluster evaluates
 * centrally, wakes the host's context timer.
 */
#include "startd/XEventCommand.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/Clock.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "startd/machine/StartdMachine.h"

void XEventCommand::do_command() {
    dprintfx(D_TRANSACTION, "@@@ XEvent\n");
    dprintfx(D_STEP, "X_EVENT_NOTIFICATION: Starting.\n");
    if (StartdMachine* m = StartdMachine::local()) {
        m->xEvent(static_cast<int>(kz_now()));
    }
    // Without central evaluation the next poll evaluates the machine at once.
    const KzStanza* c = KzConfig::this_cluster;
    StartdMachine::Host* host = component<StartdMachine::Host>();
    // Without a cluster stanza central evaluation counts as off, and the timer is woken.
    if (host != nullptr && !(c != nullptr && c->get_bool(KW_CENTRAL_EVALUATION))) {
        host->wakeContextTimer();
    }
    dprintfx(D_STEP, "X_EVENT_NOTIFICATION: Completed.\n");
}
