// SendContextOutboundTransaction (20): the machine report of the execution daemon, to the central
// manager's collector (TO_COLLECTOR, destination kind 3) or to the resource manager (TO_RESOURCE_MANAGER,
// kind 12); the source kind is 4.
//
// The body is encoded into a memory buffer when the report is made, so that it holds the values of that
// moment: the machine's machine group instance (written whole), then the machine, of which the report's
// command word (0x43000014 or 0x4c000014) makes StartdMachine::encode write the standard set and every
// attribute that changed. While the body is encoded the thread's peer machine is the destination's machine,
// whose protocol version decides the attributes for newer peers; it is restored afterwards.
//
// do_command() writes the buffer as one counted byte string (XDR opaque, record marks included) and ends
// the record; nothing is answered. After a failed attempt reInit allows three more with the same buffer.
// A report whose body could not be encoded has an empty buffer and encoded() false: it is not to be sent.
#pragma once

#include "kzrapi/net/TransAction.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/stream/datum.h"

class Machine;
class StartdMachine;

class SendContextOutboundTransaction : public OutboundTransAction {
public:
    enum Destination : int { TO_COLLECTOR = 0, TO_RESOURCE_MANAGER = 1 };

    // machine: the daemon's own; destination_machine: the manager's machine (null when not known).
    SendContextOutboundTransaction(int destination, StartdMachine* machine, Machine* destination_machine);
    ~SendContextOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempts) override;

    bool encoded() const { return buffer_.dptr != nullptr; }
    const datum& buffer() const { return buffer_; }
    int retriesLeft() const { return retries_left_; }

private:
    datum buffer_{nullptr, 0};
    MemoryStream buffer_stream_;
    int retries_left_ = 3;
};
