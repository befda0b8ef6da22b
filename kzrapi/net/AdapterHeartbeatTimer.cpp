/*
 * Sends one UDP datagram for each node and manager address pair of the current heartbeat map, from
 * the node's address to the manager's. The map can be exchanged while the timer runs: a mutex
 * guards the pointer, and each beat holds its own reference to the map it started with. The pairs
 * are copied under the map's read lock and sent after its release, so slow network calls do not
 * hold up writers.
 */
#include "kzrapi/net/AdapterHeartbeatTimer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/KzAdapterHeartbeat.h"

namespace {
constexpr const char* kLabel = "AdapterHeartbeatTimer";
}  // namespace

AdapterHeartbeatTimer::AdapterHeartbeatTimer() : IntervalTimer(0, "AdapterHeartbeatTimer") {}

// The timer is stopped before the map is let go, so no beat is left running while the members are
// destroyed.
AdapterHeartbeatTimer::~AdapterHeartbeatTimer() {
    stop();
    heartbeatMap(nullptr);
}

void AdapterHeartbeatTimer::heartbeatMap(KzAdapterHeartbeat* map) {
    // Declared before the lock guard and therefore destroyed after it: the old map, swapped into
    // this variable, is released once the mutex is free.
    Ref<KzAdapterHeartbeat> next(map, kLabel);
    std::lock_guard<std::mutex> lk(m_);
    std::swap(map_, next);
}

// The reference is taken under the mutex, so a concurrent exchange cannot release the map first.
// The caller must give it back; null carries no reference.
KzAdapterHeartbeat* AdapterHeartbeatTimer::heartbeatMap() {
    std::lock_guard<std::mutex> lk(m_);
    if (map_) {
        map_->get_ref("KzAdapterHeartbeat* AdapterHeartbeatTimer::heartbeatMap()");
    }
    return map_.get();
}

namespace {

bool ipv4(const string& text, struct sockaddr_in& out, int port) {
    std::memset(&out, 0, sizeof out);
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<uint16_t>(port));
    return ::inet_pton(AF_INET, text.data(), &out.sin_addr) == 1;
}

// One datagram from the local address from to to:port; 0, or the errno that stopped it.
int send_from(const string& from, const string& to, int port, const string& text) {
    struct sockaddr_in source;
    struct sockaddr_in target;
    // Source port 0 lets the system choose a port. Only the address is fixed by the bind.
    if (!ipv4(from, source, 0) || !ipv4(to, target, port)) {
        return EINVAL;
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    int rc = 0;
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&source), sizeof source) != 0 ||
        ::sendto(fd, text.data(), text.length(), 0, reinterpret_cast<struct sockaddr*>(&target),
                 sizeof target) != static_cast<ssize_t>(text.length())) {
        rc = errno != 0 ? errno : EIO;
    }
    ::close(fd);
    return rc;
}

}  // namespace

int AdapterHeartbeatTimer::beat() {
    // Adopting takes over the reference the getter added, without adding another.
    auto map = Ref<KzAdapterHeartbeat>::adopt(heartbeatMap(), kLabel);
    if (!map) {
        return 0;
    }
    std::vector<KzAdapterHeartbeat::Pair> pairs;
    map->dataLock().pr();
    pairs.assign(map->pairs().begin(), map->pairs().end());
    map->dataLock().v();
    const int port = map->port();
    string text = string(kHeartbeatText) + KzConfig::local_host_name();
    int sent = 0;
    for (const auto& [node, manager] : pairs) {
        int rc = send_from(node, manager, port, text);
        if (rc != 0) {
            dprintfx(D_ALWAYS, "HB: Cannot send the adapter heartbeat from %s to %s port %d: %s\n",
                     node.data(), manager.data(), port, std::strerror(rc));
            // One failing pair does not stop the rest: with three pairs and one failure, the
            // result is 2.
            continue;
        }
        dprintfx(D_HEARTBEAT, "HB: Sent adapter heartbeat from %s to %s port %d\n", node.data(),
                 manager.data(), port);
        ++sent;
    }
    return sent;
}
