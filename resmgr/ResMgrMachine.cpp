/*
 * Keeps the resource manager's record of one machine in step with the reports of the daemons on
 * it, and turns changes into events for the registered schedulers. A state report is decoded into
 * a scratch record, and the items its sender owns are then merged under the machine's lock. The
 * flags RESD_STARTD_UP and RESD_SCHEDD_UP remember what has been announced; comparing them with a
 * new report decides whether an event is due. A job manager that comes up is also sent the full
 * list of scheduler registrations. Adapter lists bypass the scratch record and are decoded
 * straight into the machine.
 */
#include "resmgr/ResMgrMachine.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/model/KzMachineGroup.h"
#include "kzrapi/model/RmEvent.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/stream/KzStream.h"
#include "resmgr/SchedulerRegistrationOutboundTransaction.h"
#include "resmgr/rmdSchedulerRegistrationManager.h"

namespace {

// The configured amount of the ConsumableCpus resource of a machine stanza (RESOURCES = ... NAME(amount)),
// 0 when it has none.
unsigned int configured_cpus(const KzStanza* machine) {
    if (machine == nullptr) {
        return 0;
    }
    Vector<string> resources;
    machine->get_list(KW_RESOURCES, resources);
    // The bracket is part of the compared text, so a longer resource name with the same beginning
    // does not match. ConsumableCpus(8) gives 8. ConsumableCpus(ALL) gives 0, because strtoul
    // finds no digits; adjust_consumables puts the real number in once the node has reported.
    static const char kName[] = "ConsumableCpus(";
    for (int i = 0; i < resources.size(); ++i) {
        const char* text = resources[i].data();
        if (std::strncmp(text, kName, sizeof kName - 1) == 0) {
            return static_cast<unsigned int>(std::strtoul(text + sizeof kName - 1, nullptr, 10));
        }
    }
    return 0;
}

// The machine of a report as it was decoded, with the items it carried in their order.
class ReportedMachine : public KzMachine {
public:
    // The item is noted before it is read, so the list follows the stream's order and includes an
    // item whose reading fails. That does no harm, since a report that fails to decode is dropped
    // whole.
    int decode(KZ_Specification specification, KzStream& stream) override {
        seen.push_back(specification);
        return KzMachine::decode(specification, stream);
    }
    std::vector<int> seen;
};

// Relies on the job manager's items standing together in the enumeration: an item added between
// these two bounds counts as the job manager's, one added outside them as the execution daemon's.
bool is_schedd_item(int specification) {
    return specification >= KZ_MACHINE_SCHEDD_STATE && specification <= KZ_MACHINE_SCHEDD_TOTAL_STEPS;
}

// Each daemon's report updates the part of the record its daemon owns: the job manager's its state and step
// counts, the execution daemon's everything else. The name stays the record's; adapter lists come in their
// own reports.
void take_items(KzMachine& into, ReportedMachine& from, bool schedd_items) {
    // Walks the items the report carried, not all that a machine can have, so a value the sender
    // left out keeps what the record held before.
    for (int specification : from.seen) {
        if (specification == KZ_MACHINE_NAME || specification == KZ_MACHINE_ADAPTERS ||
            is_schedd_item(specification) != schedd_items) {
            continue;
        }
        if (Element* value = from.fetch(specification)) {
            into.insert(specification, value);
        }
    }
}

// Reads one machine Element from the report into a scratch record; null when it cannot be read.
ReportedMachine* read_report(KzStream& stream, const char* label) {
    // Decoding into a scratch record leaves the real one untouched when the stream breaks off
    // halfway. On success release hands the reference to the caller, which has to adopt it; on
    // failure the Ref drops the scratch record.
    Ref<ReportedMachine> m(new ReportedMachine(), label);
    Element* target = m.get();
    stream.decode();
    if (!Element::route_decode(stream, target)) {
        return nullptr;
    }
    return m.release();
}

}  // namespace

