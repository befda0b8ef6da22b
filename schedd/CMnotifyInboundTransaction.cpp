/*
 * Reads the new central manager's name and passes it to ManagerLinks, which switches to it and
 * then updates it. The start and end hooks exchange the configuration lock around the command, so
 * do_command itself takes no lock.
 */
#include "schedd/CMnotifyInboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/net/SemaphoreConfig.h"
#include "schedd/ManagerLinks.h"
#include "schedd/ServedComponent.h"

CMnotifyInboundTransaction::CMnotifyInboundTransaction(NetRecordStream* stream, Machine* peer)
    : InboundTransAction(67, stream, peer) {}

void CMnotifyInboundTransaction::lockConfigurationForWrite(SemaphoreConfig& lock, const char* fn) {
    // The shared hold is dropped before the write lock is requested, as waiting for it while still
    // reading would block on itself. Others may get in between, so nothing read earlier may be
    // relied on.
    lock.unlock(fn);
    lock.lockWrite(fn);
}

void CMnotifyInboundTransaction::lockConfigurationForRead(SemaphoreConfig& lock, const char* fn) {
    lock.unlock(fn);
    lock.lockRead(fn);
}

void CMnotifyInboundTransaction::log_trans_start() {
    lockConfigurationForWrite(served<ManagerLinks>(*this).frame().configLock(),
                              "virtual void CMnotifyInboundTransaction::log_trans_start()");
    InboundTransAction::log_trans_start();
}

void CMnotifyInboundTransaction::log_trans_end() {
    lockConfigurationForRead(served<ManagerLinks>(*this).frame().configLock(),
                             "virtual void CMnotifyInboundTransaction::log_trans_end()");
    InboundTransAction::log_trans_end();
}

void CMnotifyInboundTransaction::do_command() {
    stream_->decode();
    if (!stream_->route(name_)) {
        dprintfx(D_ALWAYS, "CM_NOTIFY: Cannot receive CM name from master.\n");
        // Returning here leaves the present central manager in place.
        status = 0;
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ CM_Notify\n");
    dprintfx(D_STEP, "CM_NOTIFY: Received new central manager %s.\n", name_.data());
    ManagerLinks& links = served<ManagerLinks>(*this);
    links.frame().cmChange(name_);
    links.updateCentralManager();
}
