/*
 * Turns the adapter stanzas of this host's machine stanza into adapter objects on a machine
 * record, and compares adapters with the interfaces the host really shows. The host's side comes
 * through hostInterfaces, which asks an installed probe or else the system. buildLocalAdapters
 * fills the record's list, and getListOfDownInterfaces later walks that list, so its answer is
 * only as fresh as the last build. evaluateDynamicAdapters reads the stanzas instead of the list
 * and compares with the picture kept from its previous call. The probe and the picture are shared
 * by the whole process, each under its own lock.
 */
#include "kzrapi/config/KzAdapterConfig.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/model/KzAggregateAdapter.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/KzSwitchAdapter.h"
#include "kzrapi/base/kzformat.h"

namespace {

std::mutex g_probe_lock;
KzAdapterConfig::HostProbe g_probe;

// The last picture of the host's interfaces that evaluateDynamicAdapters took, one text per interface.
std::mutex g_picture_lock;
// Kept apart from g_picture because an empty picture is a valid one: a host without adapter
// stanzas has it, and a stanza added later must still count as a change.
bool g_have_picture = false;
std::vector<std::string> g_picture;

// Gives an empty string for a null, non-IPv4 or unprintable address, so an interface without a
// netmask ends up with an empty netmask text.
string dotted(const struct sockaddr* a) {
    char text[64];
    if (a == nullptr || a->sa_family != AF_INET ||
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text) ==
            nullptr) {
        return string();
    }
    return string(text);
}

// Appends one entry per IPv4 address, not per interface, so an interface with two addresses
// appears twice under the same name. Returns -1 with out untouched when the system gives no list.
int system_interfaces(std::vector<KzAdapterConfig::HostInterface>& out) {
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return -1;
    }
    for (struct ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // getifaddrs may report an interface with a null address, so that test has to come before
        // the family is read.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        KzAdapterConfig::HostInterface h;
        h.name = i->ifa_name != nullptr ? i->ifa_name : "";
        h.address = dotted(i->ifa_addr);
        h.netmask = dotted(i->ifa_netmask);
        h.up = (i->ifa_flags & IFF_UP) != 0;
        h.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        out.push_back(h);
    }
    ::freeifaddrs(list);
    return 0;
}

bool in_network(const string& address, const KzAdapterConfig::HostInterface& h) {
    struct in_addr a {};
    struct in_addr net {};
    struct in_addr mask {};
    if (::inet_pton(AF_INET, address.data(), &a) != 1 || ::inet_pton(AF_INET, h.address.data(), &net) != 1 ||
        ::inet_pton(AF_INET, h.netmask.data(), &mask) != 1) {
        return false;
    }
    return (a.s_addr & mask.s_addr) == (net.s_addr & mask.s_addr);
}

bool is_up(const KzAdapter& adapter, const std::vector<KzAdapterConfig::HostInterface>& host) {
    for (const auto& h : host) {
        if (!h.up) {
            continue;
        }
        if (h.address == adapter.interfaceAddress() ||
            (h.loopback && in_network(adapter.interfaceAddress(), h))) {
            return true;
        }
    }
    return false;
}

// The aggregate adapter of the list that gathers the switch adapters of that network, or null.
KzAggregateAdapter* aggregate_of(KzAdapterList& list, uint64_t network) {
    UiLink<KzAdapter>* cursor = nullptr;
    for (KzAdapter* a = list.next(cursor); a != nullptr; a = list.next(cursor)) {
        auto* g = a->isKindOf(KZ_AGGREGATE_ADAPTER) ? dynamic_cast<KzAggregateAdapter*>(a) : nullptr;
        if (g != nullptr && g->hasSwitchMembers() && g->networkId() == network) {
            return g;
        }
    }
    return nullptr;
}

// This host's record in the machine table (made there when it has none), with a reference.
Ref<KzMachine> local_machine_record() {
    string name = KzConfig::local_host_name();
    Machine* m = Machine::find_machine(name.data(), 1);
    auto* machine = dynamic_cast<KzMachine*>(m);
    if (machine == nullptr) {
        // The cast also fails for a machine of another class; the reference that find_machine gave
        // must then be released here, as no Ref takes it over.
        if (m != nullptr) {
            m->rel_ref("Machine* Machine::find_machine(const char*, int)");
        }
        return Ref<KzMachine>();
    }
    return Ref<KzMachine>::adopt(machine, "Machine* Machine::find_machine(const char*, int)");
}

}  // namespace