// A new record counts both daemons as down until their reports say otherwise.
ResMgrMachine::ResMgrMachine(const string& name) : KzMachine(name) {
    set_schedd_state(SCHEDD_DOWN);
    set_startd_state("Down");
    dprintfx(D_ALWAYS, "ResMgrMachine constructor \n");
}

ResMgrMachine::~ResMgrMachine() = default;

void ResMgrMachine::writeLock(const char* fn) {
    dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", fn, name().data());
    lock_.p();
    dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", fn, name().data());
}

void ResMgrMachine::readLock(const char* fn) {
    dprintfx(D_LOCKING, "%s: Requesting shared lock for machine %s.\n", fn, name().data());
    lock_.pr();
    dprintfx(D_LOCKING, "%s: Acquired shared lock for machine %s.\n", fn, name().data());
}

// Ends either kind of hold, the exclusive one of writeLock or the shared one of readLock.
void ResMgrMachine::unlock(const char* fn) {
    lock_.v();
    dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", fn, name().data());
}

Element* ResMgrMachine::fetch(KZ_Specification specification) {
    if (specification == KZ_MACHINE_TIME_STAMP) {
        return Element::allocate_int64(time_stamp);
    }
    return KzMachine::fetch(specification);
}

// A machine is current while the configuration in force has a machine stanza under its name; a
// record can outlive its stanza.
bool ResMgrMachine::isCurrent() const {
    return KzConfig::get_stanza(name(), KZ_MACHINE_STANZA) != nullptr;
}

void ResMgrMachine::set_connected(int on) {
    if (on) {
        set_flag(RESD_CONNECTED);
    } else {
        clear_flag(RESD_CONNECTED);
    }
}

void ResMgrMachine::resdInit(const string& name) {
    // The machine's group and region as the configuration in force gives them.
    init(name);
    dprintfx(D_SCHEDULER, "Machine adapter list size is %d\n", adapters().count());
    KzAdapterList::cursor_t cursor = nullptr;
    for (KzAdapter* a = adapters().next(cursor); a != nullptr; a = adapters().next(cursor)) {
        dprintfx(D_SCHEDULER, "The adapter \"%s\" is in machine %s with type %s and isCurrent = %d\n",
                 a->adapterName().data(), name.data(), a->networkType().data(), isCurrent() ? 1 : 0);
    }
    // The configured number is kept apart from the resource's current amount, which reports may
    // lower. adjust_consumables needs it to raise the amount again when the node has more
    // processors.
    configured_consumable_cpus = configured_cpus(KzConfig::get_stanza(name, KZ_MACHINE_STANZA));
}

// Returns 0 only when the stream cannot be read, and startdInfo then gives up the report. An
// instance that was read but cannot be used, because of its type or because the machine has no
// group, still gives 1, since the machine behind it is readable.
int ResMgrMachine::receive_machine_group_instance(KzStream& stream) {
    static const char* fn = "int ResMgrMachine::receive_machine_group_instance(KzStream&)";
    // The instance comes first as a routed object; a type the framework does not know is read through and
    // dropped, so that the machine behind it can still be read.
    stream.decode();
    int type = 0;
    if (!stream.route(type)) {
        dprintfx(D_ALWAYS, "Cannot receive KzMachineGroupInstance update info from startd at %s\n",
                 name().data());
        return 0;
    }
    Context* made = ContextFactory::allocate(type);
    // Points at the same object as the Ref below and is null for any other type. The Ref owns the
    // object, so past this method it lives on only if the group has taken it in.
    auto* reported_instance = dynamic_cast<KzMachineGroupInstance*>(made);
    Context* reader = made != nullptr ? made : new Context();
    Ref<Context> instance(reader, fn);
    if (!instance->route(stream)) {
        dprintfx(D_ALWAYS, "Cannot receive KzMachineGroupInstance update info from startd at %s\n",
                 name().data());
        return 0;
    }
    Ref<KzMachineGroup> group = Ref<KzMachineGroup>::adopt(get_machine_group(), fn);
    if (reported_instance == nullptr || !group) {
        return 1;
    }
    place_in_instance(*group, reported_instance);
    return 1;
}

