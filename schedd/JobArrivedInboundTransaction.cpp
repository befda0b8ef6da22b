/*
 * Hands the submitter's stream to the JobArrival component, which runs the whole arrival on it.
 */
#include "schedd/JobArrivedInboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "schedd/JobArrival.h"
#include "schedd/ServedComponent.h"

void JobArrivedInboundTransaction::do_command() {
    dprintfx(D_TRANSACTION, "@@@ JobArrived\n");
    served<JobArrival>(*this).jobArrivedFromSubmit(*stream_);
}
