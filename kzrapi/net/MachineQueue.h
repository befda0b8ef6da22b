// MachineQueue: the queue of outbound transactions to one destination daemon, and its kinds.
//
// Destinations. A port queue (destination kind 2) goes to a host and port: the host is the name of the
// queue's destination Machine (given to enQueue or setDestination), the port the one it was built with or
// that setQueueParameters gave it (a port of 0 is looked up by the service name). A path queue (kind 1)
// goes to a Unix-domain socket path. A local queue (kind 3, MachineLocalQueue) runs its transactions inside
// this process. Stream queues connect (Connection::openStream / openUnixStream, handshake included);
// datagram queues send one datagram per transaction.
//
// Ownership. enQueue(t, machine) always takes the hand-over of t: it takes a reference on t. When it queues
// t it calls t->enqueued(this) and answers 1; from then on the queue owns t until it has run it or given
// it up, and then calls t->dequeued() and releases its reference. When it refuses t (the queue is shut
// down, or it has no destination at all) it answers 0 and releases the reference at once: a caller that
// wants to use t after a refusal holds a reference of its own across the call.
//
// The queue thread. A thread (or a worker of the queue's WorkerPool, setWorkerPool) runs while the queue
// holds work and is not blocked; it starts when work arrives and ends when the list is empty (or the queue
// is blocked or shut down). At most one thread serves a queue at any time, and only that thread touches
// the connection: it ends the connection before it stops serving, and work that arrives while it does so
// is taken up by it, not by a second thread. For each transaction, in
// order, it makes sure it has a connection, sets the transaction's source kind (when unset) to this
// process's kind (Connection::localKind) and its destination kind (when unset) to the queue's, sets the
// status word to 1, writes the route word (routeFlag()) and calls executeCommand(stream) under the
// control lock as set_thread_control() says; the thread's peer_machine() is the destination machine
// meanwhile. The attempt succeeded when the status word is still set and the connection did not fail. When
// the queue is empty the thread ends its connection with its EOTCmd (route word with code 0, empty body)
// and closes it.
//
// Failures and retries. After a failed attempt the connection is closed and the queue asks
// t->reInit(attempts), attempts being the number of failed attempts of t so far (1 after the first): 0
// drops t (dequeued, released); non-zero keeps it at the head for another attempt, unless reInit queued t
// on another queue (t->queue() names another queue; or reInit answered 2 and t has left this queue), in
// which case this queue only releases its reference. A connection that cannot be made is a failed attempt of
// every transaction queued at that moment. Between failed attempts the thread waits a retry delay that starts
// at the first retry delay and doubles up to the maximum (setRetryDelays;
// MachineQueue::default_first_retry_ms and default_max_retry_ms for new queues); a success starts the delay
// again from the first.
//
// Blocking. blockQueue() lets the transaction in flight finish and then stops the thread; new work is
// queued but not sent until unBlockQueue(). cancelTransactions() takes every queued transaction off the
// queue: each is told cancel() and dequeued() and released; one that is in flight at that moment is
// treated so once its attempt has ended (if that attempt failed it is not retried). A transaction asks its
// own queue to drop it with purgeTransaction (OutboundTransAction::purge() does so).
//
// Reference counting. A queue starts with one reference (its creator's); get_ref and rel_ref log
// "%s: Machine Queue %s reference count incremented to %d\n" / "... decremented to %d\n" (debug category
// D_LOCKING) with the caller's label and the queue's description ("port 9605", "path /x/y", "local");
// the last rel_ref deletes the queue. A running queue thread holds a reference of its own.
//
// Locks. The queue's own lock is held only for short bookkeeping; enqueued, dequeued, cancel, reInit and
// the transaction's work run without it, so they may queue transactions (on this queue too).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/thread/Semaphore.h"

class ClientStream;
class DatagramSendStream;
class EOTCmd;
class Machine;
class WorkerPool;

class MachineQueue {
public:
    // Destination kinds.
    enum { QUEUE_PATH = 1, QUEUE_PORT = 2, QUEUE_LOCAL = 3 };

    // The retry delays of new queues, in milliseconds.
    static std::atomic<int> default_first_retry_ms;
    static std::atomic<int> default_max_retry_ms;

    // A port queue named name (for logs and lookups) to port, of the socket type.
    MachineQueue(const char* name, int port, SocketType type);
    // A path queue to the Unix-domain socket at path.
    MachineQueue(const char* path, SocketType type);
    virtual ~MachineQueue();
    MachineQueue(const MachineQueue&) = delete;
    MachineQueue& operator=(const MachineQueue&) = delete;

