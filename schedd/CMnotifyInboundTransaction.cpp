#include "schedd/CMnotifyInboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/security/PeerIdentity.h"
#include "schedd/KwDaemon.h"

CMnotifyInboundTransaction::CMnotifyInboundTransaction(NetRecordStream* stream, Machine* peer)
    : InboundTransAction(67, stream, peer) {}

int CMnotifyInboundTransaction::localMasterOnly(const NetRecordStream* stream) {
    if (stream == nullptr) {
        return 1;
    }
    PeerIdentity who = PeerIdentity::of(*stream);
    return who.isLocalRoot() && who.kind() == KIND_MASTER ? 0 : 1;
}

int CMnotifyInboundTransaction::commandFilter() {
    return localMasterOnly(stream_);
}

void CMnotifyInboundTransaction::lockConfigurationForWrite(const char* fn) {
    if (KwDaemon* d = KwDaemon::theKwDaemon) {
        d->configLock().unlock(fn);
        d->configLock().lockWrite(fn);
    }
}

void CMnotifyInboundTransaction::lockConfigurationForRead(const char* fn) {
    if (KwDaemon* d = KwDaemon::theKwDaemon) {
        d->configLock().unlock(fn);
        d->configLock().lockRead(fn);
    }
}

void CMnotifyInboundTransaction::log_trans_start() {
    lockConfigurationForWrite("virtual void CMnotifyInboundTransaction::log_trans_start()");
    InboundTransAction::log_trans_start();
}

void CMnotifyInboundTransaction::log_trans_end() {
    lockConfigurationForRead("virtual void CMnotifyInboundTransaction::log_trans_end()");
    InboundTransAction::log_trans_end();
}

void CMnotifyInboundTransaction::do_command() {
    stream_->decode();
    if (!stream_->route(name_)) {
        dprintfx(D_ALWAYS, "CM_NOTIFY: Cannot receive CM name from master.\n");
        status = 0;
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ CM_Notify\n");
    dprintfx(D_STEP, "CM_NOTIFY: Received new central manager %s.\n", name_.data());
    KwDaemon* d = KwDaemon::theKwDaemon;
    if (d == nullptr) {
        return;
    }
    d->cmChange(name_);
    d->updateCentralManager();
}
