/*
 * Both accounting commands share the one do_command here; their constructors supply the code, the
 * history bit and the log texts. The received element is decoded, turned into on or off for that
 * bit, discarded and then answered. A body that cannot be decoded gets no answer, while an element
 * of another kind is answered like a valid one.
 */
#include "schedd/ControlAccountingCommand.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/model/Context.h"
#include "kzrapi/model/Element.h"
#include "kzrapi/security/PeerIdentity.h"
#include "schedd/History.h"
#include "schedd/ServedComponent.h"

ControlAccountingCommand::ControlAccountingCommand(NetRecordStream* stream, Machine* peer)
    : ControlAccountingCommand(113, stream, peer, 0x1, "ControlAccountingCommand",
                               "Request received to resume accounting\n",
                               "Request received to disable accounting\n") {}

// The texts are kept as pointers, so they must outlive the command; the string literals passed
// here do.
ControlAccountingCommand::ControlAccountingCommand(int code, NetRecordStream* stream, Machine* peer, int bit,
                                                   const char* class_name, const char* resume_text,
                                                   const char* disable_text)
    : InboundTransAction(code, stream, peer),
      bit_(bit),
      class_name_(class_name),
      resume_text_(resume_text),
      disable_text_(disable_text) {}

ControlReservationAccountingCommand::ControlReservationAccountingCommand(NetRecordStream* stream,
                                                                         Machine* peer)
    : ControlAccountingCommand(145, stream, peer, 0x8, "ControlReservationAccountingCommand",
                               "Request received to resume reservation accounting\n",
                               "Request received to disable reservation accounting\n") {}

void ControlAccountingCommand::do_command() {
    static const char* fn = "virtual void ControlAccountingCommand::do_command()";
    stream_->decode();
    Element* value = nullptr;
    if (!Element::route_decode(*stream_, value) || value == nullptr) {
        dprintfx(D_ALWAYS, "%s: Error routing control value for %s\n", fn, class_name_);
        status = 0;
        return;
    }
    if (code_ == 113) {
        dprintfx(D_TRANSACTION, "@@@ ControlAccounting\n");
    }
    int on = 0;
    // Any non-zero integer switches on: 5 sent to the reservation command sets bit 0x8, and 0
    // clears it.
    if (value->sub_type() == KZ_INTEGER && value->to_int(on)) {
        dprintfx(D_ALWAYS, "%s", on != 0 ? resume_text_ : disable_text_);
        served<History>(*this).accountingFlag(bit_, on != 0);
    }
    // The element came from the decode above and is released after its last use.
    kz_discard_received(value);
    stream_->encode();
    int one = 1;
    if (!stream_->route(one) || !stream_->endofrecord(1)) {
        status = 0;
    }
}
