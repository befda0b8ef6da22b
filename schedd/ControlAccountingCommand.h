// The accounting switches, sent by the node's master: ControlAccounting (113) switches the job history
// (accounting bit 0x1), ControlReservationAccounting (145) the reservation history (bit 0x8). The body is
// one element: an integer switches accounting on (non-zero) or off (0); any other element changes nothing.
// The answer is the int 1.
//
// Only root on this host (the master) or an administrator may switch accounting.
#pragma once

#include "kzrapi/net/TransAction.h"

class History;

class ControlAccountingCommand : public InboundTransAction {
public:
    ControlAccountingCommand(NetRecordStream* stream, Machine* peer);
    ~ControlAccountingCommand() override = default;
    // The history whose accounting switch it sets.
    using Component = History;

    void do_command() override;

protected:
    ControlAccountingCommand(int code, NetRecordStream* stream, Machine* peer, int bit,
                             const char* class_name, const char* resume_text, const char* disable_text);

private:
    int bit_;
    const char* class_name_;
    const char* resume_text_;
    const char* disable_text_;
};

class ControlReservationAccountingCommand : public ControlAccountingCommand {
public:
    ControlReservationAccountingCommand(NetRecordStream* stream, Machine* peer);
};
