// The master's side of the manager elections: what ManagerElection asks of it (ElectionHost), the
// configuration's part, the manager daemons' start and stop, and the protocol reset passed on.
#include <algorithm>

#include "kzrapi/base/ErrorLog.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/net/FrameworkCommands.h"
#include "kzrapi/net/ManagerQueues.h"
#include "kzrapi/net/ManagerRecord.h"
#include "kzrapi/net/MachineQueues.h"
#include "master/elections/ElectionCommands.h"
#include "master/elections/HostAddresses.h"
#include "master/Master.h"

namespace {

// Blank entries are dropped and the configured order is kept. A null stanza, or a get_list result
// of zero or less, gives an empty vector, so callers can pass local_values() unchecked.
std::vector<string> list_of(const KzStanza* stanza, KzKw kw) {
    std::vector<string> out;
    Vector<string> list;
    if (stanza != nullptr && stanza->get_list(kw, list) > 0) {
        for (int i = 0; i < list.size(); ++i) {
            if (!list[i].empty()) {
                out.push_back(list[i]);
            }
        }
    }
    return out;
}

// This machine's region name, empty when it names none.
string my_region() {
    const KzStanza* v = KzConfig::local_values();
    return v != nullptr ? v->get_string(KW_REGION) : string();
}

}  // namespace

// ---- The configuration's part.

void Master::initElections() {
    const KzStanza* v = KzConfig::local_values();
    // writeManagerRecord and removeManagerRecord both use the directory stored here, so a record
    // is removed from where it was written as long as this method has not run in between with
    // another KW_LOG.
    manager_record_dir = v != nullptr ? v->get_string(KW_LOG) : string();
    master_flags = 0;
    const int heartbeats[] = {CM_heartbeat, RESD_heartbeat, REGMGR_heartbeat};
    const int timeouts[] = {CM_timeout, RESD_timeout, REGMGR_timeout};
    for (int k = 0; k < 3; ++k) {
        // The loop index is cast to ManagerKind::Id, so both arrays must keep the order of that
        // enumeration. The timer is started last, once the election has its flags and times.
        ManagerElection& e = elections_.of(static_cast<ManagerKind::Id>(k));
        e.init(master_flags);
        e.setTimes(heartbeats[k], timeouts[k]);
        e.startTimer();
    }
}

// Reports only a node that runs neither daemon. With startd 0 and schedd 1 nothing is queued; with
// 0 and 0 one transaction goes to the central manager. Nothing is sent under the -n option, which
// raises no_daemons.
void Master::sendDaemonsRunsHere() {
    const KzStanza* v = KzConfig::local_values();
    if (v == nullptr || no_daemons != 0) {
        return;
    }
    const int startd = v->get_int(KW_STARTD_RUNS_HERE) != 0 ? 1 : 0;
    const int schedd = v->get_int(KW_SCHEDD_RUNS_HERE) != 0 ? 1 : 0;
    if (startd == 0 && schedd == 0) {
        dprintfx(D_SCHEDULER, "Startd and Schedd are both configured to FALSE, updating Central Manager. \n");
        queueNegotiator(new SendCMDaemonsRunsHereOutboundTransaction(startd, schedd));
    }
}

// ---- The manager daemons.

void Master::startManagerDaemon(int slot) {
    static const char* fn = "void Master::startCentralManager()";
    // The hold lasts to the end of the method, so the shutdown check and the start happen under
    // the same hold, as in moveDaemons.
    MasterShutdown::Hold hold(shutdown_, fn);
    if (hold.shuttingDown()) {
        return;
    }
    daemons_.startOne(slot);
}

void Master::stopManagerDaemon(int slot) {
    daemons_.stopOne(slot);
}

// ---- ElectionHost.

int Master::compareHosts(const char* a, const char* b) {
    return Machine::nameCompare(a, b);
}

bool Master::isThisHost(const string& name) {
    return names_this_host(name.data(), hostName().data());
}

// Both outputs are cleared first, so nothing of an earlier call remains. The two cluster-wide
// kinds return true even with an empty list; false means that this machine names no region or that
// its region has no stanza.
bool Master::candidateSource(const ManagerKind& kind, std::vector<string>& names, string& region) {
    names.clear();
    region = string();
    const KzStanza* v = KzConfig::local_values();
    switch (kind.id) {
        case ManagerKind::CM:
            names = list_of(v, KW_CENTRAL_MANAGER_LIST);
            return true;
        case ManagerKind::RESD:
            names = list_of(v, KW_RESOURCE_MGR_LIST);
            return true;
        case ManagerKind::REGMGR:
            break;
    }
    region = my_region();
    const KzStanza* r = region.empty() ? nullptr : KzConfig::get_stanza(region, KZ_REGION_STANZA);
    if (r == nullptr) {
        // The name is taken back so that a false result comes with an empty region, even when the
        // machine names one whose stanza is not found.
        region = string();
        return false;
    }
    names = list_of(r, KW_REGION_MGR_LIST);
    return true;
}

