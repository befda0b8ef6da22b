/*
 * Passes an execution daemon's report to receive_report together with the factory for the
 * StartdInfoLocalTransaction that applies it later; the machine record is not touched in
 * do_command.
 */
#include "resmgr/StartdInfoInboundTransaction.h"

#include "kzrapi/thread/Thread.h"
#include "resmgr/ReportLocalTransaction.h"

StartdInfoInboundTransaction::StartdInfoInboundTransaction(NetRecordStream* stream, Machine* peer)
    : InboundColTransAction(20, stream, peer) {}

void StartdInfoInboundTransaction::set_thread_control() {
    Thread::loseControl();
}

void StartdInfoInboundTransaction::do_command() {
    receive_report(*this, peerMachine(), "startd", "@@@ StartdInfo machine %s\n",
                   [](ResMgrMachine* m, datum d, const ResMgrComponents& c) -> ReportLocalTransaction* {
                       return new StartdInfoLocalTransaction(m, d, c);
                   });
}
