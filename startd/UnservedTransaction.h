// UnservedTransaction<Code, Base>: the command-table entry of a transaction whose work the execution daemon
// does not do yet (the orders of the step lifecycle, whose step records and starters are still to come).
// It keeps its base's filter (refused while the daemon shuts down), then refuses the work openly: it logs
// the transaction, its sender and that it was not carried out, reads nothing and answers nothing, and
// clears its status, so the connection closes and the sender sees a failure, not a pretended success.
#pragma once

#include "kzrapi/base/dprintf.h"
#include "kzrapi/net/CommandTable.h"
#include "kzrapi/security/PeerIdentity.h"
#include "startd/InboundStartd.h"

template <int Code, class Base = InboundStartd>
class UnservedTransaction : public Base {
public:
    UnservedTransaction(NetRecordStream* stream, Machine* peer) : Base(Code, stream, peer) {}

    void do_command() override {
        string who = this->stream_ != nullptr ? PeerIdentity::of(*this->stream_).describe() : string("nobody");
        dprintfx(D_ALWAYS, "%s: Transaction %d (%s) from %s is not carried out: this execution daemon does not "
                           "run steps yet.\n",
                 dprintf_command(), Code, transaction_name(Code), who.data());
        this->status = 0;
    }
};
