/*
 * Reads the fence notice and passes it to the manager links, but only when it names this host. A
 * notice for another host changes nothing and leaves the status as it was.
 */
#include "schedd/FenceScheddInboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/security/PeerIdentity.h"
#include "schedd/ManagerLinks.h"
#include "schedd/ServedComponent.h"

void FenceScheddInboundTransaction::do_command() {
    int action = -1;
    string host;
    // Both fields are read before the action is checked; a value such as 2 is treated like a
    // failed read.
    if (!stream_->route(action) || !stream_->route(host) || (action != 0 && action != 1)) {
        dprintfx(D_ALWAYS, "Cannot receive the fence notice of the resource manager.\n");
        status = 0;
        return;
    }
    if (Machine::nameCompare(host.data(), KzConfig::local_host_name().data()) != 0) {
        dprintfx(D_ALWAYS, "The fence notice names %s, not this host; it is ignored.\n", host.data());
        return;
    }
    served<ManagerLinks>(*this).fenced(action == 1);
    dprintfx(D_ALWAYS, action == 1 ? "The resource manager has fenced this Kelda_schedd: it starts no step.\n"
                                   : "The resource manager has lifted the fence of this Kelda_schedd.\n");
}
