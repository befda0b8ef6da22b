// Process tracking of the steps' process trees. With PROCESS_TRACKING off every operation does nothing and
// succeeds; the starter's end then kills what is left of its process group and its children (StarterTable::
// reaper). With it on the daemon ends at start-up: this node has no process-tracking module yet.
#include <cstdlib>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/DaemonConfig.h"
#include "startd/Startd.h"

namespace {

bool tracking_on() {
    const auto* record = dynamic_cast<KzConfigStartd*>(KzNetProcess::theConfig);
    return record != nullptr && record->process_tracking;
}

}  // namespace

void Startd::process_tracking_start() {
    if (!tracking_on()) {
        return;
    }
    set_process_tracking_path();
    dprintfx(D_ALWAYS, "%s: PROCESS_TRACKING is set, but this execution daemon cannot track processes yet "
                       "(module %s); ending.\n",
             dprintf_command(), process_tracking_path_.data());
    exit(1);
}

int Startd::process_tracking_register_job(int) { return 0; }

int Startd::process_tracking_kill_job(int) { return 0; }
