#include "kzrapi/net/MachineQueues.h"

#include <vector>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/net/MachineQueue.h"

namespace {

const char* const kLabel = "MachineQueues";

std::mutex ports_lock;
std::map<std::pair<std::string, int>, int>& daemon_ports() {
    static std::map<std::pair<std::string, int>, int> ports;
    return ports;
}

}  // namespace

void MachineQueues::setDaemonPort(const char* name, SocketType type, int port) {
    std::lock_guard<std::mutex> lock(ports_lock);
    daemon_ports()[{name != nullptr ? name : "", static_cast<int>(type)}] = port;
}

int MachineQueues::daemonPort(const char* name, SocketType type) {
    std::lock_guard<std::mutex> lock(ports_lock);
    auto it = daemon_ports().find({name != nullptr ? name : "", static_cast<int>(type)});
    return it != daemon_ports().end() ? it->second : 0;
}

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
    return KIND_NONE;
}

MachineQueues::MachineQueues(Machine* machine) : machine_(machine) {}

MachineQueues::~MachineQueues() {
    shutdown();
}

MachineQueue* MachineQueues::queue(const char* name, int port, SocketType type) {
    std::lock_guard<std::mutex> lock(m_);
    if (shut_) {
        return nullptr;
    }
    Key key{name != nullptr ? name : "", port, static_cast<int>(type)};
    auto it = queues_.find(key);
    if (it != queues_.end()) {
        return it->second;
    }
    auto* q = new MachineQueue(name, port, type);
    q->setDestination(machine_, false);
    q->setDestinationDaemon(daemonKind(name));
    queues_[key] = q;
    return q;
}

int MachineQueues::queueTransaction(const char* name, int port, OutboundTransAction* t, SocketType type,
                                    int) {
    MachineQueue* q = queue(name, port, type);
    if (q == nullptr) {
        if (t != nullptr) {
            // The hand-over is taken even when refused (as MachineQueue::enQueue does).
            t->get_ref(kLabel);
            dprintfx(D_ALWAYS, "%s: The queues of machine %s are shut down: transaction %d dropped.\n",
                     dprintf_command(), machine_ != nullptr ? machine_->name().data() : "", t->code());
            t->rel_ref(kLabel);
        }
        return 0;
    }
    return q->enQueue(t, machine_);
}

int MachineQueues::queueStreamMaster(OutboundTransAction* t) {
    return queueTransaction(kMaster, daemonPort(kMaster, SOCKET_STREAM), t, SOCKET_STREAM, 0);
}

int MachineQueues::queueDgramMaster(OutboundTransAction* t) {
    return queueTransaction(kMaster, daemonPort(kMaster, SOCKET_DATAGRAM), t, SOCKET_DATAGRAM, 0);
}

int MachineQueues::queueStartd(OutboundTransAction* t) {
    return queueTransaction(kStartd, daemonPort(kStartd, SOCKET_STREAM), t, SOCKET_STREAM, 0);
}

int MachineQueues::queueSchedd(OutboundTransAction* t) {
    return queueTransaction(kSchedd, daemonPort(kSchedd, SOCKET_STREAM), t, SOCKET_STREAM, 0);
}

int MachineQueues::queueMulticlusterSchedd(OutboundTransAction* t) {
    return queueTransaction(kMulticlusterSchedd, daemonPort(kMulticlusterSchedd, SOCKET_STREAM), t,
                            SOCKET_STREAM, 0);
}

MachineLocalQueue* MachineQueues::localQueue() {
    std::lock_guard<std::mutex> lock(m_);
    if (shut_) {
        return nullptr;
    }
    if (local_ == nullptr) {
        local_ = new MachineLocalQueue();
        local_->setDestination(machine_, false);
    }
    return local_;
}

int MachineQueues::queueLocal(OutboundTransAction* t) {
    MachineLocalQueue* q = localQueue();
    if (q == nullptr) {
        if (t != nullptr) {
            t->get_ref(kLabel);
            t->rel_ref(kLabel);
        }
        return 0;
    }
    return q->enQueue(t, machine_);
}

int MachineQueues::cancelTransactions() {
    std::vector<MachineQueue*> all;
    {
        std::lock_guard<std::mutex> lock(m_);
        for (auto& [key, q] : queues_) {
            q->get_ref(kLabel);
            all.push_back(q);
        }
        if (local_ != nullptr) {
            local_->get_ref(kLabel);
            all.push_back(local_);
        }
    }
    int count = 0;
    for (MachineQueue* q : all) {
        count += q->cancelTransactions();
        q->rel_ref(kLabel);
    }
    return count;
}

void MachineQueues::shutdown() {
    std::vector<MachineQueue*> all;
    {
        std::lock_guard<std::mutex> lock(m_);
        if (shut_) {
            return;
        }
        shut_ = true;
        for (auto& [key, q] : queues_) {
            all.push_back(q);
        }
        if (local_ != nullptr) {
            all.push_back(local_);
        }
        queues_.clear();
        local_ = nullptr;
    }
    for (MachineQueue* q : all) {
        q->shutdown();
    }
    for (MachineQueue* q : all) {
        // A thread ends after its transaction in flight, whose I/O is bounded by the connection time-outs.
        q->waitIdle(-1);
        q->setDestination(nullptr, false);
        q->rel_ref("MachineQueues::shutdown()");
    }
}

int MachineQueues::queueCount() const {
    std::lock_guard<std::mutex> lock(m_);
    return static_cast<int>(queues_.size()) + (local_ != nullptr ? 1 : 0);
}
