/*
 * Sends the hold parameters of a step to the central manager and waits for its acknowledgement.
 * do_command reports failure through status, and reInit limits how often the transaction is tried
 * again.
 */
#include "schedd/lifecycle/ScheddHoldOutboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/stream/KzStream.h"

ScheddHoldOutboundTransaction::ScheddHoldOutboundTransaction(KzHoldParms* parms)
    : OutboundTransAction(40, SOCKET_STREAM), parms_(parms, "ScheddHoldOutboundTransaction") {}

string ScheddHoldOutboundTransaction::stepName() const {
    // The first step of the list stands for the whole request in the log messages; an empty list
    // gives an empty name.
    Vector<string>& steps = parms_->list(KzHoldParms::L_STEPS);
    return steps.size() > 0 ? steps[0] : string();
}

void ScheddHoldOutboundTransaction::do_command() {
    string step = stepName();
    stream_->encode();
    Element* e = parms_.get();
    if (!(status = stream_->route(e))) {
        dprintfx(D_ALWAYS, "SCHEDD_HOLD: Cannot send hold parameters to CM for step %s.\n", step.data());
        return;
    }
    if (!(status = stream_->endofrecord(1))) {
        dprintfx(D_ALWAYS, "SCHEDD_HOLD: Error sending endofrecord for step %s.\n", step.data());
        return;
    }
    stream_->decode();
    int ack = 0;
    // Only receipt counts: the value of the acknowledgement is not examined.
    if (!(status = stream_->skiprecord() && stream_->route(ack))) {
        dprintfx(
            D_ALWAYS,
            "SCHEDD_HOLD: Cannot receive acknowledgement for step %s from central manager. Will retry.\n",
            step.data());
    }
}

int ScheddHoldOutboundTransaction::reInit(int) {
    ++retryCount;
    // With a limit of 3 and a count starting at 0, three calls return 1 and the fourth gives up
    // with 0.
    if (retryCount > retryLimit) {
        dprintfx(D_ALWAYS, "SCHEDD_HOLD: Step %s tried to send to central manager %d times. Giving up.\n",
                 stepName().data(), retryCount);
        return 0;
    }
    return 1;
}
