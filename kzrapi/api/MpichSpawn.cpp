/*
 * Carries out the client side of a question-and-answer exchange with a daemon on another host and
 * ends by giving the open connection away as a plain descriptor. The port is looked up first;
 * after each of the first two records sent, an answer is read before going on, and a failure at
 * any step ends the exchange, with the stream freed on the way out. Separately, one message for
 * the whole process is kept under a lock.
 */
#include "kzrapi/api/MpichSpawn.h"

#include <mutex>
#include <string>

#include <memory>

#include "kzrapi/config/KzConfig.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/net/TransAction.h"

namespace {

constexpr int kSpawnMpichTask = 167;
constexpr int kDefaultStartdPort = 9611;

std::mutex error_lock;
std::string last_error;

// One int of the next record from the stream; false when it cannot be read.
bool read_answer(ClientStream& s, int& value) {
    s.decode();
    return s.skiprecord() && s.route(value);
}

}  // namespace

int kz_startd_stream_port(const char* host) {
    KzConfig config;
    string why;
    // Quiet: a spawner's standard output is its task's.
    if (config.readConfiguration(&why, D_CONFIG) == 1) {
        const KzStanza* values =
            host != nullptr ? KzConfig::get_stanza(string(host), KZ_MACHINE_STANZA) : nullptr;
        // The cluster's values serve only when the host has no stanza. A stanza whose port is out
        // of range, say 70000, leads to 9611 below and not to the cluster's port.
        if (values == nullptr) {
            values = KzConfig::this_cluster;
        }
        int port = values != nullptr ? values->get_int(KW_STARTD_STREAM_PORT) : 0;
        if (port > 0 && port < 65536) {
            return port;
        }
    }
    return kDefaultStartdPort;
}

int kz_spawn_mpich_task(const char* host, const char* step_id, const char* command, int stdio) {
    if (host == nullptr || step_id == nullptr || command == nullptr) {
        return KZ_SPAWN_COMMUNICATION;
    }
    string reason;
    ClientStream* opened = Connection::openStream(host, kz_startd_stream_port(host), nullptr, &reason);
    if (opened == nullptr) {
        return KZ_SPAWN_COMMUNICATION;
    }
    std::unique_ptr<ClientStream> s(opened);
    unsigned int word = kz_route_word(Connection::localKind(), KIND_STARTD, kSpawnMpichTask);
    string step(step_id);
    s->encode();
    s->set_command(word);
    if (!s->route(word) || !s->route(step) || !s->endofrecord(1)) {
        return KZ_SPAWN_COMMUNICATION;
    }
    int answer = 0;
    if (!read_answer(*s, answer)) {
        return KZ_SPAWN_COMMUNICATION;
    }
    if (answer != 1) {
        // The two known refusals reach the caller as they came; another value, say 0, becomes -2.
        return answer == KZ_SPAWN_NO_STEP || answer == KZ_SPAWN_STEP_ENDED ? answer : KZ_SPAWN_COMMUNICATION;
    }
    string text(command);
    int flag = stdio != 0 ? 1 : 0;
    s->encode();
    if (!s->route(text) || !s->route(flag) || !s->endofrecord(1)) {
        return KZ_SPAWN_COMMUNICATION;
    }
    if (!read_answer(*s, answer)) {
        return KZ_SPAWN_COMMUNICATION;
    }
    if (answer != 0) {
        return answer == KZ_SPAWN_ALL_STARTED ? answer : KZ_SPAWN_COMMUNICATION;
    }
    // Nothing of the output can be in the stream's buffer yet: the starter writes it only after this.
    int ready = 1;
    s->encode();
    if (!s->route(ready) || !s->endofrecord(1)) {
        return KZ_SPAWN_COMMUNICATION;
    }
    // The stream is destroyed on return, so the descriptor is taken out of it first for the caller
    // to read on.
    return s->file()->release();
}

void kz_spawn_mpich_error(const char* text) {
    std::lock_guard<std::mutex> lk(error_lock);
    last_error = text != nullptr ? text : "";
}

const char* kz_spawn_mpich_last_error() {
    // The copy belongs to the calling thread, so a message set by another thread cannot change
    // text already returned. The pointer holds until this thread calls again.
    static thread_local std::string copy;
    std::lock_guard<std::mutex> lk(error_lock);
    copy = last_error;
    return copy.c_str();
}