// An empty probe brings back the system's own interface list.
void KzAdapterConfig::setHostProbe(HostProbe probe) {
    std::lock_guard<std::mutex> lock(g_probe_lock);
    g_probe = std::move(probe);
}

int KzAdapterConfig::hostInterfaces(std::vector<HostInterface>& out) {
    HostProbe probe;
    {
        // The probe is copied under the lock and called after it is released, so a slow probe
        // blocks nobody and one that calls setHostProbe does not deadlock.
        std::lock_guard<std::mutex> lock(g_probe_lock);
        probe = g_probe;
    }
    out.clear();
    return probe ? probe(out) : system_interfaces(out);
}

// Returns 1, leaving any existing list as it was, when there is no machine record or no local
// machine stanza; otherwise rebuilds the list from scratch and returns 0.
int KzAdapterConfig::buildLocalAdapters(KzConfig*, bool fill_from_host, KzMachine* machine) {
    // Holds the reference until the method returns; machine is only a plain pointer into it.
    Ref<KzMachine> local;
    if (machine == nullptr) {
        local = local_machine_record();
        machine = local.get();
    }
    const KzStanza* stanza = KzConfig::local_machine();
    if (machine == nullptr || stanza == nullptr) {
        return 1;
    }
    std::vector<HostInterface> host;
    if (fill_from_host) {
        hostInterfaces(host);
    }
    KzAdapterList& list = machine->adapters();
    list.clearList();
    for (int i = 0; i < stanza->child_count(); ++i) {
        const KzStanza* s = stanza->child(i);
        if (s == nullptr || s->kind() != KZ_ADAPTER_STANZA) {
            continue;
        }
        // Adapter stanzas are named "machine/adapter".
        string name = s->name();
        int slash = name.find('/');
        // "node1/en0" becomes "en0"; a name without a slash is used whole.
        if (slash >= 0) {
            name = name.substr(slash + 1);
        }
        const bool is_switch = s->get_string(KW_ADAPTER_KIND) == "SWITCH";
        KzAdapter* a = nullptr;
        if (is_switch) {
            auto* sw = new KzSwitchAdapter(name);
            const long long network = s->get_int64(KW_NETWORK_ID);
            const int logical = s->get_int(KW_LOGICAL_ID);
            sw->configure(s->get_int(KW_SWITCH_WINDOWS), network, logical);
            sw->networkId(static_cast<uint64_t>(network));
            sw->switchAdapterId(logical);
            a = sw;
        } else {
            a = new KzAdapter(name);
        }
        string interface_name = s->get_string(KW_INTERFACE_NAME);
        a->set_interfaceName(interface_name.empty() ? name : interface_name);
        a->set_interfaceAddress(s->get_string(KW_INTERFACE_ADDRESS));
        a->set_interfaceNetmask(s->get_string(KW_INTERFACE_NETMASK));
        a->set_networkType(s->get_string(KW_NETWORK_TYPE));
        // Values from the stanza win; the host only fills blanks, address and netmask each on its
        // own. The first entry of that name is used, so further addresses of the interface are
        // ignored.
        for (const auto& h : host) {
            if (h.name == a->interfaceName()) {
                if (a->interfaceAddress().empty()) {
                    a->set_interfaceAddress(h.address);
                }
                if (a->interfaceNetmask().empty()) {
                    a->set_interfaceNetmask(h.netmask);
                }
                break;
            }
        }
        a->set_configState(KzAdapter::ADAPTER_READY);
        // Stamps the adapter with the present configuration count, which makes isCurrent true
        // until the global count moves on.
        a->takeCurrentConfigCount();
        if (is_switch) {
            // A switch adapter goes into the aggregate adapter of its network, made at its first member.
            auto* sw = static_cast<KzSwitchAdapter*>(a);
            // With two switch adapters on network 5, the first creates "network5" and lends it its
            // interface name, address, netmask and type; the second finds that aggregate and
            // merely joins.
            KzAggregateAdapter* aggregate = aggregate_of(list, sw->networkId());
            if (aggregate == nullptr) {
                aggregate = new KzAggregateAdapter(
                    string(kz_format("network%llu", static_cast<unsigned long long>(sw->networkId()))));
                aggregate->set_interfaceName(a->interfaceName());
                aggregate->set_interfaceAddress(a->interfaceAddress());
                aggregate->set_interfaceNetmask(a->interfaceNetmask());
                aggregate->set_networkType(a->networkType());
                aggregate->set_configState(KzAdapter::ADAPTER_READY);
                aggregate->takeCurrentConfigCount();
                UiLink<KzAdapter>* cursor = nullptr;
                list.insert_last(aggregate, cursor);
            }
            // Must happen before the next stanza is handled, because aggregate_of passes over
            // aggregates without switch members. The switch adapter itself is not put in the
            // machine's list.
            aggregate->addMember(a);
            continue;
        }
        UiLink<KzAdapter>* cursor = nullptr;
        list.insert_last(a, cursor);
    }
    return 0;
}

