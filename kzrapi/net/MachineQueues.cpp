/*
 * Finds the outbound queue for a daemon on one machine, creating it when needed, and hands
 * transactions to it. The queueX methods resolve a port with daemonPortOf and go through queue,
 * which looks up or builds the entry in queues_ under m_. The process-wide port table is shared by
 * all holders and has its own lock. Once shutdown has set shut_, queue and localQueue answer null
 * and the hand-over methods release the transaction and return 0.
 */
#include "kzrapi/net/MachineQueues.h"

#include <vector>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/security/SslSecurity.h"
#include "kzrapi/model/KzMCluster.h"
#include "kzrapi/config/MultiCluster.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/net/MachineQueue.h"

namespace {

const char* const kLabel = "MachineQueues";

// Guards the table below, which is shared by every MachineQueues object. The table is a
// function-local static, so it is built on first use and a setDaemonPort call made during static
// initialisation still finds it constructed.
std::mutex ports_lock;
std::map<std::pair<std::string, int>, int>& daemon_ports() {
    static std::map<std::pair<std::string, int>, int> ports;
    return ports;
}

}  // namespace

void MachineQueues::setDaemonPort(const char* name, SocketType type, int port) {
    std::lock_guard<std::mutex> lock(ports_lock);
    // A later call for the same name and type overwrites the earlier port. A null name is stored
    // under the empty string, and daemonPort looks it up the same way.
    daemon_ports()[{name != nullptr ? name : "", static_cast<int>(type)}] = port;
}

int MachineQueues::daemonPort(const char* name, SocketType type) {
    std::lock_guard<std::mutex> lock(ports_lock);
    auto it = daemon_ports().find({name != nullptr ? name : "", static_cast<int>(type)});
    return it != daemon_ports().end() ? it->second : 0;
}

namespace {

// The port keyword of a well-known daemon and socket type; KW_COUNT for none.
KzKw port_keyword(const char* name, SocketType type) {
    if (name == nullptr) {
        return KW_COUNT;
    }
    // Every type other than SOCKET_STREAM takes the datagram branch.
    bool stream = type == SOCKET_STREAM;
    if (strcmpx(name, MachineQueues::kStartd) == 0) {
        return stream ? KW_STARTD_STREAM_PORT : KW_STARTD_DGRAM_PORT;
    }
    // The job manager and the negotiator have a keyword for streams only. A datagram request for
    // either falls through to KW_COUNT, which leaves daemonPortOf with just the process-wide port.
    if (strcmpx(name, MachineQueues::kSchedd) == 0 && stream) {
        return KW_SCHEDD_STREAM_PORT;
    }
    if (strcmpx(name, MachineQueues::kMaster) == 0) {
        return stream ? KW_MASTER_STREAM_PORT : KW_MASTER_DGRAM_PORT;
    }
    if (strcmpx(name, MachineQueues::kNegotiator) == 0 && stream) {
        return KW_NEGOTIATOR_STREAM_PORT;
    }
    return KW_COUNT;
}

}  // namespace

int MachineQueues::daemonPortOf(const string& machine, const char* name, SocketType type) {
    KzKw kw = port_keyword(name, type);
    if (kw != KW_COUNT && !machine.empty()) {
        const KzStanza* m = KzConfig::get_stanza(machine, KZ_MACHINE_STANZA);
        // A stanza that exists but doesn't set this keyword must not decide the port, so isSet is
        // asked before the value is read.
        if (m != nullptr && m->isSet(kw)) {
            return m->get_int(kw);
        }
    }
    int port = daemonPort(name, type);
    // The cluster value is the last resort, used when no process-wide port is set and the daemon
    // has a keyword. With Startd set to 5000 process-wide and no machine setting, 5000 is returned
    // and the cluster isn't consulted.
    if (port != 0 || kw == KW_COUNT || KzConfig::this_cluster == nullptr) {
        return port;
    }
    return KzConfig::this_cluster->get_int(kw);
}

