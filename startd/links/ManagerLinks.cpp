/*
 * Queues this machine's reports to the central, resource and region managers and keeps track of
 * which machine is the region manager. A report is encoded while it is constructed and is queued
 * only if that worked, so the queues never receive an empty one. The region manager's name,
 * machine and heartbeat map share one lock; methods copy or swap them under it and do look-ups and
 * queueing outside. Both set-up and a later change store name and machine through
 * keepRegionManager first, then point the queue at that machine.
 */
#include "startd/links/ManagerLinks.h"

#include <climits>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/KzAdapterHeartbeat.h"
#include "kzrapi/model/KzRegion.h"
#include "kzrapi/net/AdapterHeartbeatTimer.h"
#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/net/MachineQueue.h"
#include "kzrapi/net/ManagerQueues.h"
#include "startd/links/CMtimeoutOutboundTransaction.h"
#include "startd/links/RegMgrtimeoutOutboundTransaction.h"
#include "startd/links/RemoveStartdMonitoringOutboundTransaction.h"
#include "startd/links/SendAllAdaptersOutboundTransaction.h"
#include "startd/links/SendContextOutboundTransaction.h"
#include "startd/machine/StartdMachine.h"

namespace {

constexpr const char* kMapLabel = "ManagerLinks heartbeat map";

void verify_configuration_message() {
    dprintfx(0x81, 28, 20, "%1$s: Verify configuration files and reconfigure this daemon.\n",
             dprintf_command());
}

// Builds one report and hands it to its queue; a report whose encoding failed is dropped here rather than
// sent empty (the manager would take an empty record for a report).
void send_report(KzNetProcess& frame, StartdMachine* machine, int destination) {
    ManagerQueues& q = frame.managerQueues();
    CMStreamQueue* queue = destination == SendContextOutboundTransaction::TO_COLLECTOR
                               ? q.collectorQueue()
                               : q.resourceManagerQueue();
    // The report is already encoded when the constructor returns, so encoded() can be asked before
    // anything is queued.
    auto* t = new SendContextOutboundTransaction(destination, machine, queue->machine());
    if (!t->encoded()) {
        dprintfx(D_ALWAYS, "SEND_CONTEXT: No machine context is sent to the %s: it could not be buffered.\n",
                 destination == SendContextOutboundTransaction::TO_COLLECTOR ? "central manager"
                                                                             : "resource manager");
        // Not queued yet, so the report still belongs to this function; once handed to a queue it
        // is not touched here again.
        delete t;
        return;
    }
    if (destination == SendContextOutboundTransaction::TO_COLLECTOR) {
        frame.queueCollector(t);
    } else {
        frame.queueResourceManager(t);
    }
}

}  // namespace

// The local machine is fetched through the callback at each use instead of being stored, so it may
// be missing at one call and present at the next; the users test for null.
ManagerLinks::ManagerLinks(KzNetProcess& frame, AdapterHeartbeatTimer& heartbeat_timer,
                           std::function<StartdMachine*()> local_machine)
    : frame_(frame), heartbeat_timer_(heartbeat_timer), local_machine_(std::move(local_machine)) {}

ManagerLinks::~ManagerLinks() {
    // The timer was handed the map as a plain pointer. It is cleared here because heartbeat_ gives
    // up its reference only after this body has run.
    heartbeat_timer_.heartbeatMap(nullptr);
}

void ManagerLinks::update_collector(StartdMachine* machine) {
    if (machine == nullptr) {
        return;
    }
    // Both evaluations must precede the reports, which would miss values refreshed after their
    // construction. The two reports are independent: one that fails to encode does not hold back
    // the other.
    machine->memoryRealVirtual();
    machine->evaluateConfig();
    send_report(frame_, machine, SendContextOutboundTransaction::TO_COLLECTOR);
    send_report(frame_, machine, SendContextOutboundTransaction::TO_RESOURCE_MANAGER);
}

void ManagerLinks::sendAdapters(StartdMachine* machine, int kind) {
    auto* t = new SendAllAdaptersOutboundTransaction(kind, machine);
    if (!t->encoded()) {
        dprintfx(D_ALWAYS, "SendAllAdapters: No adapter list is sent to the %s: it could not be buffered.\n",
                 t->destinationName());
        delete t;
        return;
    }
    // A kind other than the two named goes to the collector, in line with destinationName(), which
    // calls such a kind the central manager.
    switch (kind) {
        case KIND_RESOURCE_MANAGER:
            frame_.queueResourceManager(t);
            break;
        case KIND_REGION_MANAGER:
            frame_.queueRegionalManager(t);
            break;
        default:
            frame_.queueCollector(t);
            break;
    }
}