    // Hands t over for the machine (see above); machine, when given and the queue has no destination machine
    // yet, becomes the destination. 1 queued, 0 refused.
    virtual int enQueue(OutboundTransAction* t, Machine* machine);

    int get_ref(const char* label);
    int rel_ref(const char* label);
    int ref_count() const;

    // The service name (kept for logs; a port of 0 is looked up with it), port and socket type of the
    // connections made from now on.
    void setQueueParameters(const char* service, int port, SocketType type);
    // The destination machine; the host connected to is its name. The connection in use, if any, is ended
    // after the transaction in flight, and the next goes to the new destination. With counted true the
    // queue keeps a reference on the machine; a queue that the machine itself holds (MachineQueues) passes
    // false, and the machine outlives it.
    void setDestination(Machine* machine, bool counted = true);
    // The daemon kind of the destination: the destination kind of route words (KIND_NONE by default).
    void setDestinationDaemon(int kind);
    void setRetryDelays(int first_ms, int max_ms);
    // A path queue of a root daemon whose receiver takes the kernel's proof of a Unix peer in place of a
    // credential (Connection::openUnixStream's unix_peer_proof): its connections cost munged nothing.
    void setUnixPeerProof(bool on) { unix_peer_proof_.store(on); }
    // The queue's thread runs as a job of the pool (its workers are shared by many queues and outlive
    // each run) instead of a thread of its own started for each run; null: a thread of its own. Set
    // before the first enQueue.
    void setWorkerPool(WorkerPool* pool) { pool_.store(pool); }

    void blockQueue();
    // Lets the queue send again; machine, when given, becomes the destination.
    void unBlockQueue(Machine* machine = nullptr);
    // Cancels every queued transaction (see above); answers how many were taken off.
    int cancelTransactions();
    // Drops t without running it again: 1 when t was queued here (in flight: dropped after its attempt).
    int purgeTransaction(OutboundTransAction* t);
    // Refuses new work from now on and cancels what is queued (at the frame's shutdown).
    void shutdown();
    // Waits until no queue thread runs, at most timeout_ms milliseconds (negative: no limit). True when
    // idle. For shutdown and tests. Called on the queue's own thread it answers false at once.
    bool waitIdle(int timeout_ms);

    int destinationKind() const { return kind_; }
    const string& name() const { return name_; }
    const string& path() const { return path_; }
    string service() const;
    int port() const;
    SocketType socketType() const;
    // The host connected to: the destination machine's name (empty without one).
    string host() const;
    Machine* machine() const;
    int destinationDaemon() const;
    // "port 9605", "path /x/y" or "local".
    string description() const;

    int queuedCount() const;
    bool blocked() const;
    bool active() const;
    // Connections (or datagram sockets) opened so far.
    int connectionCount() const;
    EOTCmd* eotCommand() const { return eot_; }
    // Calls fn for each queued transaction, in order, under the queue's lock (fn must not call the queue).
    void scan(void (*fn)(OutboundTransAction*, void*), void* data) const;

protected:
    // For kinds without a socket destination (the local queue).
    MachineQueue(int kind, const char* name, SocketType type);

    // One attempt of t on the open connection (for the local queue: without one). True on success.
    virtual bool attempt(OutboundTransAction* t);
    // Opens the connection of a thread's run; false with *reason filled in when it cannot be made.
    virtual bool openLink(string* reason);
    // Closes the connection; with eot set, ends it with the end-of-transmission command first.
    virtual void closeLink(bool eot);
    virtual bool linkOpen() const;

    // Fills in the kinds of t left unset.
    void setKinds(OutboundTransAction* t) const;
    // Told, on the queue thread and without the queue's lock, after each connection that could not be
    // made (failed) and each one that was (made). The base tells the queues to another cluster's job
    // managers ("MulticlusterSchedd") to the multicluster link watch (note_remote_schedd_link), and does
    // nothing for the others.
    virtual void linkOpenFailed();
    virtual void linkOpened();

private:
    struct Entry {
        OutboundTransAction* t;
        int attempts = 0;
        bool busy = false;       // the queue thread is using it (not to be removed meanwhile)
        bool cancelled = false;  // cancelled (or purged) while busy
        bool purged = false;     // purged (not cancelled): no cancel() call
    };
    struct Destination {
        string host;
        string path;
        int port = 0;
        SocketType type = SOCKET_STREAM;
        Machine* machine = nullptr;
        bool counted = false;  // a reference was taken on machine for the snapshot
    };

