#include "resmgr/QueryMachines.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/KzMachineGroup.h"
#include "kzrapi/thread/Thread.h"
#include "resmgr/MachineTable.h"

namespace {

constexpr const char* kFn = "virtual void QueryMachines::do_command()";

// A machine the query may show: in the configuration, and it has reported.
bool shown(ResMgrMachine& m) {
    MachineLock lock(m, kFn, false);
    return m.isCurrent() && m.flag(ResMgrMachine::RESD_REPORTED);
}

}  // namespace

QueryMachines::QueryMachines(NetRecordStream* stream, Machine* peer) : UserCommand(32, stream, peer) {}

void QueryMachines::set_thread_control() {
    Thread::loseControl();
}

void QueryMachines::do_command() {
    dprintfx(D_SCHEDULER, "Got Query machines command\n");
    dprintfx(D_TRANSACTION, "@@@ QueryMachines\n");
    QueryParms parms(0);
    Element* target = &parms;
    stream_->decode();
    if (!Element::route_decode(*stream_, target)) {
        dprintfx(D_ALWAYS, "QueryMachines cannot receive QueryParms.\n");
        status = 0;
        return;
    }
    initialize_for_usercommand(&parms);
    takeSelection(parms);
    if (flags_ == Q_ALL) {
        // Every machine shown, in the table's order, then every machine group in name order with its
        // instances. A machine in no instance (its execution daemon never reported) is still listed, and a
        // group's member the query may not show is passed over when the answer is routed.
        for (Ref<ResMgrMachine>& m : MachineTable::collect(shown)) {
            router_.addHost(m.get());
        }
        for (Ref<KzMachineGroup>& g : KzMachineGroup::all()) {
            router_.addMachineGroup(g.get());
        }
    } else if (flags_ & Q_HOSTS) {
        // The commands send host names in lower case: a host matches the machine nameCompare pairs it with
        // (any case, or a short name and its full one).
        std::vector<Ref<ResMgrMachine>> all = MachineTable::collect(shown);
        for (int i = 0; i < hosts_.size(); ++i) {
            for (Ref<ResMgrMachine>& m : all) {
                if (Machine::nameCompare(m->name().data(), hosts_[i].data()) == 0) {
                    router_.addHost(m.get());
                }
            }
        }
    } else {
        dprintfx(D_ALWAYS, "Unknown query machines command type\n");
    }
    unsigned int word = stream_->command();
    stream_->encode();
    stream_->set_command(0xc8000020);
    int ok = router_.route_machines(*stream_, [](KzMachine* m) {
        auto* r = dynamic_cast<ResMgrMachine*>(m);
        return r != nullptr && shown(*r);
    });
    stream_->set_command(word);
    if (!ok) {
        dprintfx(D_ALWAYS, "QueryMachines cannot send machine data.\n");
        status = 0;
        return;
    }
    send_ending_integer();
}
