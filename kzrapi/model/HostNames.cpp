/*
 * Brings host names into a comparable form, completes them through the resolver and checks their
 * characters. The three functions are independent, and the first two change the string they are
 * given.
 */
#include "kzrapi/model/HostNames.h"

#include <netdb.h>

#include <cctype>
#include <cstring>

void adjustHostName(string& name) {
    string out;
    for (int i = 0; i < name.length(); ++i) {
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    }
    // Strips repeated dots but keeps the last character: "Node1.." becomes "node1", and "." stays
    // ".".
    while (out.length() > 1 && out[out.length() - 1] == '.') {
        out = out.substr(0, out.length() - 1);
    }
    name = out;
}

void formFullHostname(string& name) {
    if (name.empty()) {
        return;
    }
    struct addrinfo hints {};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    if (::getaddrinfo(name.data(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return;
    }
    // The canonical name is taken from the first entry of the result and copied before the list is
    // freed.
    if (found->ai_canonname != nullptr && found->ai_canonname[0] != '\0') {
        name = found->ai_canonname;
    }
    ::freeaddrinfo(found);
}

bool validHostName(const char* name) {
    // The test of the first character also refuses an empty name, since '\0' is not alphanumeric.
    if (name == nullptr || !std::isalnum(static_cast<unsigned char>(name[0]))) {
        return false;
    }
    size_t n = std::strlen(name);
    if (n > 255) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') {
            return false;
        }
    }
    return true;
}
