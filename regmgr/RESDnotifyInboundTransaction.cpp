/*
 * Reads the new resource manager's name and switches the manager queue to it before queueing the
 * notices, so that they go to the new machine.
 */
#include "regmgr/RESDnotifyInboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/net/KzNetProcess.h"
#include "regmgr/RegMgrAnnouncements.h"
#include "regmgr/RegMgrComponents.h"

RESDnotifyInboundTransaction::RESDnotifyInboundTransaction(NetRecordStream* stream, Machine* peer)
    : InboundTransAction(193, stream, peer) {}

void RESDnotifyInboundTransaction::do_command() {
    static const char* fn = "virtual void RESDnotifyInboundTransaction::do_command()";
    dprintfx(D_TRANSACTION, "@@@ RESDnotifyInboundTransaction\n");
    stream_->decode();
    if (!stream_->route(name_)) {
        dprintfx(D_ALWAYS, "RESD_NOTIFY: Can't receive RESD name from master.\n");
        status = 0;
        return;
    }
    dprintfx(D_ALWAYS, "RESDnotifyStartd resmgr %s\n", name_.data());
    auto* c = static_cast<RegMgrComponents*>(data());
    if (c == nullptr || c->process == nullptr) {
        return;
    }
    KzNetProcess& process = *c->process;
    // The transaction holds this lock shared; it lets go before asking for write, since waiting
    // for a writer's turn while still a reader would block itself.
    process.configLock().unlock(fn);
    process.configLock().lockWrite(fn);
    process.resdChange(name_);
    process.configLock().unlock(fn);
    // Shared again before the settings are read for the notices, and still held on return, as on
    // entry.
    process.configLock().lockRead(fn);
    queueRegionNoticeToResourceManager(*c);
    queueRegionInfo(*c);
    c->path.resetAllAdaptersHeartbeatStatus();
}