// Moves the machine to the instance of its group that matches the report. If the present instance
// still matches, nothing changes; otherwise the machine leaves it and joins a similar one, or the
// reported one when the group has none.
void ResMgrMachine::place_in_instance(KzMachineGroup& group, KzMachineGroupInstance* reported) {
    static const char* fn = "void ResMgrMachine::place_in_instance(KzMachineGroup&, KzMachineGroupInstance*)";
    Ref<KzMachineGroupInstance> current =
        Ref<KzMachineGroupInstance>::adopt(get_machine_group_instance(), fn);
    if (current) {
        // The shared lock covers just the comparison. It has to be released before the exclusive
        // lock further down is asked for on the same instance.
        current->readLock(fn);
        bool stays = current->similar_machine_group_instance(*reported);
        current->unlock(fn);
        if (stays) {
            return;
        }
    }
    Ref<KzMachineGroupInstance> similar =
        Ref<KzMachineGroupInstance>::adopt(group.find_similar_machine_group_instance(reported), fn);
    if (current) {
        dprintfx(D_SCHEDULER | D_FULLDEBUG, "%s: removing machine %s from cur_mgi %s.\n", fn, name().data(),
                 current->name().data());
        // The machine's own link is cleared before the instance drops the machine, so the record
        // does not go on pointing at an instance that no longer lists it.
        set_machine_group_instance(nullptr);
        current->writeLock(fn);
        current->delete_machine(name());
        current->unlock(fn);
        // An instance whose last machine has left is taken out of the group. The Ref in current
        // keeps the object alive through that call.
        if (current->size() == 0) {
            group.delete_machine_group_instance(current.get());
        }
    }
    KzMachineGroupInstance* into = similar.get();
    if (into == nullptr) {
        // The reported instance becomes one of this group's, under a name of the group's own.
        into = reported;
        // The name is generated before the instance is added, so the group does not list it under
        // the name that came with the report.
        group.generate_machine_group_instance_name(reported);
        dprintfx(D_SCHEDULER | D_FULLDEBUG, "%s: adding machine %s to new_mgi %s.\n", fn, name().data(),
                 reported->name().data());
        group.add_machine_group_instance(reported);
    } else {
        dprintfx(D_SCHEDULER | D_FULLDEBUG, "%s: adding machine %s to similar_mgi %s.\n", fn, name().data(),
                 into->name().data());
    }
    set_machine_group_instance(into);
    into->writeLock(fn);
    into->add_machine(this);
    into->unlock(fn);
}

// Reads two objects in the order they are sent, the group instance and then the machine. The event
// is declared outside the locked block so that it can be raised after the machine's lock is
// released, with the record already updated and its consumables adjusted. Returns 0 when either
// object cannot be read, and no event is raised then.
int ResMgrMachine::startdInfo(KzStream& stream, rmdSchedulerRegistrationManager& registry) {
    static const char* fn = "int ResMgrMachine::startdInfo(KzStream&)";
    dprintfx(D_SCHEDULER, "STARTD update for \"%s\"\n", name().data());
    if (!receive_machine_group_instance(stream)) {
        return 0;
    }
    Ref<MachineRmEvent> event;
    {
        MachineLock lock(*this, fn, true);
        // Has to be read before take_items, which can overwrite it. With an old time of 1000, a
        // report that brings 1000 gives an update event and one that brings 1200 a configuration
        // event.
        int configtime = get_startd_configtime();
        Ref<ReportedMachine> report = Ref<ReportedMachine>::adopt(read_report(stream, fn), fn);
        if (!report) {
            dprintfx(D_ALWAYS, "Cannot receive update info from startd at %s\n", name().data());
            return 0;
        }
        take_items(*this, *report, false);
        time_stamp = kz_time();
        // The first report after the daemon was down gives a configuration event whatever the
        // times are, because the schedulers were last told that the machine was down or have not
        // heard of it yet.
        if (!flag(RESD_STARTD_UP)) {
            set_flag(RESD_STARTD_UP);
            dprintfx(D_ALWAYS, "Marking startd available in machine object for %s\n", name().data());
            dprintfx(D_SCHEDULER,
                     "Send KZR_MACHINE_CONFIG_EVENT for machine %s to all registered processes.\n",
                     name().data());
            event.reset(new MachineConfigRmEvent(), fn);
        } else if (configtime == get_startd_configtime()) {
            dprintfx(D_SCHEDULER,
                     "Send KZR_MACHINE_UPDATE_EVENT for machine %s to all registered processes.\n",
                     name().data());
            event.reset(new MachineUpdateRmEvent(), fn);
        } else {
            dprintfx(D_SCHEDULER,
                     "Send KZR_MACHINE_CONFIG_EVENT for machine %s to all registered processes.\n",
                     name().data());
            event.reset(new MachineConfigRmEvent(), fn);
        }
        event->router().addHost(this);
        adjust_consumables();
    }
    registry.raise(event.get(), fn);
    return 1;
}

