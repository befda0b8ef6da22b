#include "startd/XEventCommand.h"

#include "kzrapi/base/dprintf.h"
#include "startd/Startd.h"

bool XEventCommand::senderAllowed() {
    if (fromLocalRoot()) {
        return true;
    }
    refuseSender("only the keyboard-idle daemon of this host reports keyboard activity");
    return false;
}

void XEventCommand::do_command() {
    dprintfx(D_TRANSACTION, "@@@ XEvent\n");
    dprintfx(D_STEP, "X_EVENT_NOTIFICATION: Starting.\n");
    if (Startd* d = Startd::theStartd) {
        d->xEvent();
    }
    dprintfx(D_STEP, "X_EVENT_NOTIFICATION: Completed.\n");
}
