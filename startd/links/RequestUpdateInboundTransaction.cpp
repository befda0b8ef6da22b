/*
 * Marks the local machine's change bits, then forces the report, so the next poll finds them set;
 * without a host or local machine the request is only logged.
 */
#include "startd/links/RequestUpdateInboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "startd/machine/StartdMachine.h"

void RequestUpdateInboundTransaction::do_command() {
    static const char* fn = "virtual void RequestUpdateInboundTransaction::do_command()";
    dprintfx(D_TRANSACTION, "@@@ SendContextCmd\n");
    StartdMachine::Host* host = component<StartdMachine::Host>();
    StartdMachine* m = StartdMachine::local();
    if (host == nullptr || m == nullptr) {
        return;
    }
    m->lockWrite(fn);
    m->setChangebits();
    m->unlock(fn);
    host->forceMachineReport();
}
