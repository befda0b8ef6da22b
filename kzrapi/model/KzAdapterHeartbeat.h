// KzAdapterHeartbeat: the heartbeat map the region manager sends an execution daemon (transaction 190):
// the seconds between heartbeats (0: none), the UDP port of the region manager's heartbeat listener, and
// the pairs (execution-node interface address, region-manager interface address) over which the node sends
// them, in dotted IPv4 text. The execution daemon and its heartbeat timer share it.
//
// Reference counted: the constructor starts the count at 0, get_ref and rel_ref change it under the
// reference lock (a release below zero is a fatal internal error), and the last release destroys the map
// (the destructor is private: a map lives only on the heap, held by references).
// The interval and port are stored under the data lock; a holder that replaces the pairs while another
// thread may read them takes the data lock for writing around the change (dataLock()).
//
// Wire form (routeFastPath): int interval, int port, then the pair list (RoutablePairContainer: int count,
// then each pair's node address and region-manager address).
#pragma once

#include <netinet/in.h>

#include <utility>
#include <vector>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzstring.h"
#include "kzrapi/thread/Semaphore.h"
#include "kzrapi/model/RoutableContainer.h"

class KzStream;

class KzAdapterHeartbeat {
public:
    using Pair = std::pair<string, string>;
    using PairList = RoutablePairContainer<std::vector<Pair>>;

    KzAdapterHeartbeat();
    KzAdapterHeartbeat(const KzAdapterHeartbeat&) = delete;
    KzAdapterHeartbeat& operator=(const KzAdapterHeartbeat&) = delete;

    int get_ref(const char* caller);
    // The count left; the map is destroyed when it reaches 0.
    int rel_ref(const char* caller);
    int display_ref() const;

    int interval() const;
    int port() const;
    // Each store is made under the data lock taken for writing.
    void set_interval(int seconds);
    void set_port(int port);

    const PairList& pairs() const { return pairs_; }
    // Appends a pair; a pair that is there already is not added twice.
    void insertHeartbeatPair(const string& node_address, const string& region_manager_address);
    void clearPairs() { pairs_.clear(); }
    Semaphore& dataLock() { return data_lock_; }

    // Encodes or decodes the whole map (interval, port, pairs); 0 on failure.
    int routeFastPath(KzStream& stream);
    // Logs the map under the given debug flags: a head line and one line per pair.
    void dump(DebugFlags flags) const;

    // The IPv4 subnet of address under netmask (both dotted texts) into *subnet: 1, or 0 when either text
    // is not an IPv4 address.
    static int getSubnet(const string& address, const string& netmask, struct in_addr* subnet);
    // 1 when the two subnets are the same network, else 0.
    static int matchSubnet(const struct in_addr* a, const struct in_addr* b);
    // The dotted text of an IPv4 address; empty when it cannot be converted.
    static string dotted(const struct in_addr& address);

private:
    ~KzAdapterHeartbeat();

    mutable Semaphore data_lock_;
    mutable Semaphore ref_lock_;
    int ref_count_ = 0;
    int interval_ = 0;
    int port_ = 0;
    PairList pairs_;
};
