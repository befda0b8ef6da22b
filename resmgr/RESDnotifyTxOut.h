// RESDnotifyTxOut: transaction 193 "RESDnotify" to the master of this host: the notice that this host now
// runs the resource manager. The body is empty; no answer is read.
#pragma once

#include "kzrapi/net/TransAction.h"

class RESDnotifyTxOut : public OutboundTransAction {
public:
    RESDnotifyTxOut();
    void do_command() override;
    void set_thread_control() override;
};