// Covers more names than port_keyword does: MulticlusterSchedd and API have a kind but no port
// keyword. A new daemon name may need an entry in both.
int MachineQueues::daemonKind(const char* name) {
    if (name == nullptr) {
        return KIND_NONE;
    }
    string n(name);
    if (strcmpx(n.data(), kStartd) == 0) {
        return KIND_STARTD;
    }
    if (strcmpx(n.data(), kSchedd) == 0 || strcmpx(n.data(), kMulticlusterSchedd) == 0) {
        return KIND_SCHEDD;
    }
    if (strcmpx(n.data(), kMaster) == 0) {
        return KIND_MASTER;
    }
    if (strcmpx(n.data(), kApi) == 0) {
        return KIND_API;
    }
    if (strcmpx(n.data(), kNegotiator) == 0) {
        return KIND_CENTRAL_MANAGER;
    }
    return KIND_NONE;
}

MachineQueues::MachineQueues(Machine* machine) : machine_(machine) {}

// Empty when there is no machine, which makes daemonPortOf skip the stanza lookup.
string MachineQueues::machineName() const {
    return machine_ != nullptr ? machine_->name() : string();
}

MachineQueues::~MachineQueues() {
    shutdown();
}

// Lookup and insertion happen under one hold of m_, so two threads asking for the same key at once
// get the same queue instead of making two.
MachineQueue* MachineQueues::queue(const char* name, int port, SocketType type, int lane) {
    std::lock_guard<std::mutex> lock(m_);
    if (shut_) {
        return nullptr;
    }
    // The port is part of the key. If a daemon's configured port changes from 5000 to 5001, the
    // next transaction goes to a new queue, while the old one stays in queues_ until shutdown.
    Key key{name != nullptr ? name : "", port, static_cast<int>(type), lane};
    auto it = queues_.find(key);
    if (it != queues_.end()) {
        return it->second.get();
    }
    auto* q = new MachineQueue(name, port, type);
    // Destination and daemon kind are set before the queue enters the map, so no other caller of
    // this method can get it half set up.
    q->setDestination(machine_, false);
    q->setDestinationDaemon(daemonKind(name));
    queues_[key] = Ref<MachineQueue>::adopt(q, kLabel);
    return q;
}

// Always uses lane 0, the default of queue; the last argument is ignored.
int MachineQueues::queueTransaction(const char* name, int port, OutboundTransAction* t, SocketType type,
                                    int) {
    MachineQueue* q = queue(name, port, type);
    if (q == nullptr) {
        if (t != nullptr) {
            // The hand-over is taken even when refused (as MachineQueue::enQueue does).
            Ref<OutboundTransAction> refused(t, kLabel);
            dprintfx(D_ALWAYS, "%s: The queues of machine %s are shut down: transaction %d dropped.\n",
                     dprintf_command(), machine_ != nullptr ? machine_->name().data() : "", refused->code());
        }
        return 0;
    }
    return q->enQueue(t, machine_);
}

int MachineQueues::queueStreamMaster(OutboundTransAction* t) {
    return queueTransaction(kMaster, daemonPortOf(machineName(), kMaster, SOCKET_STREAM), t, SOCKET_STREAM,
                            0);
}

int MachineQueues::queueDgramMaster(OutboundTransAction* t) {
    return queueTransaction(kMaster, daemonPortOf(machineName(), kMaster, SOCKET_DATAGRAM), t,
                            SOCKET_DATAGRAM, 0);
}

int MachineQueues::queueStartd(OutboundTransAction* t) {
    return queueTransaction(kStartd, daemonPortOf(machineName(), kStartd, SOCKET_STREAM), t, SOCKET_STREAM,
                            0);
}

int MachineQueues::queueSchedd(OutboundTransAction* t) {
    return queueTransaction(kSchedd, daemonPortOf(machineName(), kSchedd, SOCKET_STREAM), t, SOCKET_STREAM,
                            0);
}

// Resolves the port as the single-argument overload does, so lane 0 here reaches the same queue as
// that overload.
int MachineQueues::queueSchedd(OutboundTransAction* t, int lane) {
    MachineQueue* q =
        queue(kSchedd, daemonPortOf(machineName(), kSchedd, SOCKET_STREAM), SOCKET_STREAM, lane);
    if (q == nullptr) {
        // Refused after shutdown: the hand-over is taken and the transaction released.
        Ref<OutboundTransAction> refused(t, kLabel);
        return 0;
    }
    return q->enQueue(t, machine_);
}

