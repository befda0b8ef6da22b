/*
 * Snapshots a machine record at construction, sends it later and acts on the interval that comes
 * back. The constructor encodes into datum_, sendRecord writes those bytes, and
 * takeFairShareInterval turns the answer into changes of the FairShare state shared by the
 * process. The protected constructor and sendRecord let a derived class reuse the snapshot for
 * another destination.
 */
#include "schedd/SendKzMachineOutboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzMachine.h"
#include "schedd/FairShare.h"
#include "schedd/FairShareTransactions.h"

SendKzMachineOutboundTransaction::SendKzMachineOutboundTransaction(KzMachine* machine)
    : SendKzMachineOutboundTransaction(machine, KIND_CENTRAL_MANAGER) {}

SendKzMachineOutboundTransaction::SendKzMachineOutboundTransaction(KzMachine* machine, int destination)
    : OutboundTransAction(19, SOCKET_STREAM), machine_(machine) {
    source_kind = KIND_SCHEDD;
    destination_kind = destination;
    if (machine_ == nullptr) {
        dprintfx(D_ALWAYS, "SendKzMachine: Failed to buffer machine context.\n");
        return;
    }
    // This reference is held until the destructor releases it under the same name; a null machine
    // returns earlier and takes none.
    machine_->get_ref("SendKzMachineOutboundTransaction");
    // The word must be set before encoding, because the machine's encoder chooses its fields from
    // the destination in it.
    buffer_.set_command(kz_route_word(KIND_SCHEDD, destination, code_));
    // A record cut short by a failed encoding is not kept: the report then carries no record at all, which
    // the receiver refuses, instead of a truncated one.
    if (!buffer_.route_and_flush(machine_, &datum_)) {
        dprintfx(D_ALWAYS, "SendKzMachine: Failed to buffer machine context.\n");
    }
    buffer_.set_command(0);
}

SendKzMachineOutboundTransaction::~SendKzMachineOutboundTransaction() {
    // In XDR_FREE mode the same route call releases the bytes held by datum_ instead of coding
    // them.
    buffer_.xdrs()->x_op = XDR_FREE;
    buffer_.route(&datum_);
    if (machine_ != nullptr) {
        machine_->rel_ref("SendKzMachineOutboundTransaction");
    }
}

int SendKzMachineOutboundTransaction::sendRecord(const char* context_failed, const char* endofrecord_failed) {
    NetStream* out = dynamic_cast<NetStream*>(stream_);
    stream_->encode();
    // A stream that is not a NetStream counts as a failed send.
    if (out == nullptr || !out->route(&datum_)) {
        dprintfx(D_ALWAYS, context_failed);
        return 0;
    }
    if (!stream_->endofrecord(1)) {
        dprintfx(D_ALWAYS, endofrecord_failed);
        return 0;
    }
    return 1;
}

void SendKzMachineOutboundTransaction::do_command() {
    static const char* fn = "virtual void SendKzMachineOutboundTransaction::do_command()";
    // The answer is read even when the request failed: a collector that got nothing answers nothing, and
    // the read then fails as a lost answer does.
    if (!sendRecord("SendKzMachine: Failed to send machine context to central manager.\n",
                    "SendKzMachine: Failed to send endofrecord to central manager.\n")) {
        status = 0;
    }
    int interval = -1;
    stream_->decode();
    if (!stream_->skiprecord() || !stream_->route(interval)) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: %s: Failed to receive FAIR_SHARE_INTERVAL value from the CM.\n", fn);
        status = 0;
        return;
    }
    takeFairShareInterval(interval, fn);
}

// Zero switches fair share off and keeps the stored interval, a positive value is adopted and
// switches it on, and a negative one counts as not received and leaves both settings alone.
void SendKzMachineOutboundTransaction::takeFairShareInterval(int v, const char* fn) {
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: FAIR_SHARE_INTERVAL = %d in the CM.\n", fn, v);
    if (v == 0) {
        if (FairShare::isOn.exchange(false)) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Turn off Fair Share Scheduling on this Schedd.\n", fn);
        }
        return;
    }
    if (v > 0) {
        // The exchange returns the previous value, so a change from 100 to 200 is logged once and
        // a repeated 200 is silent.
        int old = FairShare::fair_share_interval.exchange(v);
        if (old != v) {
            dprintfx(D_ALWAYS,
                     "FAIRSHARE_WARNING: %s: FAIR_SHARE_INTERVAL has been changed from %d to %d to be "
                     "consistent with the CM.\n",
                     fn, old, v);
        }
        // The interval is stored before the switch goes on, so code that sees fair share newly on
        // finds the new interval in place.
        if (!FairShare::isOn.exchange(true)) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Turn on Fair Share Scheduling on this Schedd.\n", fn);
        }
    } else {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: %s: Failed to receive FAIR_SHARE_INTERVAL value from the CM.\n", fn);
        if (!FairShare::isOn.load()) {
            return;
        }
    }
    // A negative answer also gets here when fair share was already on, so waiting data is not held
    // back by a bad interval.
    if (FairShare::wait_to_be_sent.load()) {
        // The waiting fair-share data goes to the negotiator now.
        fair_share::send(nullptr);
    }
}