namespace {

// The amount of a machine's resource as a number; false when it has none or the amount is not a number
// (ALL).
bool amount_of(const KzMachine& m, const char* name, long long& amount) {
    // The whole text must be a number: 8 is accepted, while ALL and 8x leave end before the
    // terminator and give false. amount may have been written even then, so callers test the
    // result before they use it.
    string text;
    if (!m.get_resource_amount(name, text) || text.empty()) {
        return false;
    }
    char* end = nullptr;
    amount = std::strtoll(text.data(), &end, 10);
    return end != nullptr && *end == '\0';
}

bool enforced(const Vector<string>& list, const char* name) {
    for (int i = 0; i < list.size(); ++i) {
        if (std::strcmp(list[i].data(), name) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Fits the consumable amounts to what the node reported. The caller holds the machine's lock for
// writing, as startdInfo does. The word ALL is replaced in any case; the limits after it apply
// only to resources that the cluster enforces.
void ResMgrMachine::adjust_consumables() {
    const int cpus = get_cpus();
    string text;
    if (get_resource_amount("ConsumableCpus", text) && std::strcmp(text.data(), "ALL") == 0) {
        dprintfx(D_SCHEDULER,
                 "WLM(startdInfo): The ALL reserved word was specified. Setting initial resource value for "
                 "ConsumableCpus to %d.\n",
                 cpus);
        dprintfx(D_SCHEDULER,
                 "WLM(startdInfo): ConsumableCpus(ALL) initial value= %d , Startd Reported value =%d \n", 0,
                 cpus);
        set_resource_amount("ConsumableCpus", cpus);
        // The configured number was read as 0 from ALL. Without this line the enforced check below
        // would take the smaller of 0 and the processor count and set the resource to 0. With 16
        // processors both numbers become 16 and the check finds nothing to change.
        configured_consumable_cpus = static_cast<unsigned int>(cpus);
    }
    // The checks against what the node reports, for the resources ENFORCE_RESOURCE_USAGE names.
    const KzStanza* cluster = KzConfig::this_cluster;
    Vector<string> enforce(0, 5);
    if (cluster != nullptr) {
        cluster->get_list(KW_ENFORCE_RESOURCE_USAGE, enforce);
    }
    if (enforce.size() == 0) {
        return;
    }
    long long initial = 0;
    if (enforced(enforce, "ConsumableCpus") && amount_of(*this, "ConsumableCpus", initial)) {
        // The target is the smaller of the configured number and the processors reported, so this
        // amount can go up as well as down. Configured 8 on a node reporting 4 gives 4; when the
        // node later reports 16, the amount returns to 8. The memory amounts below are only ever
        // lowered.
        unsigned int n = configured_consumable_cpus;
        if (n > static_cast<unsigned int>(cpus)) {
            n = static_cast<unsigned int>(cpus);
        }
        if (static_cast<unsigned int>(initial) != n) {
            dprintfx(D_SCHEDULER,
                     "WLM(startdInfo): ConsumableCpus current value %d is different with the actual "
                     "available value "
                     "Startd reported. Resetting to %d.\n",
                     static_cast<int>(initial), static_cast<int>(n));
            set_resource_amount("ConsumableCpus", n);
        }
    }
    if (enforced(enforce, "ConsumableMemory") && amount_of(*this, "ConsumableMemory", initial)) {
        const long long m = get_real_memory();
        // With an amount of 8192 and a report of 4096 the amount becomes 4096; a report of 16384
        // leaves it at 8192.
        if (m < initial) {
            dprintfx(
                D_SCHEDULER,
                "WLM(startdInfo): ConsumableMemory initial value %lld is greater than Startd reported value. "
                "Resetting to %lld.\n",
                initial, m);
            set_resource_amount("ConsumableMemory", m);
        }
    }
    if (enforced(enforce, "ConsumableVirtualMemory") &&
        amount_of(*this, "ConsumableVirtualMemory", initial)) {
        const long long total = get_total_real_memory();
        const long long swap = get_swap_space();
        long long v = total;
        if (swap > 0) {
            // Swap space is divided by 1024 to bring it to the unit of the memory total. A total
            // of 8192 and a swap space of 2097152 give 8192 + 2048 = 10240, so an amount of 12000
            // is lowered to 10240 and one of 9000 stays.
            v = total + swap / 1024;
            dprintfx(D_SCHEDULER, "WLM(startdInfo): total real memory+large page(%lld) swap space(%lld) \n",
                     total, swap / 1024);
        } else {
            dprintfx(D_SCHEDULER, "WLM(startdInfo): total real memory+large page(%lld)\n", total);
        }
        dprintfx(D_SCHEDULER,
                 "WLM(startdInfo): ConsumableVirtualMemory initial_vmemory=%lld, max consumable vmem=%lld \n",
                 initial, v);
        if (v < initial) {
            dprintfx(
                D_SCHEDULER,
                "WLM(startdInfo): ConsumableVirtualMemory initial value %lld is greater than Startd reported "
                "value.  Resetting to %lld.\n",
                initial, v);
            set_resource_amount("ConsumableVirtualMemory", v);
        }
    }
    if (enforced(enforce, "ConsumableLargePageMemory") &&
        amount_of(*this, "ConsumableLargePageMemory", initial)) {
        // The cast comes before the multiplication so that the product is formed in 64 bits. The
        // shift divides by 1048576: a page size of 16777216 and 10 pages give 167772160, which
        // becomes 160.
        const long long l = (static_cast<long long>(get_large_page_size()) * get_large_page_count()) >> 20;
        dprintfx(
            D_SCHEDULER,
            "WLM(startdInfo): ConsumableLargePageMemory initial lpmemory=%lld, max consumable lpmem=%lld \n",
            initial, l);
        if (l < initial) {
            dprintfx(D_SCHEDULER,
                     "WLM(startdInfo): ConsumableLargePageMemory initial value %lld is greater than Startd "
                     "reported "
                     "value.  Resetting to %lld.\n",
                     initial, l);
            set_resource_amount("ConsumableLargePageMemory", l);
        }
    }
}

// Decodes into this record itself, with everything but the adapters diverted to a throwaway
// machine. The diversion is a field of the record and no lock is taken here, so two of these calls
// must not run on one machine at the same time.
int ResMgrMachine::receiveAdapterList(KzStream& stream) {
    Ref<KzMachine> rest(new KzMachine(), "int ResMgrMachine::receiveAdapterList(KzStream&)");
    adapter_report_rest_ = rest.get();
    stream.decode();
    Element* target = this;
    int ok = Element::route_decode(stream, target);
    // Must be cleared before rest goes out of scope, or the next decode of this machine would
    // write into a freed object.
    adapter_report_rest_ = nullptr;
    return ok;
}

int ResMgrMachine::decode(KZ_Specification specification, KzStream& stream) {
    // An item that is not wanted still has to be read, or the stream would stand in the wrong
    // place for the item after it. Outside receiveAdapterList the pointer is null and the
    // framework's decoding applies to all items.
    if (adapter_report_rest_ != nullptr && specification != KZ_MACHINE_ADAPTERS) {
        return adapter_report_rest_->decode(specification, stream);
    }
    return KzMachine::decode(specification, stream);
}

// Merges the job manager's report, then brings the announced state into line with the reported
// one. Returns 0 only for a report that cannot be read; a report from a fenced job manager is read
// in full and discarded, and still gives 1.
int ResMgrMachine::scheddInfo(KzStream& stream, UpdateQueues& update_queues,
                              rmdSchedulerRegistrationManager& registry) {
    static const char* fn = "int ResMgrMachine::scheddInfo(KzStream&)";
    dprintfx(D_SCHEDULER, "SCHEDD update for \"%s\"\n", name().data());
    writeLock(fn);
    Ref<ReportedMachine> report = Ref<ReportedMachine>::adopt(read_report(stream, fn), fn);
    int ok = report ? 1 : 0;
    if (ok && !fenced) {
        take_items(*this, *report, true);
    }
    if (!ok) {
        dprintfx(D_ALWAYS, "Cannot receive machine from schedd\n");
        unlock(fn);
        return 0;
    }
    if (fenced) {
        dprintfx(D_ALWAYS, "SCHEDD update for \"%s\" discarded. Schedd has been fenced.\n", name().data());
        unlock(fn);
        return ok;
    }
    time_stamp = kz_time();
    set_connected(1);
    // True when the reported state and the announced one differ: available but not yet announced
    // as up, or announced as up and no longer available. Call it with the machine's lock held.
    auto disagree = [this] {
        int state = get_schedd_state();
        return (state != SCHEDD_AVAIL && flag(RESD_SCHEDD_UP)) ||
               (state == SCHEDD_AVAIL && !flag(RESD_SCHEDD_UP));
    };
    if (disagree()) {
        // The update-queues lock comes before the machine's: the machine is let go, both are taken in order
        // and the record is looked at again.
        unlock(fn);
        UpdateQueuesLock queues(update_queues, fn);
        writeLock(fn);
        // Another thread may have settled the difference while no lock was held, so the state is
        // read afresh; if the two now agree, neither branch runs.
        int state = get_schedd_state();
        if (state != SCHEDD_AVAIL && flag(RESD_SCHEDD_UP)) {
            schedd_down(registry);
        } else if (state == SCHEDD_AVAIL && !flag(RESD_SCHEDD_UP)) {
            // 22 is the code of the ScheddReset command, so a job manager found to be up by its
            // report is treated like one that announced itself.
            schedd_reset(22, registry);
        }
        unlock(fn);
        return ok;
    }
    unlock(fn);
    return ok;
}

// Marks the job manager as up, tells the schedulers, and sends the job manager the complete list
// of registrations. Flag and state are set together, so the next scheddInfo finds them in
// agreement. code does not influence the work.
void ResMgrMachine::schedd_reset(int code, rmdSchedulerRegistrationManager& registry) {
    static const char* fn = "void ResMgrMachine::schedd_reset(int)";
    (void)code;
    if (!flag(RESD_SCHEDD_UP)) {
        dprintfx(D_ALWAYS, "Schedd on machine %s is up\n", name().data());
    }
    set_flag(RESD_SCHEDD_UP);
    set_schedd_state(SCHEDD_AVAIL);
    time_stamp = kz_time();
    auto* t = new SchedulerRegistrationOutboundTransaction();
    {
        // The resource manager's own registration goes in first, and the extra reference is given
        // back at the end of this block, before the registry's lock is taken.
        Ref<SchedulerRegistration> own = Ref<SchedulerRegistration>::adopt(
            registry.getMySchedulerRegistration(),
            "SchedulerRegistration* ResMgrDaemon::getMySchedulerRegistration()");
        t->addSchedulerRegistration(own.get());
    }
    {
        // One hold of the lock covers both the walk and the event, so no registration can slip in
        // between the list that is sent and the event. With the lock already held the event goes
        // through queueEvent, where schedd_down, which does not take it, uses raise.
        RegistryLock lock(registry, fn);
        ContextList<SchedulerRegistration>::cursor_t cursor = nullptr;
        for (SchedulerRegistration* r = registry.registrations().next(cursor); r != nullptr;
             r = registry.registrations().next(cursor)) {
            t->addSchedulerRegistration(r);
        }
        dprintfx(D_SCHEDULER, "Send KZR_JOB_MGR_UP_EVENT to all registered processes.\n");
        auto* up = new JobMgrUpRmEvent();
        up->text(name());
        registry.queueEvent(up);
    }
    // REPLACE_ALL fits because the list is complete. It is set before queueing, since the
    // transaction is handed over there and must not be touched afterwards.
    t->action(SchedulerRegistrationOutboundTransaction::REPLACE_ALL);
    queueToSchedd(t);
}

// schedd_ends counts each call, also when the job manager was already marked as down. The event
// goes out only on the change from up to down, so repeated calls do not announce it twice.
void ResMgrMachine::schedd_down(rmdSchedulerRegistrationManager& registry) {
    ++schedd_ends;
    if (flag(RESD_SCHEDD_UP)) {
        dprintfx(D_ALWAYS, "Schedd on machine %s is down\n", name().data());
        dprintfx(D_SCHEDULER, "Send KZR_JOB_MGR_DOWN_EVENT to all registered processes.\n");
        auto* down = new JobMgrDownRmEvent();
        down->text(name());
        registry.raise(down, "void ResMgrMachine::schedd_down()");
    }
    // Clearing the flag lets the next report of an available job manager lead to schedd_reset.
    // Were it left set, state and flag would agree again and the registrations would not be sent
    // to the restarted job manager.
    clear_flag(RESD_SCHEDD_UP);
    set_schedd_state(SCHEDD_DOWN);
}

// Takes the whole machine down, the execution daemon first and then the job manager. Each part
// acts only if its flag is still set, so a second call for the same outage raises no further
// events.
void ResMgrMachine::machine_down(rmdSchedulerRegistrationManager& registry) {
    dprintfx(D_ALWAYS, "Schedd on %s no longer available.\n", name().data());
    set_connected(0);
    set_schedd_state(SCHEDD_DOWN);
    time_stamp = kz_time();
    if (flag(RESD_STARTD_UP)) {
        clear_flag(RESD_STARTD_UP);
        set_startd_state("Down");
        dprintfx(D_ALWAYS, "Startd on machine %s is down\n", name().data());
        dprintfx(D_SCHEDULER, "Send KZR_MACHINE_DOWN_EVENT for machine %s to all registered processes.\n",
                 name().data());
        auto* down = new MachineDownRmEvent();
        down->text(name());
        registry.raise(down, "void ResMgrMachine::machine_down()");
    }
    if (flag(RESD_SCHEDD_UP)) {
        schedd_down(registry);
    }
}

// Raises no event itself. With the flag cleared, the next startd report is treated as a first one
// and gives a configuration event.
void ResMgrMachine::startd_shutdown() {
    time_stamp = kz_time();
    set_startd_running(0);
    clear_flag(RESD_STARTD_UP);
    set_startd_state("Down");
}

int ResMgrMachine::queueToSchedd(OutboundTransAction* t) {
    // The port comes from the machine's own stanza if there is one, else from the cluster's, else
    // it is 9605.
    const KzStanza* v = KzConfig::get_stanza(name(), KZ_MACHINE_STANZA);
    if (v == nullptr) {
        v = KzConfig::this_cluster;
    }
    int port = v != nullptr ? v->get_int(KW_SCHEDD_STREAM_PORT) : 9605;
    return queueTransaction(MachineQueues::kSchedd, port, t, SOCKET_STREAM, 0);
}