// Returns the number of adapters with no matching interface that is up, or -1 with down empty when
// there is no machine record or the host's interfaces cannot be read, so 0 really means none is
// down.
int KzAdapterConfig::getListOfDownInterfaces(std::vector<DownInterface>& down, KzMachine* machine) {
    down.clear();
    Ref<KzMachine> local;
    if (machine == nullptr) {
        local = local_machine_record();
        machine = local.get();
    }
    std::vector<HostInterface> host;
    if (machine == nullptr || hostInterfaces(host) != 0) {
        return -1;
    }
    for_each_interface(machine->adapters(), [&](KzAdapter* a, bool) {
        if (!is_up(*a, host)) {
            down.push_back(
                {a->adapterName(), a->interfaceName(), a->interfaceAddress(), a->interfaceNetmask()});
        }
        return true;
    });
    return static_cast<int>(down.size());
}

// ioctl_only does not change what is examined; it only adds kIoctlOnly to the result.
int KzAdapterConfig::evaluateDynamicAdapters(int ioctl_only) {
    const int flags = ioctl_only ? kIoctlOnly : 0;
    std::vector<HostInterface> host;
    // A failed probe leaves the stored picture alone, so the next successful call compares with
    // the last good one.
    if (hostInterfaces(host) != 0) {
        return flags;
    }
    // The interfaces of this host that its adapter stanzas name (by interface name, else adapter name): one
    // text each, with what the host shows of it. Other interfaces of the host are not the node's adapters.
    std::vector<std::string> picture;
    if (const KzStanza* stanza = KzConfig::local_machine()) {
        for (int i = 0; i < stanza->child_count(); ++i) {
            const KzStanza* s = stanza->child(i);
            if (s == nullptr || s->kind() != KZ_ADAPTER_STANZA) {
                continue;
            }
            string name = s->get_string(KW_INTERFACE_NAME);
            if (name.empty()) {
                name = s->name();
                int slash = name.find('/');
                if (slash >= 0) {
                    name = name.substr(slash + 1);
                }
            }
            // An interface the host does not list still gets a text, so its coming or going
            // changes the picture.
            std::string text = std::string(name.data()) + " absent";
            for (const HostInterface& h : host) {
                if (h.name == name) {
                    text = std::string(name.data()) + " " + h.address.data() + " " + h.netmask.data() +
                           (h.up ? " up" : " down");
                    break;
                }
            }
            picture.push_back(text);
        }
    }
    // Sorting keeps a mere reordering of the stanzas from looking like a change.
    std::sort(picture.begin(), picture.end());
    std::lock_guard<std::mutex> lock(g_picture_lock);
    int result = flags;
    if (g_have_picture && picture != g_picture) {
        result |= kAdaptersChanged;
    }
    g_picture.swap(picture);
    g_have_picture = true;
    return result;
}

// After this the next successful evaluateDynamicAdapters records a fresh picture and reports no
// change, whatever happened in between.
void KzAdapterConfig::resetDynamicAdapters() {
    std::lock_guard<std::mutex> lock(g_picture_lock);
    g_have_picture = false;
    g_picture.clear();
}

// The adapter's side of the configuration (declared in kzrapi/model/KzAdapter.h).
int KzAdapter::isCurrent() const {
    return config_count() == KzConfig::global_config_count.load() ? 1 : 0;
}

void KzAdapter::takeCurrentConfigCount() {
    set_config_count(KzConfig::global_config_count.load());
}
