/*
 * Implements a shared, self-deleting map with two semaphores: one for the reference count, one for
 * the interval and port. Counting references therefore does not wait for users of the values. The
 * methods that add, route or log pairs take no lock for them, so that exclusion is the caller's
 * part. The static helpers work on IPv4 addresses and touch no map.
 */
#include "kzrapi/model/KzAdapterHeartbeat.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>

#include "kzrapi/stream/KzStream.h"

KzAdapterHeartbeat::KzAdapterHeartbeat() : data_lock_(1, 0, 0), ref_lock_(1, 0, 0) {}

KzAdapterHeartbeat::~KzAdapterHeartbeat() = default;

int KzAdapterHeartbeat::get_ref(const char*) {
    ref_lock_.p();
    int count = ++ref_count_;
    ref_lock_.v();
    return count;
}

int KzAdapterHeartbeat::rel_ref(const char* caller) {
    ref_lock_.p();
    // The new count is kept in a local, because after the release another thread may change the
    // member. Going from 1 to 0 deletes the map; going from 0 to -1 aborts.
    int count = --ref_count_;
    ref_lock_.v();
    if (count < 0) {
        std::fprintf(stderr,
                     "%s: reference count of KzAdapterHeartbeat %p released below zero (%d), label %s.\n",
                     dprintf_command(), static_cast<void*>(this), count, caller == nullptr ? "NULL" : caller);
        std::abort();
    }
    if (count == 0) {
        // The reference lock is a member, so it has to be released before this point. After it,
        // only the local count may be used.
        delete this;
    }
    return count;
}

int KzAdapterHeartbeat::display_ref() const {
    ref_lock_.p();
    int count = ref_count_;
    ref_lock_.v();
    return count;
}

int KzAdapterHeartbeat::interval() const {
    data_lock_.pr();
    int v = interval_;
    data_lock_.v();
    return v;
}

int KzAdapterHeartbeat::port() const {
    data_lock_.pr();
    int v = port_;
    data_lock_.v();
    return v;
}

void KzAdapterHeartbeat::set_interval(int seconds) {
    data_lock_.p();
    interval_ = seconds;
    data_lock_.v();
}

void KzAdapterHeartbeat::set_port(int port) {
    data_lock_.p();
    port_ = port;
    data_lock_.v();
}

void KzAdapterHeartbeat::insertHeartbeatPair(const string& node_address,
                                             const string& region_manager_address) {
    for (const Pair& p : pairs_) {
        // Both halves must be equal for a duplicate: one node address with two region-manager
        // addresses makes two pairs.
        if (p.first == node_address && p.second == region_manager_address) {
            return;
        }
    }
    pairs_.emplace_back(node_address, region_manager_address);
}

int KzAdapterHeartbeat::routeFastPath(KzStream& stream) {
    return stream.route(interval_) && stream.route(port_) && pairs_.route(stream);
}

void KzAdapterHeartbeat::dump(DebugFlags flags) const {
    if (!dprintf_flag_is_set(flags)) {
        return;
    }
    dprintfx(flags, "HB: Adapter heartbeat map: interval %d, port %d, %d pair(s)\n", interval(), port(),
             static_cast<int>(pairs_.size()));
    for (const Pair& p : pairs_) {
        dprintfx(flags, "HB:    %s -> %s\n", p.first.data(), p.second.data());
    }
}

int KzAdapterHeartbeat::getSubnet(const string& address, const string& netmask, struct in_addr* subnet) {
    struct in_addr a {};
    struct in_addr m {};
    // inet_pton answers 1 only for a valid address; on any failure *subnet is left unwritten.
    if (subnet == nullptr || ::inet_pton(AF_INET, address.data(), &a) != 1 ||
        ::inet_pton(AF_INET, netmask.data(), &m) != 1) {
        return 0;
    }
    subnet->s_addr = a.s_addr & m.s_addr;
    return 1;
}

int KzAdapterHeartbeat::matchSubnet(const struct in_addr* a, const struct in_addr* b) {
    // A null pointer matches nothing, not even another null.
    return a != nullptr && b != nullptr && a->s_addr == b->s_addr ? 1 : 0;
}

string KzAdapterHeartbeat::dotted(const struct in_addr& address) {
    char text[64];
    if (::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) {
        return string();
    }
    return string(text);
}
