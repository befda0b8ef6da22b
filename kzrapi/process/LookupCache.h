// LookupCache: the process's one cache of account, group and host look-ups.
//
// A daemon looks the same few users, groups and hosts up for every job; each look-up through the C library
// reads /etc/passwd, /etc/group or /etc/hosts again (or asks a directory service). The cache keeps what a
// look-up found for a short life (kDefaultLifetime seconds): an entry older than that, or one that is not
// in the cache, is looked up again, so that an account made or changed since is seen at the latest one
// life later. A name that was not found is never remembered: the next call asks again, so a new account is
// seen by its first job. clear() empties the cache; the daemons call it when they read their configuration
// again (SIGHUP), so that a changed account is seen at once after it.
//
// Every function is safe to call from any thread; the look-ups themselves are made without the cache's
// lock held.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "kzrapi/base/kzstring.h"

namespace lookup_cache {

constexpr int kDefaultLifetime = 60;

// An account as the password database gives it, with every group it belongs to (its primary group
// included, in the order getgrouplist gives them).
struct Account {
    string name;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    string home;
    string shell;
    std::vector<gid_t> groups;
};

// One address of a host.
struct HostAddress {
    int family = 0;
    struct sockaddr_storage address {};
    socklen_t length = 0;
};

// The account of that name / uid. 0, or -1 with errno ESRCH when there is none (another errno when the
// look-up itself failed).
int account(const char* name, Account& out);
int account(uid_t uid, Account& out);
// The name of the group, empty when the group database has none.
string group_name(gid_t gid);
// The addresses of a host (a name or a numeric address) for the socket type, port 0. 0, or the
// getaddrinfo error (EAI_...) when it cannot be resolved.
int host_addresses(const char* host, int socket_type, std::vector<HostAddress>& out);

// Forgets every entry.
void clear();
// Seconds an entry lives (0: nothing is kept). For the daemons' settings and the tests.
void set_lifetime(int seconds);
// The clock the ages are measured with, in seconds (the monotonic clock by default); null goes back to it.
// For the tests.
void set_clock(std::function<int64_t()> clock);

}  // namespace lookup_cache
