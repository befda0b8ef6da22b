#include "schedd/JobArrivedInboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "schedd/KwDaemon.h"

void JobArrivedInboundTransaction::do_command() {
    dprintfx(D_TRANSACTION, "@@@ JobArrived\n");
    KwDaemon::theKwDaemon->jobArrivedFromSubmit(*stream_);
}
