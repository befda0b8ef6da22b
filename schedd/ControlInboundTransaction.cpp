/*
 * Reads the parameters, answers, and only then checks the sender and purges the hosts one by one
 * through Dispatch. A refusal or an empty host list therefore shows only in the log.
 */
#include "schedd/ControlInboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/CmdParms.h"
#include "schedd/SenderChecks.h"
#include "schedd/ServedComponent.h"
#include "schedd/dispatch/Dispatch.h"

void ControlInboundTransaction::do_command() {
    dprintfx(D_TRANSACTION, "@@@ Purge\n");
    CtlParms parms(0);
    Element* target = &parms;
    stream_->decode();
    if (!Element::route_decode(*stream_, target)) {
        dprintfx(D_ALWAYS, "PURGE: Cannot receive cmd parameters from kzrctl.\n");
        status = 0;
        return;
    }
    stream_->encode();
    int one = 1;
    if (!stream_->route(one) || !stream_->endofrecord(1)) {
        // A failed answer marks the transaction as failed but does not stop the purge.
        status = 0;
    }
    // Either proof is enough; the command is refused only when both checks fail.
    if (!sender_is_local_root(stream_) && !sender_is_administrator_command(stream_)) {
        dprintfx(D_ALWAYS, "PURGE: Only KZ admin is permitted to issue control commands.\n");
        return;
    }
    Vector<string>& hosts = parms.words();
    if (hosts.size() == 0) {
        dprintfx(D_ALWAYS, "PURGE: No host specified.\n");
        return;
    }
    Dispatch& dispatch = served<Dispatch>(*this);
    for (int i = 0; i < hosts.size(); ++i) {
        dprintfx(D_ALWAYS, "PURGE: Purging machine %s.\n", hosts[i].data());
        dispatch.purgeCommand(hosts[i]);
    }
}
