/*
 * Builds socket paths, packs a Status into a byte buffer and back through a MemoryStream, and asks
 * the kernel who is at the other end of a Unix-domain stream.
 */
#include "kzrapi/net/StarterWire.h"

#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "kzrapi/model/Element.h"
#include "kzrapi/model/Status.h"
#include "kzrapi/stream/MemoryStream.h"

namespace StarterWire {

// For example, "/comm", 412 and "_pos_sun" give "/comm/.412_pos_sun".
string socketPath(const string& comm_dir, int pid, const char* suffix) {
    return comm_dir + "/." + to_string(pid) + suffix;
}

int encodeStatusBuffer(Status& status, datum* out) {
    out->dptr = nullptr;
    out->dsize = 0;
    MemoryStream stream;
    stream.encode();
    Element* e = &status;
    if (!stream.route(e)) {
        return 0;
    }
    return stream.flush_to(out);
}

int decodeStatusBuffer(const datum& buffer, Status& status) {
    if (buffer.dptr == nullptr || buffer.dsize <= 0) {
        return 0;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(buffer.dptr);
    // The stream works on its own copy of the bytes, so the buffer stays the caller's.
    MemoryStream stream(std::vector<unsigned char>(p, p + buffer.dsize));
    Element* target = &status;
    // Success also requires that target still points at status; an element that ended up in
    // another object counts as a failure.
    return Element::route_decode(stream, target) != 0 && target == &status ? 1 : 0;
}

namespace {

bool peer_cred(const NetStream& stream, struct ucred& cred) {
    int fd = stream.get_fd();
    if (fd < 0) {
        return false;
    }
    struct sockaddr_storage address {};
    socklen_t length = sizeof address;
    // The family is checked first because on Linux SO_PEERCRED can succeed on other sockets
    // without naming a real process.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.ss_family != AF_UNIX) {
        return false;
    }
    socklen_t cred_length = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_length) == 0 && cred.pid > 0;
}

}  // namespace

int unixPeerPid(const NetStream& stream) {
    struct ucred cred {};
    return peer_cred(stream, cred) ? static_cast<int>(cred.pid) : -1;
}

int unixPeerUid(const NetStream& stream) {
    struct ucred cred {};
    return peer_cred(stream, cred) ? static_cast<int>(cred.uid) : -1;
}

}  // namespace StarterWire
