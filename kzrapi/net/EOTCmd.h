// EOTCmd: transaction code 0, the end of transmission. A queue holds one and runs it on its connection when
// it has nothing more to send: the route word with code 0 and an empty body end the connection (the
// receiver stops reading transactions from it).
#pragma once

#include "kzrapi/net/TransAction.h"

class EOTCmd : public OutboundTransAction {
public:
    explicit EOTCmd(SocketType type) : OutboundTransAction(0, type) {}

    // Ends the record that the queue started with the route word; the status word is the result.
    void do_command() override;
    // Runs without the global control lock.
    void set_thread_control() override;
};
