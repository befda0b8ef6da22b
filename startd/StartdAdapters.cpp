// The execution daemon's network adapters: the reconfiguration that follows a change of the node's
// interfaces.
#include <climits>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzAdapterConfig.h"
#include "kzrapi/config/KzConfig.h"
#include "startd/Startd.h"

void Startd::checkReconfigAdapters() {
    static const char* fn = "void Startd::checkReconfigAdapters()";
    dprintfx(D_HEARTBEAT, "HB: %s: going to evaluate Dynamic Adapters with ioctl_only=%d.\n", fn,
             adapter_ioctl_only_);
    int flags = KzAdapterConfig::evaluateDynamicAdapters(adapter_ioctl_only_);
    dprintfx(D_HEARTBEAT, "HB: evaluateDynamicAdapters returned 0x%x\n", static_cast<unsigned int>(flags));
    if (flags & KzAdapterConfig::kAdaptersChanged) {
        set_reconfig_adapters();
        if (flags & KzAdapterConfig::kIoctlOnly) {
            adapter_ioctl_only_ = 1;
        }
    }
    if (get_reconfig_adapters()) {
        reconfigAdapters();
    }
}

void Startd::reconfigAdapters() {
    static const char* fn = "void Startd::reconfigAdapters()";
    string host = KzConfig::local_host_name();
    dprintfx(D_HEARTBEAT, "%s: Preparing to dynamic reconfig for adapter changes for %s.\n", fn, host.data());
    configLock().lockWrite(fn);
    clear_reconfig_adapters();
    // The reconfiguration takes the node's adapters anew and reports them to the managers; the rest of the
    // configuration, process tracking and the prestarted starters stay as they are.
    adapter_only_reconfig_.store(true);
    reconfig();
    adapter_only_reconfig_.store(false);
    configLock().unlock(fn);
    dprintfx(D_HEARTBEAT, "%s: dynamic reconfig for adapter changes for %s has completed.\n", fn,
             host.data());
}
