#include "schedd/JobStartInboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Machine.h"

JobStartInboundTransaction::JobStartInboundTransaction(NetRecordStream* stream, Machine* peer)
    : InboundCmTransAction(stream != nullptr ? static_cast<int>(stream->command() & 0xffffff) : 3, stream,
                           peer) {}

void JobStartInboundTransaction::do_command() {
    // Starting a step (the machine table, the start orders down the execution daemons) is not part of this
    // job manager yet: the order is refused openly, so that the central manager does not count the step as
    // started.
    dprintfx(D_ALWAYS,
             "JOB_START: The start order (%d) from %s cannot be carried out: this job manager does not start "
             "steps yet.\n",
             code_, machine() != nullptr ? machine()->name().data() : "(unknown)");
    status = 0;
}
