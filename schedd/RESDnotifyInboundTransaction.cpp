/*
 * Takes in the name of a new resource manager and switches the daemon over to it. The start and
 * end hooks are meant to bracket do_command() with the configuration lock, taken for writing
 * before and for reading after, so that the switch and the report run under the write lock.
 */
#include "schedd/RESDnotifyInboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "schedd/CMnotifyInboundTransaction.h"
#include "kzrapi/net/KzNetProcess.h"
#include "schedd/ManagerLinks.h"
#include "schedd/ServedComponent.h"

RESDnotifyInboundTransaction::RESDnotifyInboundTransaction(NetRecordStream* stream, Machine* peer)
    : InboundTransAction(193, stream, peer) {}

void RESDnotifyInboundTransaction::log_trans_start() {
    CMnotifyInboundTransaction::lockConfigurationForWrite(
        served<ManagerLinks>(*this).frame().configLock(),
        "virtual void RESDnotifyInboundTransaction::log_trans_start()");
    InboundTransAction::log_trans_start();
}

void RESDnotifyInboundTransaction::log_trans_end() {
    CMnotifyInboundTransaction::lockConfigurationForRead(
        served<ManagerLinks>(*this).frame().configLock(),
        "virtual void RESDnotifyInboundTransaction::log_trans_end()");
    InboundTransAction::log_trans_end();
}

void RESDnotifyInboundTransaction::do_command() {
    stream_->decode();
    if (!stream_->route(name_)) {
        dprintfx(D_ALWAYS, "RESD_NOTIFY: Cannot receive Resource Manager name from master.\n");
        status = 0;
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ RESD_Notify\n");
    dprintfx(D_STEP, "RESD_NOTIFY: Received new resource manager %s.\n", name_.data());
    ManagerLinks& links = served<ManagerLinks>(*this);
    // The switch comes first, so that the report sent by the next call goes to the new manager.
    links.frame().resdChange(name_);
    links.updateResourceManager();
}
