#include "schedd/JobArrivedInboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/thread/Thread.h"
#include "schedd/JobArrival.h"
#include "schedd/ServedComponent.h"

void JobArrivedInboundTransaction::set_thread_control() {
    Thread::loseControl();
}

void JobArrivedInboundTransaction::do_command() {
    dprintfx(D_TRANSACTION, "@@@ JobArrived\n");
    served<JobArrival>(*this).jobArrivedFromSubmit(*stream_);
}
