// The parts of a stream's command word, the route word that opens every transaction: the daemon kinds of
// its source and destination and the transaction code; and the socket kinds a transaction travels on.
// The security module reads the daemon kind of a credential with the same numbers.
#pragma once

// The socket kinds of transactions.
enum SocketType : int {
    SOCKET_STREAM = 1,
    SOCKET_DATAGRAM = 2,
};

// The daemon kinds of the command word (source in bits 28-31, destination in bits 24-27).
enum DaemonKind : int {
    KIND_NONE = 0,
    KIND_COMMAND = 1,
    KIND_SCHEDD = 2,
    KIND_CENTRAL_MANAGER = 3,
    KIND_STARTD = 4,
    KIND_STARTER = 5,
    KIND_MASTER = 6,
    KIND_API = 7,
    KIND_REGION_MANAGER = 8,
    KIND_KBDD = 9,
    KIND_CONFIGURATOR = 10,
    KIND_USER_PROXY = 11,
    KIND_RESOURCE_MANAGER = 12,
    // The virtual-IP server of a network (peers/vipserver).
    KIND_VIPSERVER = 13,
};

// The command word of a transaction: source kind, destination kind and code.
inline unsigned int kz_route_word(int source, int destination, int code) {
    return (static_cast<unsigned int>(source & 0xf) << 28) |
           (static_cast<unsigned int>(destination & 0xf) << 24) |
           (static_cast<unsigned int>(code) & 0xffffffu);
}
