/*
 * Answers account, group and host look-ups from maps of timestamped entries and asks the C library
 * on a miss. A look-up tries fresh() first; if that fails, it queries the system, stores a good
 * result through keep() and returns it. Both helpers lock the one mutex themselves, so they must
 * not be called with it held. Two threads that miss the same key together may both query, and the
 * later store replaces the earlier.
 */
#include "kzrapi/process/LookupCache.h"

#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace lookup_cache {
namespace {

template <typename T>
struct Entry {
    T value;
    // The value of Cache::now() when the entry was stored.
    int64_t at = 0;
};

int64_t monotonic_seconds() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec);
}

struct Cache {
    std::mutex lock;
    int lifetime = kDefaultLifetime;
    std::function<int64_t()> clock;
    std::map<std::string, Entry<Account>> by_name;
    std::map<uid_t, Entry<Account>> by_uid;
    std::map<gid_t, Entry<string>> groups;
    // The socket type is part of the key because it is passed to getaddrinfo and shapes the
    // answer.
    std::map<std::pair<std::string, int>, Entry<std::vector<HostAddress>>> hosts;

    // Called with the lock held, so a replacement clock must not call back into this cache: the
    // mutex is not recursive.
    int64_t now() { return clock ? clock() : monotonic_seconds(); }
};

Cache& cache() {
    static Cache* c = new Cache();  // never destroyed: threads may look up while the process exits
    return *c;
}

// The entry of key when it is young enough; copies it to out.
template <typename Map, typename Key, typename T>
bool fresh(Map& map, const Key& key, T& out) {
    Cache& c = cache();
    std::lock_guard<std::mutex> hold(c.lock);
    auto it = map.find(key);
    if (it == map.end()) {
        return false;
    }
    // With a lifetime of 60, an entry stored at second 100 is served up to 159 and dropped at 160.
    // A lifetime of 0 also drops entries stored before it was set.
    if (c.lifetime <= 0 || c.now() - it->second.at >= c.lifetime) {
        map.erase(it);
        return false;
    }
    out = it->second.value;
    return true;
}

template <typename Map, typename Key, typename T>
void keep(Map& map, const Key& key, const T& value) {
    Cache& c = cache();
    std::lock_guard<std::mutex> hold(c.lock);
    if (c.lifetime > 0) {
        // The age counts from the end of the look-up, and an older entry of the same key is
        // overwritten.
        map[key] = {value, c.now()};
    }
}

// The password entry of name (non-null) or uid, with its groups. 0, or -1 with errno.
int read_account(const char* name, uid_t uid, Account& out) {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // The size is a first guess, as sysconf may give -1. The strings of pw point into this buffer,
    // so it must live until pw is last read.
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 4096);
    struct passwd pw {};
    for (;;) {
        struct passwd* found = nullptr;
        int rc = name != nullptr ? ::getpwnam_r(name, &pw, buffer.data(), buffer.size(), &found)
                                 : ::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found);
        // Starting from 4096, the buffer doubles up to 1048576 bytes; ERANGE at that size is
        // reported as an error.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0) {
            // The _r functions return their error number, while callers of this one expect it in
            // errno.
            errno = rc;
            return -1;
        }
        // A zero rc without a result means that no such entry exists; ESRCH sets this apart from a
        // failed look-up.
        if (found == nullptr) {
            errno = ESRCH;
            return -1;
        }
        break;
    }
    std::vector<gid_t> groups(32);
    for (int tries = 0;; ++tries) {
        int n = static_cast<int>(groups.size());
        // A negative result means that the array was too small; otherwise n is the number of
        // groups written.
        if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) >= 0) {
            groups.resize(static_cast<size_t>(n));
            break;
        }
        if (tries > 16) {
            errno = ENOMEM;
            return -1;
        }
        // Takes the size reported in n if it is larger, else doubles: from 32, an n of 40 gives
        // 40, and an n of 32 gives 64. The tries limit ends a list that keeps outgrowing the
        // array.
        groups.resize(static_cast<size_t>(n > static_cast<int>(groups.size()) ? n : 2 * groups.size()));
    }
    out.name = pw.pw_name;
    out.uid = pw.pw_uid;
    out.gid = pw.pw_gid;
    out.home = pw.pw_dir != nullptr ? pw.pw_dir : "";
    out.shell = pw.pw_shell != nullptr ? pw.pw_shell : "";
    out.groups = std::move(groups);
    return 0;
}