void ManagerLinks::sendAllAdapters(StartdMachine* machine) {
    sendAdapters(machine, KIND_CENTRAL_MANAGER);
    sendAdapters(machine, KIND_RESOURCE_MANAGER);
    // The name is copied out so that the region's reference is gone before the last report is
    // built. No region and a region with an empty name are treated alike: the third report is
    // skipped.
    string region;
    if (auto r = myRegion()) {
        r->get_name(region);
    }
    if (region.empty()) {
        dprintfx(D_SCHEDULER,
                 "%s: no region defined, so I will not send SendAllAdapter transaction to region "
                 "manager.\n",
                 "void Startd::sendAllAdapters()");
        return;
    }
    sendAdapters(machine, KIND_REGION_MANAGER);
}

long ManagerLinks::recovery(const string& name, int seconds, int threshold, int code) {
    // The silence must exceed the threshold: with a threshold of 300, a silence of 300 returns 300
    // and tells nobody, while 301 goes on to the master.
    if (threshold >= seconds) {
        return seconds;
    }
    // Code 66 selects the central manager's texts and transaction; another code, here the 197 from
    // regmgrRecovery, selects the region manager's.
    const bool cm = code == 66;
    if (cm) {
        dprintfx(D_ALWAYS, "cmRecovery: CM \"%s\" timed out after %d seconds.\n", name.data(), seconds);
    } else {
        dprintfx(D_ALWAYS, "regmgrRecovery: Region Manager \"%s\" timed out after %d seconds.\n", name.data(),
                 seconds);
    }
    // Null when no callback was given or when it has no machine. The master is reached through a
    // queue of the local machine, so without one nothing can be queued.
    StartdMachine* local = local_machine_ ? local_machine_() : nullptr;
    if (local == nullptr) {
        string host = KzConfig::local_host_name();
        dprintfx(D_ALWAYS,
                 cm ? "cmRecovery: Unable to queue CMtimeout to %s.\n"
                    : "regmgrRecovery: Unable to queue RegMgrTimeout to %s.\n",
                 host.data());
        return 0;
    }
    // The casts give both branches one type, which the conditional operator needs because two
    // sibling pointer types do not convert to each other.
    OutboundTransAction* t =
        cm ? static_cast<OutboundTransAction*>(new CMtimeoutOutboundTransaction(name))
           : static_cast<OutboundTransAction*>(new RegMgrtimeoutOutboundTransaction(name));
    return local->queueStreamMaster(t);
}

long ManagerLinks::cmRecovery(const string& name, int seconds) {
    // The threshold is read from the settings at each call, so a changed setting counts from the
    // next call on.
    return recovery(name, seconds, frame_.settings().cm_timeout, 66);
}

long ManagerLinks::regmgrRecovery(const string& name, int seconds) {
    return recovery(name, seconds, frame_.settings().regmgr_timeout, 197);
}

Machine* ManagerLinks::keepRegionManager(const string& name) {
    static const char* label = "Machine* ManagerLinks::keepRegionManager(const string&)";
    Ref<Machine> next = Ref<Machine>::adopt(Machine::find_machine(name.data(), 1), label);
    if (next && next->getVersion() <= 209) {
        next->setVersion(KZ_PROTOCOL_VERSION);
    }
    // Taken before the swap, after which next holds the replaced machine.
    Machine* machine = next.get();
    // Declared after next and so destroyed before it: the lock is already free when the replaced
    // machine's reference is dropped.
    std::lock_guard<std::mutex> lk(m_);
    // Stored even when no machine was found, so that name and machine come from the same look-up.
    regmgr_name_ = name;
    // The machine replaced is released when next goes (the table keeps it alive for the callers).
    std::swap(regmgr_machine_, next);
    return machine;
}

Ref<KzRegion> ManagerLinks::myRegion() {
    StartdMachine* local = local_machine_ ? local_machine_() : nullptr;
    return Ref<KzRegion>::adopt(local != nullptr ? local->getMyRegion() : nullptr,
                                "static KzRegion* KzRegion::find(const string&)");
}

void ManagerLinks::setHeartbeatMap(KzAdapterHeartbeat* map) {
    // Holds its own reference to the new map. After the swap next holds the old map until the
    // method ends, so that reference is dropped only once the timer has been given the new map.
    Ref<KzAdapterHeartbeat> next(map, kMapLabel);
    {
        std::lock_guard<std::mutex> lk(m_);
        std::swap(heartbeat_, next);
    }
    heartbeat_timer_.heartbeatMap(map);
}

KzAdapterHeartbeat* ManagerLinks::heartbeatMap() {
    std::lock_guard<std::mutex> lk(m_);
    if (heartbeat_) {
        // Counted while the lock is held; otherwise another thread could replace and release the
        // map before the caller's reference exists.
        heartbeat_->get_ref("KzAdapterHeartbeat* ManagerLinks::heartbeatMap()");
    }
    return heartbeat_.get();
}

