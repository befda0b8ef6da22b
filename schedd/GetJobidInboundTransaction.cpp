#include "schedd/GetJobidInboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "schedd/KwDaemon.h"

void GetJobidInboundTransaction::do_command() {
    KwDaemon* d = KwDaemon::theKwDaemon;
    int drain = d->drainState();
    bool drained = drain == KwDaemon::DRAINED || drain == KwDaemon::DRAINING;
    string host = drained ? string("Drained") : KzConfig::local_host_name();
    int number = drained ? -1 : d->createCluster();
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