// Stores the account under both keys, so a look-up by name also serves a later one by uid.
void keep_account(const Account& a) {
    keep(cache().by_name, std::string(a.name.data(), a.name.length()), a);
    keep(cache().by_uid, a.uid, a);
}

}  // namespace

int account(const char* name, Account& out) {
    if (name == nullptr || *name == '\0') {
        errno = ESRCH;
        return -1;
    }
    if (fresh(cache().by_name, std::string(name), out)) {
        return 0;
    }
    Account found;
    if (read_account(name, 0, found) != 0) {
        return -1;
    }
    keep_account(found);
    out = std::move(found);
    return 0;
}

int account(uid_t uid, Account& out) {
    // This value marks an unset uid in Account, so it is answered as unknown without a query.
    if (uid == static_cast<uid_t>(-1)) {
        errno = ESRCH;
        return -1;
    }
    if (fresh(cache().by_uid, uid, out)) {
        return 0;
    }
    Account found;
    if (read_account(nullptr, uid, found) != 0) {
        return -1;
    }
    keep_account(found);
    out = std::move(found);
    return 0;
}

string group_name(gid_t gid) {
    string name;
    if (fresh(cache().groups, gid, name)) {
        return name;
    }
    struct group entry {};
    struct group* found = nullptr;
    std::vector<char> buffer(4096);
    while (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    // Covers a missing group and a failed read alike; neither is cached, so the next call asks
    // again.
    if (found == nullptr) {
        return string();
    }
    name = found->gr_name;
    keep(cache().groups, gid, name);
    return name;
}

int host_addresses(const char* host, int socket_type, std::vector<HostAddress>& out) {
    // Cleared up front, so out is empty after each error return.
    out.clear();
    if (host == nullptr || *host == '\0') {
        return EAI_NONAME;
    }
    const std::pair<std::string, int> key(host, socket_type);
    if (fresh(cache().hosts, key, out)) {
        return 0;
    }
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socket_type;
    struct addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host, nullptr, &hints, &found);
    if (rc != 0) {
        return rc;
    }
    for (struct addrinfo* a = found; a != nullptr; a = a->ai_next) {
        // A larger address would overrun h.address in the memcpy below.
        if (a->ai_addrlen > sizeof(struct sockaddr_storage)) {
            continue;
        }
        HostAddress h;
        h.family = a->ai_family;
        std::memcpy(&h.address, a->ai_addr, a->ai_addrlen);
        h.length = a->ai_addrlen;
        out.push_back(h);
    }
    ::freeaddrinfo(found);
    if (out.empty()) {
        return EAI_NONAME;
    }
    keep(cache().hosts, key, out);
    return 0;
}

// The lifetime and the clock stay as set.
void clear() {
    Cache& c = cache();
    std::lock_guard<std::mutex> hold(c.lock);
    c.by_name.clear();
    c.by_uid.clear();
    c.groups.clear();
    c.hosts.clear();
}

void set_lifetime(int seconds) {
    Cache& c = cache();
    std::lock_guard<std::mutex> hold(c.lock);
    // Entries already stored are judged by the new lifetime at their next use.
    c.lifetime = seconds < 0 ? 0 : seconds;
}

void set_clock(std::function<int64_t()> clock) {
    Cache& c = cache();
    std::lock_guard<std::mutex> hold(c.lock);
    // Stored times are not converted, so entries from before the change are aged against the new
    // clock.
    c.clock = std::move(clock);
}

}  // namespace lookup_cache
