// Transactions: the unit of work between programs. Every transaction has a code (one numbering shared by
// all programs), is reference counted with caller labels, and runs its work in do_command().
//
// An InboundTransAction is made by the command table's driver for a code read from a connection; it runs
// on the connection's thread with the connection's stream and peer machine. An OutboundTransAction is made
// by a daemon and given to the queue of its destination, which owns it from then on, runs its do_command()
// on a connection to the destination, and asks reInit(attempts) after a failed attempt (non-zero: queue it
// again, 0: drop it).
#pragma once

#include <atomic>

#include "kzrapi/stream/NetRecordStream.h"
#include "kzrapi/stream/RouteWord.h"
#include "kzrapi/lib/Vector.h"

class Element;
class Machine;
class MachineQueue;

class TransAction {
public:
    TransAction(int code, SocketType type);
    virtual ~TransAction();
    TransAction(const TransAction&) = delete;
    TransAction& operator=(const TransAction&) = delete;

    // Consulted for each element routed on the transaction's behalf: 0 leaves it out.
    virtual int enableRoute(Element*) { return 1; }
    virtual int remoteVersion() { return KZ_PROTOCOL_VERSION; }
    // Takes the global control lock for the transaction's work; classes that run without it override this.
    virtual void set_thread_control();
    // The specifications the transaction routes, null for all.
    virtual Vector<int>* specificationVector() { return nullptr; }
    virtual int get_ref(const char* label);
    virtual int rel_ref(const char* label);
    virtual int display_ref() const { return ref_count_.load(); }
    virtual unsigned int routeFlag() { return 0; }
    virtual void do_command() = 0;
    virtual void log_trans_start() {}
    virtual void log_trans_end() {}
    // Runs the work once: set_thread_control(), log_trans_start(), do_command(), log_trans_end(). Answers
    // non-zero when the work is done; a class that must run its work again answers 0 (the command
    // driver calls it until it answers non-zero).
    virtual int reExecute();

    int code() const { return code_; }
    SocketType socketType() const { return type_; }
    // The status word: set when the transaction succeeded.
    int status = 0;

protected:
    int code_;
    SocketType type_;

private:
    // Read by trace lines on any thread while others take and release references.
    std::atomic<int> ref_count_{0};
};

// The status word of an inbound transaction starts at 1 (success); work that fails clears it, and a
// transaction refused by its filter keeps it.
class InboundTransAction : public TransAction {
public:
    InboundTransAction(int code, NetRecordStream* stream, Machine* peer);

    // 0 lets the transaction run; any other value refuses it.
    virtual int commandFilter() { return 0; }
    virtual int validateFailure() {
        status = 1;
        return 1;
    }
    unsigned int routeFlag() override { return stream_ != nullptr ? stream_->command() : 0; }

    NetRecordStream* stream() const { return stream_; }
    Machine* machine() const { return peer_; }
    // The data pointer of the command-table entry that created the transaction (not owned).
    void* data() const { return data_; }
    void set_data(void* data) { data_ = data; }

protected:
    NetRecordStream* stream_;
    Machine* peer_;
    void* data_ = nullptr;
};

class OutboundTransAction : public TransAction {
public:
    OutboundTransAction(int code, SocketType type);

    // Runs the transaction on a connected stream: sets the stream's command word, then do_command().
    virtual void executeCommand(KzStream* stream);
    // The queue took the transaction (it holds a reference from now on) / gave it up.
    virtual void enqueued(MachineQueue* queue) { queue_ = queue; }
    virtual void dequeued() { queue_ = nullptr; }
    virtual void requeue() {}
    virtual void start() {}
    // Asks the transaction's queue to drop it without running it (again): a queued transaction is taken
    // off at once, one in flight is not retried (MachineQueue::purgeTransaction).
    virtual void purge();
    // Told when the queue cancels the transaction (MachineQueue::cancelTransactions, shutdown).
    virtual void cancel() {}
    // After a failed attempt: non-zero queues the transaction again, 0 drops it.
    virtual int reInit(int) { return 1; }

    // Source kind in bits 28-31, destination kind (its low four bits) in 24-27, the code in 0-23.
    unsigned int routeFlag() override { return kz_route_word(source_kind, destination_kind, code_); }

    int source_kind = KIND_NONE;
    int destination_kind = KIND_NONE;

    // The queue that holds the transaction (null when none). A queue that handed the transaction on in
    // reInit reads it while the next queue's thread may already run it.
    MachineQueue* queue() const { return queue_.load(); }

protected:
    KzStream* stream_ = nullptr;
    std::atomic<MachineQueue*> queue_{nullptr};
};
