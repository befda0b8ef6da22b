// HeartbeatReceiver: the reception of the heartbeat datagrams of the execution nodes.
//
// The listen thread (adapterHeartbeatListen) receives datagrams on the heartbeat port: a datagram whose
// first six bytes are "KZ_HB\n" is queued with its sender's address, the region manager's address it
// arrived at and the time; anything else is logged ("Unknown string") and dropped. At most 64 bytes of a
// datagram are read. A socket that cannot be opened is tried again after a pause that doubles from 100 ms
// up to 10 s; one that fails while receiving is closed and opened again.
//
// The update thread (adapterStatusUpdate) takes the queue in batches, 100 ms after the first heartbeat of a
// batch, and applies each heartbeat to the record of its sender's address: a heartbeat counts only from an
// interface the heartbeat map paired, arriving at a region manager address it was paired with; any other
// is logged ("unknown interface") and changes nothing. A heartbeat refreshes the record's time and clears
// its missed count; the first after any other state makes the interface HB_UP (its subnet count moves), the
// node's matching interfaces and the node HB_UP, and queues one status change.
//
// Locks: the queue's own lock alone; then the index lock (shared), the record's lock and the subnet lock,
// all released before the node's machine lock; the status change queue's lock last and alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <vector>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/thread/Event.h"
#include "kzrapi/thread/Semaphore.h"

class AdapterStatusPath;
class SubnetTable;
class StatusChangeQueue;

class HeartbeatReceiver {
public:
    // The heartbeat prefix and the most that is read of a datagram.
    static constexpr const char kHeartbeatString[] = "KZ_HB\n";
    static constexpr int kDatagramBytes = 64;

    HeartbeatReceiver(AdapterStatusPath& path, SubnetTable& subnets, StatusChangeQueue& changes);
    ~HeartbeatReceiver();
    HeartbeatReceiver(const HeartbeatReceiver&) = delete;
    HeartbeatReceiver& operator=(const HeartbeatReceiver&) = delete;

    // The listen thread's body: receives on port until stop(). port 0 lets the system choose (boundPort).
    void adapterHeartbeatListen(int port);
    // The update thread's body: applies the queued heartbeats until stop().
    void adapterStatusUpdate();
    // Ends both loops (the process is shutting down).
    void stop();
    // The port the listen thread has bound, 0 while it has none.
    int boundPort() const { return bound_port_.load(); }

    // One datagram as the listen thread takes it: true when it was queued.
    bool received(const unsigned char* bytes, int length, const string& from, const string& to);
    // One batch of the update thread: the status changes it queued.
    int applyBatch();
    // Applies one heartbeat received at when_us (microseconds); machine_name gets the machine of the
    // interface when it was found. True when the interface (and its machine) turned HB_UP.
    bool setAdapterHeartbeatReceived(const string& address, const string& to, long long when_us,
                                     string& machine_name);

    int queued();

private:
    struct Heartbeat {
        string address;
        string to;
        long long when;
    };

    // Waits up to ms milliseconds or until stop(); true when stopped.
    bool pause(int ms);
    void listenOn(int fd, int port);

    AdapterStatusPath& path_;
    SubnetTable& subnets_;
    StatusChangeQueue& changes_;

    Semaphore queue_lock_;
    Event heartbeat_event_;
    std::vector<Heartbeat> queue_;

    std::atomic<bool> stopping_{false};
    std::atomic<int> bound_port_{0};
    int wake_fd_ = -1;
    std::mutex pause_lock_;
    std::condition_variable pause_wake_;
};
