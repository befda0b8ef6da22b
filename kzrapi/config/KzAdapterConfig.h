// KzAdapterConfig: the adapters of this host as the configuration describes them, and their state on the
// host.
//
// buildLocalAdapters makes the adapter list of a machine (by default this host's record in the machine
// table) from the adapter stanzas of this host's machine stanza: one KzAdapter per stanza with its adapter
// name, interface name, address, netmask and network type, configuration state READY. With fill_from_host
// an adapter whose stanza gives no address (or no netmask) takes them from the host's interface of its
// interface name, when the host has one.
//
// getListOfDownInterfaces lists this host's configured interfaces that are down: an interface is up when
// an interface of the host that is up (IFF_UP) carries its address, or when it is a loopback address inside
// the network of an up loopback interface (the 127/8 addresses all answer on lo); otherwise it is down.
// The host's interfaces come from getifaddrs, or from the probe a test installs.
#pragma once

#include <functional>
#include <vector>

#include "kzrapi/base/kzstring.h"

class KzConfig;
class KzMachine;

class KzAdapterConfig {
public:
    // One interface of the host as the system reports it.
    struct HostInterface {
        string name;
        string address;
        string netmask;
        bool up = false;
        bool loopback = false;
    };
    // One configured interface that is down: the key that names it (the adapter name), its interface name,
    // its address and its netmask.
    struct DownInterface {
        string key;
        string interface_name;
        string address;
        string netmask;
    };
    // Fills the host's IPv4 interfaces; 0, or -1 when they cannot be read.
    using HostProbe = std::function<int(std::vector<HostInterface>&)>;

    // 0 when the list was built; 1 when the configuration has no machine stanza for this host (the list is
    // then left as it was) or there is no machine to fill.
    static int buildLocalAdapters(KzConfig* config, bool fill_from_host, KzMachine* machine = nullptr);
    // The configured interfaces of machine (by default this host's record) that are down, in list order:
    // -1 when the host's interfaces cannot be read (the list is left empty), 0 when none is down, else
    // their number.
    static int getListOfDownInterfaces(std::vector<DownInterface>& down, KzMachine* machine = nullptr);

    // Flags of evaluateDynamicAdapters.
    static constexpr int kAdaptersChanged = 0x8;
    static constexpr int kIoctlOnly = 0x4;
    // Whether the node's adapters changed since the last call: the host's interfaces that the adapter
    // stanzas of this host's machine stanza name (present or not, address, netmask, up or down);
    // kAdaptersChanged when they did. The first call only takes the picture and answers 0, and so does a
    // call whose interfaces cannot be read (the picture stays). The interfaces are always read by asking
    // the system (there is no event source to fall back from), so kIoctlOnly is never set here; ioctl_only
    // is the caller's setting, answered as it stands.
    static int evaluateDynamicAdapters(int ioctl_only);
    // Forgets the picture (the next evaluateDynamicAdapters takes a new one).
    static void resetDynamicAdapters();

    // The source of the host's interfaces (null: getifaddrs again).
    static void setHostProbe(HostProbe probe);
    static int hostInterfaces(std::vector<HostInterface>& out);
};
