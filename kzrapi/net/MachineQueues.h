// MachineQueues: the outbound queues that one machine holds, made on first use.
//
// A machine reaches the daemons on it through port queues keyed by a name, a port and a socket type: the
// well-known daemons (execution daemon "Startd", job manager "Schedd", the job manager's multicluster
// port "MulticlusterSchedd", master "Master", another cluster's negotiator "Negotiator"), at the ports the
// frame sets process-wide with setDaemonPort, and named listeners such as "API" at a port the caller gives
// (queueTransaction). It also holds the machine's in-process queue (localQueue), whose transactions run
// inside this process.
//
// Each queue goes to the holder's machine (its name is the host connected to) and takes the destination
// daemon kind of its name. The queues hold no reference on the machine (the machine holds them); the
// holder's destructor shuts every queue down (what is still queued is cancelled) and waits until their
// threads have ended, so that no thread uses the machine after it has gone.
//
// Handing a transaction to a queue follows MachineQueue::enQueue: the queue takes it over, and a refusal
// (0) releases it.
#pragma once

#include <map>
#include <mutex>
#include <tuple>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/kzstring.h"
#include "kzrapi/net/TransAction.h"

class Machine;
class MachineQueue;
class MachineLocalQueue;

class MachineQueues {
public:
    static constexpr const char* kStartd = "Startd";
    static constexpr const char* kSchedd = "Schedd";
    static constexpr const char* kMulticlusterSchedd = "MulticlusterSchedd";
    static constexpr const char* kMaster = "Master";
    // The negotiator of another cluster's central manager (KzMCluster::queueCM).
    static constexpr const char* kNegotiator = "Negotiator";
    static constexpr const char* kApi = "API";

    // The process-wide port of a well-known daemon for a socket type (0 until set).
    static void setDaemonPort(const char* name, SocketType type, int port);
    static int daemonPort(const char* name, SocketType type);
    // The port of a well-known daemon on the named machine: the machine stanza's own setting of the daemon's
    // port keyword (STARTD_STREAM_PORT, SCHEDD_STREAM_PORT, MASTER_STREAM_PORT ...) when the configuration
    // in force sets one for that machine, else the process-wide port (daemonPort) when it is set, else the
    // cluster's value of the keyword; 0 for a daemon without a port keyword and no process-wide port.
    static int daemonPortOf(const string& machine, const char* name, SocketType type);
    // The daemon kind that a queue of this name reaches (KIND_NONE for names of no known daemon).
    static int daemonKind(const char* name);

    // The queues of machine (not owned: the machine holds this object).
    explicit MachineQueues(Machine* machine);
    ~MachineQueues();
    MachineQueues(const MachineQueues&) = delete;
    MachineQueues& operator=(const MachineQueues&) = delete;

    // The queue of that name, port and socket type, made on first use; the holder keeps it (no reference
    // for the caller). Null after shutdown. A lane above 0 is another queue to the same daemon, with a
    // connection and a thread of its own: transactions keep their order within a lane only.
    MachineQueue* queue(const char* name, int port, SocketType type, int lane = 0);
    // Hands t to that queue. flags is reserved (callers pass 0). 1 queued, 0 refused.
    int queueTransaction(const char* name, int port, OutboundTransAction* t, SocketType type, int flags);
    // The well-known daemons at their ports on this machine (daemonPortOf).
    int queueStreamMaster(OutboundTransAction* t);
    int queueDgramMaster(OutboundTransAction* t);
    int queueStartd(OutboundTransAction* t);
    int queueSchedd(OutboundTransAction* t);
    // The job manager over one of several lanes (see queue): a sender whose transactions need their order
    // only per subject (a step's statuses) spreads its subjects over lanes, so that the job manager takes
    // them side by side.
    int queueSchedd(OutboundTransAction* t, int lane);
    int queueMulticlusterSchedd(OutboundTransAction* t);
    // The in-process queue.
    MachineLocalQueue* localQueue();
    int queueLocal(OutboundTransAction* t);

    // Cancels the transactions of every queue; answers how many.
    int cancelTransactions();
    // Cancels everything and refuses new work; waits for the queue threads to end.
    void shutdown();
    int queueCount() const;

private:
    string machineName() const;
    // Name, port, socket type, lane.
    using Key = std::tuple<std::string, int, int, int>;

    Machine* machine_;
    mutable std::mutex m_;
    // The creator's reference of each queue.
    std::map<Key, Ref<MachineQueue>> queues_;
    Ref<MachineLocalQueue> local_;
    bool shut_ = false;
};