int MachineQueues::queueMulticlusterSchedd(OutboundTransAction* t) {
    // A job manager of another cluster listens at its cluster's TLS port when the links are secure, else at
    // its cluster's plain port; the process-wide port serves a host of no configured cluster.
    int port = daemonPort(kMulticlusterSchedd, SOCKET_STREAM);
    Ref<KzMCluster> cluster = remoteClusterOfSchedd(machineName());
    if (cluster) {
        int configured =
            SslSecurity::process() != nullptr ? cluster->sslPort() : cluster->inboundScheddPort();
        // A port of 0 or less counts as not configured and keeps the process-wide one: with 7000
        // process-wide and 0 from the cluster, 7000 is used.
        if (configured > 0) {
            port = configured;
        }
    }
    return queueTransaction(kMulticlusterSchedd, port, t, SOCKET_STREAM, 0);
}

// Made on first use under m_, like the port queues, but held in local_ because it has no name or
// port to be keyed by.
MachineLocalQueue* MachineQueues::localQueue() {
    std::lock_guard<std::mutex> lock(m_);
    if (shut_) {
        return nullptr;
    }
    if (local_ == nullptr) {
        local_ = Ref<MachineLocalQueue>::adopt(new MachineLocalQueue(), kLabel);
        local_->setDestination(machine_, false);
    }
    return local_.get();
}

int MachineQueues::queueLocal(OutboundTransAction* t) {
    MachineLocalQueue* q = localQueue();
    if (q == nullptr) {
        // Refused: the hand-over is taken and the transaction released.
        Ref<OutboundTransAction> refused(t, kLabel);
        return 0;
    }
    return q->enQueue(t, machine_);
}

int MachineQueues::cancelTransactions() {
    // Takes an extra reference on each queue while m_ is held, then cancels without the lock. The
    // queues stay alive even if shutdown empties the map meanwhile, and other callers aren't
    // blocked during the cancelling.
    std::vector<Ref<MachineQueue>> all;
    {
        std::lock_guard<std::mutex> lock(m_);
        for (auto& [key, q] : queues_) {
            all.emplace_back(q.get(), kLabel);
        }
        if (local_ != nullptr) {
            all.emplace_back(local_.get(), kLabel);
        }
    }
    int count = 0;
    for (Ref<MachineQueue>& q : all) {
        count += q->cancelTransactions();
    }
    return count;
}

void MachineQueues::shutdown() {
    // The holder's references move here and are released once each queue is idle.
    std::vector<Ref<MachineQueue>> all;
    {
        std::lock_guard<std::mutex> lock(m_);
        // Makes repeated calls harmless: after an explicit shutdown, the destructor's call returns
        // here.
        if (shut_) {
            return;
        }
        shut_ = true;
        for (auto& [key, q] : queues_) {
            all.push_back(std::move(q));
        }
        if (local_ != nullptr) {
            // The reference moves from local_ to the list without being dropped, so the local
            // queue goes through the same steps as the others. local_ is null afterwards.
            all.emplace_back(Ref<MachineQueue>::adopt(local_.release(), kLabel));
        }
        queues_.clear();
    }
    // All queues are told to stop before any is waited for, so they wind down side by side instead
    // of one after another. This runs without m_, so a queue thread that calls back into this
    // object can't deadlock against the wait.
    for (Ref<MachineQueue>& q : all) {
        q->shutdown();
    }
    for (Ref<MachineQueue>& q : all) {
        // A thread ends after its transaction in flight, whose I/O is bounded by the connection time-outs.
        q->waitIdle(-1);
        // Someone else may still hold a reference to the queue, so its pointer to the machine is
        // cleared before ours is dropped. This must follow waitIdle, since a running transaction
        // may still use the machine.
        q->setDestination(nullptr, false);
        q.reset();
    }
}

// Each lane counts as its own queue: Schedd on lanes 0, 1 and 2 plus the local queue gives 4.
// After shutdown the result is 0.
int MachineQueues::queueCount() const {
    std::lock_guard<std::mutex> lock(m_);
    return static_cast<int>(queues_.size()) + (local_ != nullptr ? 1 : 0);
}
