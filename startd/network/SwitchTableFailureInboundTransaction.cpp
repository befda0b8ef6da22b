#include "startd/network/SwitchTableFailureInboundTransaction.h"

#include <cerrno>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzSwitchAdapter.h"
#include "kzrapi/stream/KzStream.h"
#include "kzrapi/lib/Vector.h"
#include "startd/machine/StartdMachine.h"

bool SwitchTableFailureInboundTransaction::senderAllowed() {
    if (fromLocalRoot()) {
        return true;
    }
    refuseSender("only the starters of this node report switch-table failures");
    return false;
}

void SwitchTableFailureInboundTransaction::do_command() {
    static const char* fn = "virtual void SwitchTableFailureInboundTransaction::do_command()";
    stream_->decode();
    dprintfx(D_TRANSACTION, "@@@ SwitchTableFailureCmd\n");
    string name;
    Vector<int> windows(0, 5);
    status = stream_->route(name);
    if (status) {
        status = stream_->route(windows);
    }
    if (!status) {
        dprintfx(D_ALWAYS,
                 "SWITCHTABLEFAILURE: Cannot receive SwitchTableFailureInboundTransaction data from "
                 "Starter. errno = %d\n",
                 errno);
        return;
    }
    string text;
    for (int i = 0; i < windows.size(); ++i) {
        text += to_string(windows[i]);
        text += " ";
    }
    dprintfx(D_ALWAYS, "Received Switch Table error ( adapter %s, windows %s) from starter.\n", name.data(),
             text.data());
    int ack = 0;
    stream_->encode();
    status = stream_->route(ack) && stream_->endofrecord(1);
    if (!status) {
        dprintfx(D_ALWAYS, "%s: Error sending acknowledgement.\n", fn);
    }
    StartdMachine* m = StartdMachine::local();
    Ref<KzSwitchAdapter> adapter = m != nullptr ? m->findSwitchAdapter(name) : Ref<KzSwitchAdapter>();
    if (adapter) {
        adapter->windowFailure(windows, string());
    }
}