bool Master::managerValidates(const ManagerKind& kind) {
    static const char* fn = "bool Master::managerValidates(const ManagerKind&)";
    // Validation works on a newly allocated object and leaves the daemon table alone, so a manager
    // can be checked before it has an entry there. A failed allocation counts as not valid.
    Ref<DaemonProcess> d(DaemonProcess::allocateDaemonProcess(kind.slot, *this), fn);
    return d && d->validate() >= 0;
}

string Master::managerProgram(const ManagerKind& kind) {
    static const char* fn = "string Master::managerProgram(const ManagerKind&)";
    Ref<DaemonProcess> d = daemons_.daemon(kind.slot);
    if (!d) {
        // With no entry in the table, a temporary object stands in. It needs configParms() before
        // it is asked for its program, and it is not added to the table.
        d = Ref<DaemonProcess>(DaemonProcess::allocateDaemonProcess(kind.slot, *this), fn);
        if (d) {
            d->configParms();
        }
    }
    return d ? d->program() : string();
}

void Master::errorLogRecord(unsigned int id, const char* text) {
    ZorixErrorLog(id, __FILE__, __LINE__, "%s", text);
}

void Master::switchManager(const ManagerKind& kind, const string& name) {
    switch (kind.id) {
        case ManagerKind::CM:
            cmChange(name);
            break;
        case ManagerKind::RESD:
            resdChange(name);
            break;
        case ManagerKind::REGMGR:
            managerQueues().setRegionManager(name.data());
            break;
    }
}

void Master::writeManagerRecord(const ManagerKind& kind, const string& name) {
    write_manager_rec(kind.record_kind, manager_record_dir, name);
}

void Master::removeManagerRecord(const ManagerKind& kind) {
    remove_manager_rec(kind.record_kind, manager_record_dir);
}

void Master::queueToMaster(const string& host, OutboundTransAction* t, bool datagram) {
    static const char* fn = "void Master::queueToMaster(const string&, OutboundTransAction*, bool)";
    Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(host.data(), 1), fn);
    // The cast of a null pointer is null too, so an unfound host and a machine that is not a
    // KzMachine both end in the drop below.
    auto* km = dynamic_cast<KzMachine*>(m.get());
    if (km == nullptr) {
        dprintfx(D_ALWAYS, "%s: no machine %s: transaction %d dropped.\n", fn, host.data(), t->code());
        // No queue has taken the transaction on this path, so the local reference takes charge of
        // it and lets it go at the return.
        Ref<OutboundTransAction> dropped(t, fn);
        return;
    }
    if (datagram) {
        km->queues().queueDgramMaster(t);
    } else {
        km->queues().queueStreamMaster(t);
    }
}

// Builds a separate notice for each receiver, since a queue owns what it is given. With all three
// daemons present, a RESD change queues three notices, a CM change two (startd and schedd), and a
// REGMGR change only the one for the startd.
void Master::queueLocalNotices(const ManagerKind& kind, const string& name) {
    ElectionHost& host = *this;
    if (senders_.daemonPresent(DaemonProcess::STARTD)) {
        senders_.queueLocalDaemon(makeNoticeOut(kind, name, host), false);
    }
    if (kind.id == ManagerKind::REGMGR) {
        return;
    }
    if (senders_.daemonPresent(DaemonProcess::SCHEDD)) {
        senders_.queueLocalDaemon(makeNoticeOut(kind, name, host), true);
    }
    if (kind.id == ManagerKind::RESD && senders_.daemonPresent(DaemonProcess::REGMGR)) {
        queueRegionalManager(makeNoticeOut(kind, name, host));
    }
}

std::vector<string> Master::clusterMachines(const ManagerKind& kind) {
    Vector<string> all;
    KzConfig::machineList(all);
    std::vector<string> out;
    const string region = kind.id == ManagerKind::REGMGR ? my_region() : string();
    for (int i = 0; i < all.size(); ++i) {
        if (kind.id == ManagerKind::REGMGR) {
            const KzStanza* m = KzConfig::get_stanza(all[i], KZ_MACHINE_STANZA);
            // The test for an empty region matters: without it, a master that names no region
            // would match the machines that name none either, because the two empty strings
            // compare equal.
            if (m == nullptr || region.empty() || m->get_string(KW_REGION) != region) {
                continue;
            }
        }
        out.push_back(all[i]);
    }
    return out;
}

// ---- The job manager list, kept while this node holds the active central manager or resource manager.

bool Master::keepsScheddHostList() {
    return elections_.of(ManagerKind::CM).state() == ManagerElection::ACTIVE ||
           elections_.of(ManagerKind::RESD).state() == ManagerElection::ACTIVE;
}

void Master::scheddHostTimerInterval(int ms) {
    // A zero is ignored while either election is active here. Other values, and a zero when
    // neither is active, reach the list's timer.
    if (ms == 0 && keepsScheddHostList()) {
        return;
    }
    schedd_host_list_.timerInterval(ms);
}

// The election states are read at the moment of the call, so call this after a change of state.
// startThreads passes true for now, reconfigCmd false.
void Master::startScheddHostTimer(bool now) {
    // Also after a takeover, which restarts the timer itself.
    schedd_host_list_.startTimer(keepsScheddHostList(), now);
}
