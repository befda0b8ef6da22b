/*
 * Takes a starter's report of windows whose switch table could not be unloaded and passes the
 * relevant ones to the adapter. The body is read first, then the sender is matched to a step by
 * its process id, and the acknowledgement goes out before any adapter is touched. Afterwards the
 * reported windows are reduced to those held by that step, and only these reach windowFailure.
 */
#include "startd/network/SwitchTableFailureInboundTransaction.h"

#include <cerrno>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzSwitchAdapter.h"
#include "kzrapi/stream/KzStream.h"
#include "kzrapi/lib/Vector.h"
#include "kzrapi/net/StarterWire.h"
#include "startd/StarterTable.h"
#include "startd/machine/StartdMachine.h"

namespace {

// The step whose starter is the sender (root on this host, by the kernel's pid of the Unix socket's peer).
StepRef sender_step(const NetRecordStream& stream, StarterTable* table, const char* label) {
    // The peer must be root before its pid is looked up; a failed test gives an empty reference,
    // which the caller treats as no step.
    if (table == nullptr || StarterWire::unixPeerUid(stream) != 0) {
        return StepRef();
    }
    int pid = StarterWire::unixPeerPid(stream);
    return pid > 0 ? table->getEntryByPid(pid, label) : StepRef();
}

}  // namespace

void SwitchTableFailureInboundTransaction::do_command() {
    static const char* fn = "virtual void SwitchTableFailureInboundTransaction::do_command()";
    stream_->decode();
    dprintfx(D_TRANSACTION, "@@@ SwitchTableFailureCmd\n");
    string name;
    Vector<int> windows(0, 5);
    status = stream_->route(name);
    // The windows follow the name in the body, so they are read only if the name arrived. If
    // either read fails, the method returns without an acknowledgement.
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
    // Acknowledged either way; a sender that is no step's starter is heard no further.
    StepRef step = sender_step(*stream_, component<StarterTable>(), fn);
    if (!step) {
        refuseSender("only a step's own starter reports the switch-table failures of its windows");
    }
    string text;
    for (int i = 0; step && i < windows.size(); ++i) {
        text += to_string(windows[i]);
        text += " ";
    }
    if (step) {
        dprintfx(D_ALWAYS, "Received Switch Table error ( adapter %s, windows %s) from starter.\n",
                 name.data(), text.data());
    }
    // The 0 confirms receipt only. It is sent before the windows are examined, so the starter
    // cannot learn from it whether any were accepted, and a failed send does not stop the work
    // below.
    int ack = 0;
    stream_->encode();
    status = stream_->route(ack) && stream_->endofrecord(1);
    if (!status) {
        dprintfx(D_ALWAYS, "%s: Error sending acknowledgement.\n", fn);
    }
    StartdMachine* m = StartdMachine::local();
    Ref<KzSwitchAdapter> adapter = m != nullptr ? m->findSwitchAdapter(name) : Ref<KzSwitchAdapter>();
    if (!adapter || !step) {
        return;
    }
    // Only the windows the sender's step holds: a starter speaks for its own step's windows.
    const string id = step->id();
    // For reported windows 3, 4 and 7 of which the step holds 3 and 7, held becomes 3, 7 and
    // window 4 is only logged.
    Vector<int> held(0, 5);
    for (int i = 0; i < windows.size(); ++i) {
        if (adapter->windowHolder(windows[i]) == id) {
            held.insert(windows[i]);
        } else {
            dprintfx(D_ALWAYS, "%s: window %d of adapter %s is not held by step %s; ignored.\n", fn,
                     windows[i], name.data(), id.data());
        }
    }
    // With no window left the adapter is not called at all.
    if (held.size() > 0) {
        adapter->windowFailure(held, string());
    }
}
