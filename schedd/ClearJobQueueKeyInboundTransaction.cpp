/*
 * Decodes one int and has the job store release that key. If the read fails, the command ends with
 * status 0 before the store is touched, so the initial 0 is not passed on.
 */
#include "schedd/ClearJobQueueKeyInboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "schedd/JobStore.h"
#include "schedd/SenderChecks.h"
#include "schedd/ServedComponent.h"

void ClearJobQueueKeyInboundTransaction::do_command() {
    static const char* fn = "virtual void ClearJobQueueKeyInboundTransaction::do_command()";
    int key = 0;
    stream_->decode();
    status = stream_->route(key);
    if (!status) {
        dprintfx(D_ALWAYS, "%s: Error receiving jobqueue_key.\n", fn);
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ ClearJobQueueKeyCmd key %d\n", key);
    dprintfx(D_SCALEACROSS, "%s: Clearing jobqueue_key %d.\n", fn, key);
    served<JobStore>(*this).clearJobQueueKey(key);
}
