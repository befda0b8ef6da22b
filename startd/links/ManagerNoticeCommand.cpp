/*
 * Reads the new manager's name, lets the subclass make its change under the write lock, then
 * brings the machine report forward if the subclass wants it; an unreadable name ends the command
 * before any change.
 */
#include "startd/links/ManagerNoticeCommand.h"

#include "kzrapi/base/dprintf.h"
#include "startd/Startd.h"

void ManagerNoticeCommand::do_command() {
    static const char* fn = "virtual void ManagerNoticeCommand::do_command()";
    stream_->decode();
    if (!stream_->route(name_)) {
        dprintfx(D_ALWAYS, texts_.cannot_receive);
        status = 0;
        return;
    }
    dprintfx(D_TRANSACTION, texts_.trace, name_.data());
    dprintfx(D_STEP, texts_.received, name_.data());
    // Without a daemon object the name is read and logged, but nothing changes.
    Startd* d = component<Startd>();
    if (d == nullptr) {
        return;
    }
    // Exchanged, not upgraded: the change runs with no shared hold of this thread's.
    d->configLock().unlock(fn);
    d->configLock().lockWrite(fn);
    change(*d, name_);
    d->configLock().unlock(fn);
    d->configLock().lockRead(fn);
    if (forcesReport()) {
        d->forceMachineReport();
    }
}
