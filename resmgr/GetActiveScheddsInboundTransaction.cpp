/*
 * Replies with the names of the current machines that have an available schedd and are configured
 * as schedd hosts. The matches are gathered first as counted references, then each name is routed
 * to the stream, and an ending integer closes the reply even after a name failed to go out.
 */
#include "resmgr/GetActiveScheddsInboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "resmgr/MachineTable.h"
#include "resmgr/ResMgrComponents.h"

GetActiveScheddsInboundTransaction::GetActiveScheddsInboundTransaction(NetRecordStream* stream, Machine* peer)
    : UserCommand(14, stream, peer) {}

void GetActiveScheddsInboundTransaction::do_command() {
    static const char* fn = "virtual void GetActiveScheddsInboundTransaction::do_command()";
    dprintfx(D_TRANSACTION, "@@@ GetActiveScheddsCmd\n");
    std::vector<Ref<ResMgrMachine>> active = MachineTable::collect([](ResMgrMachine& m) {
        MachineLock lock(m, fn, false);
        if (!m.isCurrent() || m.get_schedd_state() != ResMgrMachine::SCHEDD_AVAIL) {
            return false;
        }
        const KzStanza* v = KzConfig::get_stanza(m.name(), KZ_MACHINE_STANZA);
        return v != nullptr && v->get_bool(KW_SCHEDD_HOST);
    });
    stream_->encode();
    for (Ref<ResMgrMachine>& m : active) {
        string name;
        {
            // The name is copied under the lock, so the lock is free again before the stream is
            // written.
            MachineLock lock(*m, fn, false);
            name = m->name();
        }
        StringElement e(name);
        Element* el = &e;
        if (!stream_->route(el)) {
            dprintfx(D_ALWAYS, "Cannot send schedd name %s\n", name.data());
        }
    }
    send_ending_integer();
}
