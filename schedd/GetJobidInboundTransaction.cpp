/*
 * Answers a request for a job number with two fields, a host name and the number, taken from the
 * job store unless the drain control refuses new work.
 */
#include "schedd/GetJobidInboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "schedd/DrainControl.h"
#include "schedd/JobArrival.h"
#include "schedd/JobStore.h"
#include "schedd/ServedComponent.h"

void GetJobidInboundTransaction::do_command() {
    JobArrival& arrival = served<JobArrival>(*this);
    // Read once, so the host text, the number and the log agree even if the state changes
    // meanwhile.
    bool drained = arrival.drain().drainedOrDraining();
    string host = drained ? string("Drained") : KzConfig::local_host_name();
    // While drained the store is not asked at all, so a refused request uses up no number.
    int number = drained ? -1 : arrival.store().createCluster();
    stream_->encode();
    if (!stream_->route(host)) {
        dprintfx(D_ALWAYS, "GET_JOBID: Error routing schedd host %s for jobid %d.\n", host.data(), number);
        status = 0;
        return;
    }
    if (!stream_->route(number) || !stream_->endofrecord(1)) {
        dprintfx(D_ALWAYS, "GET_JOBID: Error routing jobid %d.\n", number);
        status = 0;
        return;
    }
    if (drained) {
        dprintfx(D_ALWAYS, "GET_JOBID: Schedd is drained. No jobid returned.\n");
    } else {
        dprintfx(D_STEP, "GET_JOBID: Returned jobid %d.\n", number);
        dprintfx(D_TRANSACTION, "@@@ GetJobid jobid %d\n", number);
    }
}