    void initQueue();
    // The base's link hooks: a queue to another cluster's job manager tells the multicluster link watch.
    void noteLink(bool made);
    static void threadMain(void* self);
    void run();
    // Starts the queue thread when the queue has work, is not blocked and has no thread. Caller holds m_.
    bool wantThread();
    void startThread();
    // After a failed attempt of the entry (or of every entry, for a failed connection).
    void failed(std::list<Entry>::iterator entry);
    void retryWait(int* delay_ms);
    // Removes the entry (caller holds m_) and hands back its transaction.
    OutboundTransAction* take(std::list<Entry>::iterator entry);
    void drop(OutboundTransAction* t, bool cancel, const char* label);
    Destination snapshot();
    int lookupPort() const;

    const int kind_;
    string name_;
    string path_;
    string service_;
    int port_ = 0;
    SocketType type_;
    Machine* machine_ = nullptr;
    bool machine_counted_ = true;
    int destination_daemon_ = KIND_NONE;
    int first_retry_ms_;
    int max_retry_ms_;
    std::atomic<bool> unix_peer_proof_{false};
    std::atomic<WorkerPool*> pool_{nullptr};

    mutable std::mutex m_;
    std::condition_variable wake_;  // retry waits: blocked, shut down, cancelled, re-pointed
    std::condition_variable idle_;  // the thread has ended
    std::list<Entry> entries_;
    bool blocked_ = false;
    bool stopping_ = false;
    bool running_ = false;  // a thread is serving the queue (or about to)
    int threads_ = 0;       // threads not yet ended
    int generation_ = 0;    // destination changes
    int wakeups_ = 0;
    int connections_ = 0;
    std::thread::id runner_;  // the running queue thread

    mutable Semaphore ref_lock_;
    int ref_count_ = 0;
    EOTCmd* eot_;

    // The connection of the running thread (only that thread touches them).
    ClientStream* stream_ = nullptr;
    DatagramSendStream* datagram_ = nullptr;
    Destination link_;
    int link_generation_ = 0;
};

// A stream queue: to a port, or to a Unix-domain path.
class MachineStreamQueue : public MachineQueue {
public:
    MachineStreamQueue(const char* name, int port) : MachineQueue(name, port, SOCKET_STREAM) {}
    explicit MachineStreamQueue(const char* path) : MachineQueue(path, SOCKET_STREAM) {}
};

// A datagram queue: to a port, or to a Unix-domain datagram path.
class MachineDgramQueue : public MachineQueue {
public:
    MachineDgramQueue(const char* name, int port) : MachineQueue(name, port, SOCKET_DATAGRAM) {}
    explicit MachineDgramQueue(const char* path) : MachineQueue(path, SOCKET_DATAGRAM) {}
};

// The central manager's stream queue: a port queue whose destination follows the current central manager.
// reset(machine) re-points it (the transaction in flight finishes on the old connection); enQueue with a
// machine other than the current destination re-points it as well.
//
// Silence. A queue given a silence handler and a threshold (setSilenceHandler) measures how long its
// manager has not taken a connection: from the first connection that failed after the last one that was
// made (or after a re-pointing). When a failed connection finds it silent for more than threshold seconds
// it calls handler(manager's host, seconds) once, and measures again from then on, so a manager that stays
// silent is reported once per threshold. The clock is kz_clock(). A threshold of 0 or less reports nothing.
class CMStreamQueue : public MachineStreamQueue {
public:
    using SilenceHandler = std::function<void(const string& host, int seconds)>;

    CMStreamQueue(const char* service, int port);

    int enQueue(OutboundTransAction* t, Machine* machine) override;
    void reset(Machine* machine);
    void setSilenceHandler(SilenceHandler handler, int threshold_seconds);
    void setSilenceThreshold(int threshold_seconds);
    int silenceThreshold() const;

protected:
    void linkOpenFailed() override;
    void linkOpened() override;

private:
    mutable std::mutex silence_lock_;
    SilenceHandler silence_handler_;
    int silence_threshold_ = 0;
    // When the current silence began (microseconds of kz_clock), 0 while the manager answers.
    long long silent_since_us_ = 0;
};

// The in-process queue: runs each transaction's work on the queue's thread, one after the other, without a
// connection. Each attempt gets a fresh encoding MemoryStream as its stream (what it writes is dropped;
// reading from it fails at once), with the command word set as on the wire. Failed attempts are retried as
// on the other queues; there is no end-of-transmission command.
class MachineLocalQueue : public MachineQueue {
public:
    explicit MachineLocalQueue(const char* name = "local");

protected:
    bool attempt(OutboundTransAction* t) override;
    bool openLink(string*) override { return true; }
    void closeLink(bool) override {}
    bool linkOpen() const override { return true; }
};
