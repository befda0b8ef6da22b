/*
 * Decides whether a host name means this machine by comparing sets of numeric address texts. One
 * set comes from the name resolver and the other from the interface list; both pass through the
 * same converter, so equal addresses have equal texts. Nothing is kept between calls, and a failed
 * lookup gives an empty set.
 */
#include "master/elections/HostAddresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "kzrapi/model/Machine.h"

namespace {

// The numeric text of an IPv4 or IPv6 address; empty for another family.
std::string address_text(const struct sockaddr* a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a == nullptr) {
        return std::string();
    }
    if (a->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const struct sockaddr_in*>(a);
        return ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr ? text : "";
    }
    if (a->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(a);
        return ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) != nullptr ? text : "";
    }
    return std::string();
}

bool is_loopback(const std::string& address) {
    return address.rfind("127.", 0) == 0 || address == "::1";
}

}  // namespace

std::set<std::string> resolved_addresses(const char* name) {
    std::set<std::string> out;
    if (name == nullptr || *name == '\0') {
        return out;
    }
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0) {
        return out;
    }
    for (struct addrinfo* a = found; a != nullptr; a = a->ai_next) {
        std::string text = address_text(a->ai_addr);
        if (!text.empty()) {
            out.insert(text);
        }
    }
    ::freeaddrinfo(found);
    return out;
}

std::set<std::string> local_addresses() {
    std::set<std::string> out;
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return out;
    }
    for (struct ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // ifa_addr is null for an interface without an address, and some entries belong to other
        // families; both give an empty text and are left out.
        std::string text = address_text(i->ifa_addr);
        if (!text.empty()) {
            out.insert(text);
        }
    }
    ::freeifaddrs(list);
    return out;
}

bool names_this_host(const char* name, const char* own_name) {
    if (name == nullptr || *name == '\0') {
        return false;
    }
    // Comparing the names first accepts the machine's own name without a lookup, even when it does
    // not resolve.
    if (own_name != nullptr && Machine::nameCompare(name, own_name) == 0) {
        return true;
    }
    const std::set<std::string> addresses = resolved_addresses(name);
    if (addresses.empty()) {
        return false;
    }
    const std::set<std::string> here = local_addresses();
    for (const std::string& a : addresses) {
        if (is_loopback(a) || here.count(a) != 0) {
            return true;
        }
    }
    return false;
}