string ManagerLinks::regionManagerName() const {
    // The name is returned as a copy, since the member may be replaced as soon as the lock is
    // free.
    std::lock_guard<std::mutex> lk(m_);
    return regmgr_name_;
}

Machine* ManagerLinks::regionManagerMachine() const {
    std::lock_guard<std::mutex> lk(m_);
    return regmgr_machine_.get();
}

void ManagerLinks::init_regional_manager() {
    Vector<string> managers(0, 5);
    string region_name;
    {
        auto region = myRegion();
        if (!region) {
            return;
        }
        region->get_region_mgr_list(managers);
        region->get_name(region_name);
    }
    // Only the first entry counts. An empty list and an empty first entry both mean no manager,
    // and the name, machine and map already held stay as they are.
    string name = managers.size() > 0 ? managers[0] : string();
    if (name.empty()) {
        dprintfx(0x81, 26, 644,
                 "%1$s: 8393-644 No region manager was defined for region %2$s. The region is ignored.\n",
                 dprintf_command(), region_name.data());
        return;
    }
    dprintfx(D_ALWAYS, "region manager will run on %s\n", name.data());
    Machine* machine = keepRegionManager(name);
    if (machine == nullptr) {
        // By now keepRegionManager has replaced the name and machine, so the former map is dropped
        // as well; the earlier returns leave all three alone.
        setHeartbeatMap(nullptr);
        dprintfx(D_ALWAYS, "Error: cannot find machine %s, Ignored!\n", name.data());
        verify_configuration_message();
        return;
    }
    // The queue is pointed at the region manager whenever it addresses another machine, the first time
    // too: a queue that addresses nobody refuses every report.
    if (frame_.managerQueues().regionManagerQueue()->machine() != machine) {
        frame_.reset_regional_manager_queues(machine);
    }
    // This local reference keeps the map alive until setHeartbeatMap has taken its own.
    Ref<KzAdapterHeartbeat> map(new KzAdapterHeartbeat(), "void ManagerLinks::init_regional_manager()");
    setHeartbeatMap(map.get());
}

void ManagerLinks::regmgrChange(const string& name) {
    static const char* fn = "virtual void Startd::regmgrChange(string)";
    string current = regionManagerName();
    dprintfx(D_STEP, "%s: old region manager is %s, new region manager is %s\n", fn, current.data(),
             name.data());
    // The same name means no hand-over: the queue is only reset to the machine already held, if
    // there is one.
    if (name == current) {
        if (Machine* m = regionManagerMachine()) {
            frame_.reset_regional_manager_queues(m);
        }
        return;
    }
    dprintfx(D_STEP, "%s: the old region manager will be notified.\n", fn);
    if (!current.empty()) {
        // The old region manager is told on a queue of its own machine: the region manager queue follows
        // the new one, and a notice still waiting on it would reach the new manager instead.
        if (Machine* old = regionManagerMachine()) {
            // Only a KzMachine offers queueTransaction, so for another kind of machine no notice
            // is queued.
            if (auto* k = dynamic_cast<KzMachine*>(old)) {
                k->queueTransaction("RegionManager", frame_.settings().region_manager_port,
                                    new RemoveStartdMonitoringOutboundTransaction(current), SOCKET_STREAM, 0);
            }
        }
    } else {
        dprintfx(
            D_SCHEDULER,
            "%s: No previous region manager found; therefore, do not need to stop previous region manager "
            "from monitoring. \n",
            fn);
    }
    // Must follow the notice above, because this call overwrites the name and machine the notice
    // was built from.
    Machine* machine = keepRegionManager(name);
    if (machine == nullptr) {
        verify_configuration_message();
        return;
    }
    {
        auto region = myRegion();
        if (!region) {
            verify_configuration_message();
            return;
        }
        region->set_activeRegMgr(name);
    }
    frame_.reset_regional_manager_queues(machine);
}

void ManagerLinks::restartAdapterHeartbeat(int seconds) {
    // A map's interval is the region manager's: cut where milliseconds would overflow.
    int ms = seconds <= 0 ? 0 : (seconds >= INT_MAX / 1000 ? INT_MAX : seconds * 1000);
    // 30 seconds give 30000 ms. With a 32-bit int, INT_MAX / 1000 is 2147483, so 2147482 seconds
    // are still multiplied, while 2147483 and more become INT_MAX.
    heartbeat_timer_.update_interval(ms);
    // Woken after the update, so that the timer finds the new interval.
    heartbeat_timer_.wakeup();
}
