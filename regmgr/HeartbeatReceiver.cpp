/*
 * Receives heartbeat datagrams and turns them into status changes, in two loops meant for separate
 * threads. adapterHeartbeatListen keeps a socket open, and listenOn passes each datagram to
 * received, which checks it and queues it with its arrival time. adapterStatusUpdate waits for the
 * event, lets a short batch gather and has applyBatch mark the interfaces and machines up, posting
 * the changes to the status change queue. queue_ and the posting and resetting of its event are
 * guarded by queue_lock_; stop sets stopping_ and wakes both loops.
 */
#include "regmgr/HeartbeatReceiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzAggregateAdapter.h"
#include "kzrapi/net/ListenInfo.h"
#include "kzrapi/net/NetProcess.h"
#include "kzrapi/thread/Thread.h"
#include "regmgr/AdapterStatusPath.h"
#include "regmgr/LockOrder.h"
#include "regmgr/RegMgrMachine.h"
#include "regmgr/StatusChangeQueue.h"
#include "regmgr/SubnetTable.h"

namespace {

constexpr int kFirstRetryMs = 100;
constexpr int kMaxRetryMs = 10000;
// Heartbeats that arrive within this time after the first one wakes the updating loop are handled
// in the same batch.
constexpr int kBatchPauseMs = 100;

// The received bytes as one line of text: printable bytes as they are, others escaped, so that a datagram
// cannot add lines to the log.
string printable(const unsigned char* bytes, int length) {
    string out;
    for (int i = 0; i < length; ++i) {
        unsigned char c = bytes[i];
        if (c == '\n') {
            out += "\\n";
        } else if (c >= 0x20 && c < 0x7f && c != '\\') {
            // A backslash fails this test and comes out as \x5c, so an escape in the log cannot be
            // confused with the same characters sent literally: the bytes "a", newline, 0x01
            // become a\n\x01.
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

string dotted(const struct in_addr& a) {
    // Starts empty, so a failed conversion gives an empty text.
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return string(text);
}

}  // namespace

HeartbeatReceiver::HeartbeatReceiver(AdapterStatusPath& path, SubnetTable& subnets,
                                     StatusChangeQueue& changes)
    : path_(path),
      subnets_(subnets),
      changes_(changes),
      queue_lock_(LockClass::named(regmgr_lock::kHeartbeatStatusQueue)) {
    // If this fails, the descriptor is negative and listenOn polls the socket alone; a stop is
    // then noticed when the one-second poll timeout runs out.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

HeartbeatReceiver::~HeartbeatReceiver() {
    if (wake_fd_ >= 0) {
        ::close(wake_fd_);
    }
}

// The flag is set before the wake-ups, since each woken loop tests it. Three waits have to be
// ended: the poll through the eventfd, pause through its condition variable, and the updating loop
// through the heartbeat event. The eventfd is not read afterwards, so it stays readable.
void HeartbeatReceiver::stop() {
    stopping_.store(true);
    if (wake_fd_ >= 0) {
        // An eventfd takes writes of exactly eight bytes.
        uint64_t one = 1;
        ssize_t n = ::write(wake_fd_, &one, sizeof one);
        (void)n;
    }
    { std::lock_guard<std::mutex> lock(pause_lock_); }
    // Taking and releasing pause_lock_ just before this matters: a thread in pause that has
    // already seen the flag unset is then certainly waiting. Without it the notification could
    // fall between its test and its wait, and it would sleep out the full time.
    pause_wake_.notify_all();
    heartbeat_event_.post(0);
}

// True when stopping, false when the time has run out. The predicate is tested before waiting, so
// a call made after stop returns at once.
bool HeartbeatReceiver::pause(int ms) {
    Thread::ControlGap gap;
    std::unique_lock<std::mutex> lock(pause_lock_);
    return pause_wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
}

void HeartbeatReceiver::adapterHeartbeatListen(int port) {
    static const char* fn = "static void RegMgrDaemon::adapterHeartbeatListen()";
    dprintfx(D_STEP, "HB: Heartbeat listen thread is listening on %d\n", port);
    int delay = kFirstRetryMs;
    for (;;) {
        NetProcess* process = NetProcess::theNetProcess;
        // Tested before each opening, so both a failed opening and a socket error in listenOn lead
        // back here before another try. A missing NetProcess does not end the loop; it counts as a
        // failed opening.
        if (stopping_.load() || (process != nullptr && process->shuttingDown())) {
            dprintfx(D_ALWAYS, "HB: %s:: Returning because Regional manager is shutting down\n", fn);
            return;
        }
        InetListenInfo listener(port, nullptr);
        listener.name = "HeartbeatListener";
        int fd = process != nullptr ? process->openDgramSocket(&listener) : -ENOSYS;
        if (fd < 0) {
            dprintfx(D_ALWAYS,
                     "HB: %s:: Cannot open the heartbeat socket on port %d; trying again in %d ms.\n", fn,
                     port, delay);
            // True means stopping; going round again lets the test at the top log and return.
            if (pause(delay)) {
                continue;
            }
            // Successive waits are 100, 200, 400, 800, 1600, 3200 and 6400 ms; the next doubling,
            // 12800, is cut to 10000 and stays there. A successful opening starts again at 100.
            delay = delay * 2 > kMaxRetryMs ? kMaxRetryMs : delay * 2;
            continue;
        }
        delay = kFirstRetryMs;
        bound_port_.store(listener.port);
        // Asks the kernel to attach the local address to each datagram. Without it listenOn would
        // find no such data, and the address that the pairing is checked against would be empty.
        int one = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
        listenOn(fd, listener.port);
        bound_port_.store(0);
        listener.close();
    }
}

void HeartbeatReceiver::listenOn(int fd, int port) {
    static const char* fn = "static void RegMgrDaemon::adapterHeartbeatListen()";
    while (!stopping_.load()) {
        struct pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        int ready;
        {
            Thread::ControlGap gap;
            ready = ::poll(fds, wake_fd_ >= 0 ? 2 : 1, 1000);
        }
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // A timeout or a wake-up through the eventfd goes back to the test of stopping_. POLLERR
        // is let through so that recvmsg reports the pending error and clears it.
        if (ready <= 0 || (fds[0].revents & (POLLIN | POLLERR)) == 0) {
            continue;
        }
        unsigned char buffer[kDatagramBytes];
        std::memset(buffer, 0, sizeof buffer);
        struct sockaddr_in from {};
        char control[CMSG_SPACE(sizeof(struct in_pktinfo))];
        struct iovec iov = {buffer, sizeof buffer};
        struct msghdr msg {};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // Does not block even though poll reported data: the kernel may discard a datagram after
        // that, for instance on a bad checksum, and a blocking call would then not notice a stop.
        ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            dprintfx(D_ALWAYS, "HB: %s:: recvfrom() on %d returned error. errno=%d\n", fn, port, errno);
            // Leaves the socket to the caller, which closes it and opens a new one.
            return;
        }
        string to;
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                struct in_pktinfo info;
                // Copied out because the control buffer is a plain character array with no
                // alignment promised for the structure.
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                to = dotted(info.ipi_addr);
            }
        }
        received(buffer, static_cast<int>(n), dotted(from.sin_addr), to);
    }
}

bool HeartbeatReceiver::received(const unsigned char* bytes, int length, const string& from,
                                 const string& to) {
    static const char* fn = "static void RegMgrDaemon::adapterHeartbeatListen()";
    // Leaves out the terminating zero, which the sender need not send. This relies on
    // kHeartbeatString being an array; with a pointer, sizeof would give the pointer's size.
    const int prefix = static_cast<int>(sizeof kHeartbeatString) - 1;
    if (length > kDatagramBytes) {
        length = kDatagramBytes;
    }
    // The length is tested first so that memcmp stays within the received bytes. Only the
    // beginning has to match; further bytes are ignored.
    if (length < prefix || std::memcmp(bytes, kHeartbeatString, prefix) != 0) {
        string text = printable(bytes, length);
        dprintfx(D_ALWAYS, "HB: %s:: Unknown string \"%s\" from %s\n", fn, text.data(), from.data());
        return false;
    }
    // Taken before the lock, so waiting for the queue does not make the heartbeat look later than
    // it was.
    long long now = kz_now_us();
    NamedWriteLock held(queue_lock_, fn, regmgr_lock::kHeartbeatStatusQueue);
    queue_.push_back({from, to, now});
    heartbeat_event_.post_ready();
    return true;
}

void HeartbeatReceiver::adapterStatusUpdate() {
    while (!stopping_.load()) {
        heartbeat_event_.wait();
        // The flag is tested again because stop also posts the event. Heartbeats still queued at
        // that moment are not applied.
        if (stopping_.load() || pause(kBatchPauseMs)) {
            return;
        }
        applyBatch();
    }
}

int HeartbeatReceiver::applyBatch() {
    static const char* fn = "static void RegMgrDaemon::adapterStatusUpdate()";
    std::vector<Heartbeat> batch;
    {
        NamedWriteLock held(queue_lock_, fn, regmgr_lock::kHeartbeatStatusQueue);
        // Swapping empties the queue in one step, so the receiving thread waits only for the swap
        // and not while the batch is applied.
        batch.swap(queue_);
        heartbeat_event_.post_ready();
        // Has to happen under the queue lock: a heartbeat queued after the release posts the event
        // anew. A reset after the release could wipe out that post and leave the heartbeat lying
        // until another one arrived.
        heartbeat_event_.reset();
    }
    const int size = static_cast<int>(batch.size());
    const bool traced = dprintf_flag_is_set(D_SCHEDULER);
    if (traced) {
        dprintfx(D_STEP, "HB: %s:: Heartbeat queue size is %d\n", fn, size);
    }
    int changed = 0;
    for (const Heartbeat& h : batch) {
        if (traced) {
            dprintfx(D_STEP, "HB: %s:: Updating %s, hb time %ld, queue size %d\n", fn, h.address.data(),
                     static_cast<long>(h.when / 1000000), size);
        }
        string machine;
        // True only for a change of status. Three heartbeats of one interface in HB_UNKNOWN
        // normally add one entry: the first moves it to HB_UP and the other two find it there.
        if (setAdapterHeartbeatReceived(h.address, h.to, h.when, machine)) {
            dprintfx(D_STEP, "HB: %s:: Queuing machine %s, ip addr %s, hb time %ld to status change queue\n",
                     fn, machine.data(), h.address.data(), static_cast<long>(h.when / 1000000));
            changes_.append(machine, h.address, fn);
            ++changed;
        }
    }
    if (changed > 0) {
        dprintfx(D_STEP, "HB: %s: Posting status change event\n", fn);
        // Posted once after the whole batch, so the reader finds all its entries together.
        changes_.post();
    }
    return changed;
}

// Works in two stages: the monitored record is updated under the index and record locks, then, if
// the status changed, the machine and its own interface list under the machine lock.
bool HeartbeatReceiver::setAdapterHeartbeatReceived(const string& address, const string& to,
                                                    long long when_us, string& machine_name) {
    const int when = static_cast<int>(when_us / 1000000);
    static const char* fn = "static char* RegMgrAdapter::setAdapterHeartbeatReceived(char*, time_t, String&)";
    bool paired = false;
    bool changed = false;
    bool found = path_.withRecord(address, fn, [&](RegMgrAdapter& r) {
        NamedWriteLock held(r.adapterLock(), fn, regmgr_lock::kAdapter);
        if (!r.pairedWith(to)) {
            // Leaves only the callback. paired stays false, so a heartbeat that arrived at an
            // address it was not paired with is reported like one from an unknown interface and
            // changes nothing.
            return;
        }
        paired = true;
        // Done for each accepted heartbeat, also when the interface is up already; this is what
        // keeps a steady interface from collecting missed counts.
        r.missedHeartbeats = 0;
        r.lastHeartbeatUs = when_us;
        if (r.machine() != nullptr) {
            machine_name = r.machine()->name();
        }
        int old = r.adapterHeartbeatStatusValue();
        if (old != HB_UP) {
            // Uses the old status to find the counter to leave, and both steps happen under the
            // record's lock, so the counters and the status cannot be seen to move apart by others
            // holding that lock.
            subnets_.interfaceStatusChangeOnSubnet(r.subnetText(), old, HB_UP);
            r.setAdapterHeartbeatStatusValue(HB_UP);
            changed = true;
        }
        if (dprintf_flag_is_set(D_SCHEDULER)) {
            dprintfx(D_STEP, "HB: Updated %s: hb time is %d, missed count is %d\n", address.data(), when,
                     r.missedHeartbeats);
        }
    });
    if (!found || !paired) {
        dprintfx(D_ALWAYS, "HB: %s: unknown interface %s at %d\n", fn, address.data(), when);
        return false;
    }
    if (machine_name.empty()) {
        dprintfx(D_ALWAYS, "HB: %s: Machine not found for the interface %s\n", fn, address.data());
        return false;
    }
    if (!changed) {
        return false;
    }
    // Reached with the index and record locks released, so neither is held while waiting for the
    // machine. If the machine is gone, the change is still reported as true, because the record
    // and its subnet count have moved.
    Ref<RegMgrMachine> machine = RegMgrMachine::find(machine_name, fn);
    if (!machine) {
        dprintfx(D_ALWAYS, "HB: Machine was not found for hostname %s\n", machine_name.data());
        return true;
    }
    MachineLock held(*machine, fn);
    // Goes through the whole list, without stopping at the first match, to carry the status over
    // to the machine's own adapter objects.
    for_each_interface(machine->adapters(), [&](KzAdapter* a, bool) {
        if (a->interfaceAddress() == address) {
            a->setAdapterHeartbeatStatusValue(HB_UP);
        }
        return true;
    });
    // One interface coming up is enough to mark the whole machine up.
    machine->setMachineHeartbeatStatusValue(HB_UP);
    return true;
}

// Counts the waiting heartbeats; those already swapped out by applyBatch are not included.
int HeartbeatReceiver::queued() {
    NamedReadLock held(queue_lock_, "int HeartbeatReceiver::queued()", regmgr_lock::kHeartbeatStatusQueue);
    return static_cast<int>(queue_.size());
}
