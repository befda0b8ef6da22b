/*
 * Passes a job manager's report on to receive_report, supplying the daemon word, the trace format
 * and a factory for the ScheddInfoLocalTransaction; do_command itself decodes nothing and changes
 * no machine record.
 */
#include "resmgr/ScheddInfoInboundTransaction.h"

#include "kzrapi/thread/Thread.h"
#include "resmgr/ReportLocalTransaction.h"

ScheddInfoInboundTransaction::ScheddInfoInboundTransaction(NetRecordStream* stream, Machine* peer)
    : InboundColTransAction(19, stream, peer) {}

void ScheddInfoInboundTransaction::set_thread_control() {
    Thread::loseControl();
}

void ScheddInfoInboundTransaction::do_command() {
    receive_report(*this, peerMachine(), "schedd", "@@@ ScheddInfo %s\n",
                   [](ResMgrMachine* m, datum d, const ResMgrComponents& c) -> ReportLocalTransaction* {
                       return new ScheddInfoLocalTransaction(m, d, c);
                   });
}
