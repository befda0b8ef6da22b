#include "kzrapi/net/MachineQueue.h"

#include <netdb.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/security/SslSecurity.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/net/ClusterLinks.h"
#include "kzrapi/model/KzMCluster.h"
#include "kzrapi/config/MultiCluster.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/net/EOTCmd.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/thread/Thread.h"
#include "kzrapi/thread/WorkerPool.h"

namespace {

const char* const kThreadLabel = "void MachineQueue::run()";

// Runs the transaction's work on the stream, under the control lock as the transaction asks, and gives the
// lock up again afterwards (the queue thread runs without it).
void run_work(OutboundTransAction* t, KzStream* stream) {
    t->set_thread_control();
    t->log_trans_start();
    t->executeCommand(stream);
    t->log_trans_end();
    Thread::loseControl();
}

void trace_ref(const char* label, OutboundTransAction* t, int count, bool up) {
    dprintfx(D_REFCOUNT,
             up ? "%s: Transaction[%p] reference count incremented to %d\n"
                : "%s: Transaction[%p] reference count decremented to %d\n",
             label, static_cast<void*>(t), count);
}

// The count traced is the one this release left (read before it, another thread's release could interleave).
void release(OutboundTransAction* t, const char* label) {
    trace_ref(label, t, t->rel_ref(label), false);
}

// The peer machine of the calling thread for the time of one attempt.
class PeerScope {
public:
    explicit PeerScope(Machine* machine) : thread_(Thread::current()) {
        if (thread_ != nullptr) {
            previous_ = thread_->peer_machine();
            thread_->set_peer_machine(machine);
        }
    }
    ~PeerScope() {
        if (thread_ != nullptr) {
            thread_->set_peer_machine(previous_);
        }
    }
    PeerScope(const PeerScope&) = delete;
    PeerScope& operator=(const PeerScope&) = delete;

private:
    Thread* thread_;
    Machine* previous_ = nullptr;
};

}  // namespace

std::atomic<int> MachineQueue::default_first_retry_ms{1000};
std::atomic<int> MachineQueue::default_max_retry_ms{60000};

MachineQueue::MachineQueue(const char* name, int port, SocketType type)
    : kind_(QUEUE_PORT),
      name_(name != nullptr ? name : ""),
      port_(port),
      type_(type),
      first_retry_ms_(default_first_retry_ms.load()),
      max_retry_ms_(default_max_retry_ms.load()),
      ref_lock_(1, 0, 0),
      eot_(new EOTCmd(type)) {
    const char* label = "MachineQueue::MachineQueue(const char*, int, SocketType)";
    trace_ref(label, eot_, eot_->get_ref(label), true);
    get_ref(label);
    initQueue();
}

MachineQueue::MachineQueue(const char* path, SocketType type)
    : kind_(QUEUE_PATH),
      name_(path != nullptr ? path : ""),
      path_(path != nullptr ? path : ""),
      type_(type),
      first_retry_ms_(default_first_retry_ms.load()),
      max_retry_ms_(default_max_retry_ms.load()),
      ref_lock_(1, 0, 0),
      eot_(new EOTCmd(type)) {
    const char* label = "MachineQueue::MachineQueue(const char*, SocketType)";
    trace_ref(label, eot_, eot_->get_ref(label), true);
    get_ref(label);
    initQueue();
}

MachineQueue::MachineQueue(int kind, const char* name, SocketType type)
    : kind_(kind),
      name_(name != nullptr ? name : ""),
      type_(type),
      first_retry_ms_(default_first_retry_ms.load()),
      max_retry_ms_(default_max_retry_ms.load()),
      ref_lock_(1, 0, 0),
      eot_(new EOTCmd(type)) {
    const char* label = "MachineQueue::MachineQueue(int, const char*, SocketType)";
    trace_ref(label, eot_, eot_->get_ref(label), true);
    get_ref(label);
    initQueue();
}

MachineQueue::~MachineQueue() {
    const char* label = "virtual MachineQueue::~MachineQueue()";
    // No thread runs (it would hold a reference): every transaction still queued is given up.
    while (!entries_.empty()) {
        OutboundTransAction* t = entries_.front().t;
        entries_.pop_front();
        t->dequeued();
        release(t, label);
    }
    closeLink(false);
    if (eot_ != nullptr) {
        release(eot_, label);
        eot_ = nullptr;
    }
    if (machine_ != nullptr && machine_counted_) {
        machine_->rel_ref(label);
    }
    machine_ = nullptr;
}

void MachineQueue::initQueue() {
    entries_.clear();
    blocked_ = false;
    stopping_ = false;
}

int MachineQueue::get_ref(const char* label) {
    ref_lock_.p();
    int count = ++ref_count_;
    ref_lock_.v();
    dprintfx(D_LOCKING, "%s: Machine Queue %s reference count incremented to %d\n", label,
             description().data(), count);
    return count;
}

int MachineQueue::rel_ref(const char* label) {
    string text = description();
    ref_lock_.p();
    int count = --ref_count_;
    ref_lock_.v();
    dprintfx(D_LOCKING, "%s: Machine Queue %s reference count decremented to %d\n", label, text.data(),
             count);
    if (count < 0) {
        std::fprintf(stderr, "%s: reference count of machine queue %s released below zero (%d), label %s.\n",
                     dprintf_command(), text.data(), count, label == nullptr ? "NULL" : label);
        std::abort();
    }
    if (count == 0) {
        delete this;
    }
    return count;
}

int MachineQueue::ref_count() const {
    ref_lock_.p();
    int count = ref_count_;
    ref_lock_.v();
    return count;
}

// ---------------------------------------------------------------------------------------------------------
// Settings and state.

void MachineQueue::setQueueParameters(const char* service, int port, SocketType type) {
    std::lock_guard<std::mutex> lock(m_);
    service_ = service != nullptr ? service : "";
    port_ = port;
    type_ = type;
    ++generation_;
    ++wakeups_;
    wake_.notify_all();
}

void MachineQueue::setDestination(Machine* machine, bool counted) {
    const char* label = "void MachineQueue::setDestination(Machine*, bool)";
    if (machine != nullptr && counted) {
        machine->get_ref(label);
    }
    Machine* old;
    bool old_counted;
    {
        std::lock_guard<std::mutex> lock(m_);
        old = machine_;
        old_counted = machine_counted_;
        machine_ = machine;
        machine_counted_ = counted;
        if (old != machine) {
            ++generation_;
            ++wakeups_;
            wake_.notify_all();
        }
    }
    if (old != nullptr && old_counted) {
        old->rel_ref(label);
    }
}

void MachineQueue::setDestinationDaemon(int kind) {
    std::lock_guard<std::mutex> lock(m_);
    destination_daemon_ = kind;
}

void MachineQueue::setRetryDelays(int first_ms, int max_ms) {
    std::lock_guard<std::mutex> lock(m_);
    first_retry_ms_ = first_ms > 0 ? first_ms : 1;
    max_retry_ms_ = max_ms >= first_retry_ms_ ? max_ms : first_retry_ms_;
}

string MachineQueue::service() const {
    std::lock_guard<std::mutex> lock(m_);
    return service_;
}

int MachineQueue::port() const {
    std::lock_guard<std::mutex> lock(m_);
    return port_;
}

SocketType MachineQueue::socketType() const {
    std::lock_guard<std::mutex> lock(m_);
    return type_;
}

string MachineQueue::host() const {
    std::lock_guard<std::mutex> lock(m_);
    return machine_ != nullptr ? machine_->name() : string();
}

Machine* MachineQueue::machine() const {
    std::lock_guard<std::mutex> lock(m_);
    return machine_;
}

int MachineQueue::destinationDaemon() const {
    std::lock_guard<std::mutex> lock(m_);
    return destination_daemon_;
}

string MachineQueue::description() const {
    switch (kind_) {
        case QUEUE_PATH:
            return "path " + path_;
        case QUEUE_PORT: {
            std::lock_guard<std::mutex> lock(m_);
            return "port " + to_string(port_);
        }
        default:
            return "local";
    }
}

int MachineQueue::queuedCount() const {
    std::lock_guard<std::mutex> lock(m_);
    return static_cast<int>(entries_.size());
}

bool MachineQueue::blocked() const {
    std::lock_guard<std::mutex> lock(m_);
    return blocked_;
}

bool MachineQueue::active() const {
    std::lock_guard<std::mutex> lock(m_);
    return threads_ > 0;
}

int MachineQueue::connectionCount() const {
    std::lock_guard<std::mutex> lock(m_);
    return connections_;
}

void MachineQueue::scan(void (*fn)(OutboundTransAction*, void*), void* data) const {
    std::lock_guard<std::mutex> lock(m_);
    for (const Entry& e : entries_) {
        fn(e.t, data);
    }
}

void MachineQueue::setKinds(OutboundTransAction* t) const {
    if (t->source_kind == KIND_NONE) {
        t->source_kind = Connection::localKind();
    }
    if (t->destination_kind == KIND_NONE) {
        t->destination_kind = destinationDaemon();
    }
}

// ---------------------------------------------------------------------------------------------------------
// Handing work over, blocking, cancelling.

int MachineQueue::enQueue(OutboundTransAction* t, Machine* machine) {
    const char* label = "virtual int MachineQueue::enQueue(OutboundTransAction*, Machine*)";
    if (t == nullptr) {
        return 0;
    }
    trace_ref(label, t, t->get_ref(label), true);
    if (machine != nullptr && this->machine() == nullptr) {
        setDestination(machine);
    }
    const char* refusal = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_);
        if (stopping_) {
            refusal = "the queue is shut down";
        } else if ((kind_ == QUEUE_PORT && machine_ == nullptr) || (kind_ == QUEUE_PATH && path_.empty())) {
            refusal = "the queue has no destination";
        }
    }
    if (refusal != nullptr) {
        dprintfx(D_ALWAYS, "%s: Machine queue %s refused transaction %d: %s.\n", dprintf_command(),
                 description().data(), t->code(), refusal);
        release(t, label);
        return 0;
    }
    t->enqueued(this);
    bool start = false;
    bool refused = false;
    {
        std::lock_guard<std::mutex> lock(m_);
        if (stopping_) {
            refused = true;
        } else {
            entries_.push_back(Entry{t});
            start = wantThread();
        }
    }
    if (refused) {
        dprintfx(D_ALWAYS, "%s: Machine queue %s refused transaction %d: the queue is shut down.\n",
                 dprintf_command(), description().data(), t->code());
        t->dequeued();
        release(t, label);
        return 0;
    }
    if (start) {
        startThread();
    }
    return 1;
}

void MachineQueue::blockQueue() {
    std::lock_guard<std::mutex> lock(m_);
    blocked_ = true;
    ++wakeups_;
    wake_.notify_all();
}

void MachineQueue::unBlockQueue(Machine* machine) {
    if (machine != nullptr) {
        setDestination(machine);
    }
    bool start;
    {
        std::lock_guard<std::mutex> lock(m_);
        blocked_ = false;
        start = wantThread();
    }
    if (start) {
        startThread();
    }
}

int MachineQueue::cancelTransactions() {
    std::vector<OutboundTransAction*> gone;
    int count = 0;
    {
        std::lock_guard<std::mutex> lock(m_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            ++count;
            if (it->busy) {
                it->cancelled = true;
                ++it;
            } else {
                gone.push_back(it->t);
                it = entries_.erase(it);
            }
        }
        ++wakeups_;
        wake_.notify_all();
    }
    for (OutboundTransAction* t : gone) {
        drop(t, true, "int MachineQueue::cancelTransactions()");
    }
    return count;
}

int MachineQueue::purgeTransaction(OutboundTransAction* t) {
    OutboundTransAction* gone = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->t != t) {
                continue;
            }
            if (it->busy) {
                it->cancelled = true;
                it->purged = true;
                return 1;
            }
            gone = take(it);
            break;
        }
    }
    if (gone == nullptr) {
        return 0;
    }
    drop(gone, false, "int MachineQueue::purgeTransaction(OutboundTransAction*)");
    return 1;
}

void MachineQueue::shutdown() {
    {
        std::lock_guard<std::mutex> lock(m_);
        stopping_ = true;
        ++wakeups_;
        wake_.notify_all();
    }
    cancelTransactions();
}

bool MachineQueue::waitIdle(int timeout_ms) {
    std::unique_lock<std::mutex> lock(m_);
    if (threads_ > 0 && runner_ == std::this_thread::get_id()) {
        return false;
    }
    auto idle = [this] { return threads_ == 0; };
    if (timeout_ms < 0) {
        idle_.wait(lock, idle);
        return true;
    }
    return idle_.wait_for(lock, std::chrono::milliseconds(timeout_ms), idle);
}

OutboundTransAction* MachineQueue::take(std::list<Entry>::iterator entry) {
    OutboundTransAction* t = entry->t;
    entries_.erase(entry);
    return t;
}

void MachineQueue::drop(OutboundTransAction* t, bool cancel, const char* label) {
    if (cancel) {
        t->cancel();
    }
    t->dequeued();
    release(t, label);
}

// ---------------------------------------------------------------------------------------------------------
// The queue thread.

bool MachineQueue::wantThread() {
    if (running_ || blocked_ || stopping_ || entries_.empty()) {
        return false;
    }
    running_ = true;
    ++threads_;
    return true;
}

void MachineQueue::startThread() {
    const char* label = "void MachineQueue::startThread()";
    get_ref(label);
    string name = "MachineQueue " + description();
    if (WorkerPool* pool = pool_.load()) {
        if (pool->submit([this] { threadMain(this); }, std::string(name.data(), name.length()))) {
            return;
        }
    }
    int rc = Thread::start(Thread::default_attrs, threadMain, this, 0, name.data());
    if (rc >= 0) {
        return;
    }
    int waiting;
    {
        std::lock_guard<std::mutex> lock(m_);
        running_ = false;
        --threads_;
        waiting = static_cast<int>(entries_.size());
        idle_.notify_all();
    }
    if (rc != Thread::kRefused) {
        dprintfx(D_ALWAYS,
                 "%s: Cannot start the thread of machine queue %s (rc = %d); %d transactions wait.\n",
                 dprintf_command(), description().data(), rc, waiting);
    }
    rel_ref(label);
}

void MachineQueue::threadMain(void* self) {
    static_cast<MachineQueue*>(self)->run();
}

void MachineQueue::run() {
    Thread::loseControl();
    {
        std::lock_guard<std::mutex> lock(m_);
        runner_ = std::this_thread::get_id();
    }
    int delay_ms = 0;
    for (;;) {
        std::list<Entry>::iterator head;
        bool repoint;
        int generation;
        bool idle = false;
        {
            std::lock_guard<std::mutex> lock(m_);
            if (stopping_ || blocked_ || entries_.empty()) {
                idle = true;
            } else {
                head = entries_.begin();
                head->busy = true;
                generation = generation_;
                repoint = linkOpen() && link_generation_ != generation_;
            }
        }
        if (idle) {
            // The connection is ended while this thread is still the queue's sender: work that comes in
            // meanwhile finds the queue served (running_) and waits for this thread, which goes on with it,
            // so no second thread ever uses a connection that is being closed.
            closeLink(true);
            std::lock_guard<std::mutex> lock(m_);
            if (stopping_ || blocked_ || entries_.empty()) {
                running_ = false;
                break;
            }
            continue;
        }
        if (repoint) {
            closeLink(true);
        }
        if (!linkOpen()) {
            string reason;
            if (!openLink(&reason)) {
                dprintfx(D_ALWAYS, "%s: Machine queue %s: %s.\n", dprintf_command(), description().data(),
                         reason.data());
                linkOpenFailed();
                {
                    std::lock_guard<std::mutex> lock(m_);
                    head->busy = false;
                }
                // None of the queued transactions could go: each has had a failed attempt.
                std::vector<std::list<Entry>::iterator> batch;
                {
                    std::lock_guard<std::mutex> lock(m_);
                    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                        if (!it->busy) {
                            it->busy = true;
                            batch.push_back(it);
                        }
                    }
                }
                for (auto it : batch) {
                    failed(it);
                }
                retryWait(&delay_ms);
                continue;
            }
            linkOpened();
            std::lock_guard<std::mutex> lock(m_);
            link_generation_ = generation;
            ++connections_;
        }
        if (attempt(head->t)) {
            OutboundTransAction* t;
            {
                std::lock_guard<std::mutex> lock(m_);
                t = take(head);
            }
            t->dequeued();
            release(t, kThreadLabel);
            delay_ms = 0;
            continue;
        }
        // What is left on a connection after a failure cannot be trusted: the next attempt connects anew.
        closeLink(false);
        failed(head);
        retryWait(&delay_ms);
    }
    {
        std::lock_guard<std::mutex> lock(m_);
        if (runner_ == std::this_thread::get_id()) {
            runner_ = std::thread::id();
        }
        --threads_;
        idle_.notify_all();
    }
    rel_ref(kThreadLabel);
}

void MachineQueue::failed(std::list<Entry>::iterator entry) {
    OutboundTransAction* t = entry->t;
    bool cancelled;
    bool purged;
    {
        std::lock_guard<std::mutex> lock(m_);
        cancelled = entry->cancelled;
        purged = entry->purged;
        if (cancelled) {
            take(entry);
        }
    }
    if (cancelled) {
        drop(t, !purged, kThreadLabel);
        return;
    }
    int attempts = ++entry->attempts;
    int again = t->reInit(attempts);
    // reInit may have queued t elsewhere: it then names another queue (or none, when that queue has run it
    // already and the answer says so).
    MachineQueue* now = t->queue();
    bool moved = now != this && (now != nullptr || again == 2);
    {
        std::lock_guard<std::mutex> lock(m_);
        entry->busy = false;
        cancelled = entry->cancelled;
        purged = entry->purged;
        if (moved || cancelled || again == 0) {
            take(entry);
        }
    }
    if (moved) {
        // reInit handed the transaction to another queue, which owns it now.
        release(t, kThreadLabel);
    } else if (cancelled) {
        drop(t, !purged, kThreadLabel);
    } else if (again == 0) {
        dprintfx(D_ALWAYS, "%s: Machine queue %s gave up transaction %d after %d failed attempts.\n",
                 dprintf_command(), description().data(), t->code(), attempts);
        t->dequeued();
        release(t, kThreadLabel);
    }
}

void MachineQueue::retryWait(int* delay_ms) {
    std::unique_lock<std::mutex> lock(m_);
    if (*delay_ms <= 0) {
        *delay_ms = first_retry_ms_;
    } else {
        *delay_ms = *delay_ms > max_retry_ms_ / 2 ? max_retry_ms_ : *delay_ms * 2;
    }
    int seen = wakeups_;
    wake_.wait_for(lock, std::chrono::milliseconds(*delay_ms),
                   [&] { return stopping_ || blocked_ || wakeups_ != seen || entries_.empty(); });
}

MachineQueue::Destination MachineQueue::snapshot() {
    Destination d;
    std::lock_guard<std::mutex> lock(m_);
    d.path = path_;
    d.type = type_;
    d.port = port_ > 0 ? port_ : lookupPort();
    d.machine = machine_;
    if (d.machine != nullptr) {
        d.host = d.machine->name();
        d.counted = machine_counted_;
        if (d.counted) {
            d.machine->get_ref("MachineQueue::snapshot()");
        }
    }
    return d;
}

int MachineQueue::lookupPort() const {
    if (service_.empty()) {
        return 0;
    }
    struct servent entry {};
    struct servent* found = nullptr;
    char buffer[1024];
    const char* protocol = type_ == SOCKET_DATAGRAM ? "udp" : "tcp";
    if (::getservbyname_r(service_.data(), protocol, &entry, buffer, sizeof buffer, &found) != 0 ||
        found == nullptr) {
        return 0;
    }
    return ntohs(static_cast<uint16_t>(found->s_port));
}

void MachineQueue::noteLink(bool made) {
    if (kind_ == QUEUE_PORT && strcmpx(name_.data(), MachineQueues::kMulticlusterSchedd) == 0) {
        note_remote_schedd_link(host(), made);
    }
}

void MachineQueue::linkOpenFailed() {
    noteLink(false);
}

void MachineQueue::linkOpened() {
    noteLink(true);
}

bool MachineQueue::linkOpen() const {
    return stream_ != nullptr || datagram_ != nullptr;
}

bool MachineQueue::openLink(string* reason) {
    link_ = snapshot();
    if (link_.type == SOCKET_DATAGRAM) {
        datagram_ = kind_ == QUEUE_PATH ? Connection::openUnixDatagram(link_.path.data(), reason)
                                        : Connection::openDatagram(link_.host.data(), link_.port, reason);
    } else {
        Ref<KzMCluster> cluster;
        if (kind_ != QUEUE_PATH && SslSecurity::process() != nullptr &&
            strcmpx(name_.data(), MachineQueues::kMulticlusterSchedd) == 0) {
            cluster = remoteClusterOfSchedd(link_.host);
        }
        // Any user may have bound the port of an API process's listener: it gets a credential of its own.
        bool api_listener = strcmpx(name_.data(), MachineQueues::kApi) == 0;
        if (cluster) {
            // A job manager of another cluster: the TLS link, its certificate naming that cluster.
            stream_ = Connection::openSecureStream(link_.host.data(), link_.port, cluster->name(),
                                                   link_.machine, reason);
        } else {
            stream_ = kind_ == QUEUE_PATH ? Connection::openUnixStream(link_.path.data(), link_.machine,
                                                                       reason, unix_peer_proof_.load())
                                          : Connection::openStream(link_.host.data(), link_.port,
                                                                   link_.machine, reason, api_listener);
        }
    }
    if (!linkOpen()) {
        if (link_.machine != nullptr && link_.counted) {
            link_.machine->rel_ref("MachineQueue::snapshot()");
        }
        link_ = Destination();
        return false;
    }
    return true;
}

void MachineQueue::closeLink(bool eot) {
    if (stream_ != nullptr) {
        if (eot && !stream_->failed()) {
            eot_->source_kind = Connection::localKind();
            eot_->destination_kind = destinationDaemon();
            eot_->status = 1;
            stream_->encode();
            unsigned int word = eot_->routeFlag();
            if (stream_->route(word)) {
                PeerScope peer(link_.machine);
                run_work(eot_, stream_);
            }
        }
        delete stream_;
        stream_ = nullptr;
    }
    delete datagram_;
    datagram_ = nullptr;
    if (link_.machine != nullptr && link_.counted) {
        link_.machine->rel_ref("MachineQueue::snapshot()");
    }
    link_ = Destination();
}

bool MachineQueue::attempt(OutboundTransAction* t) {
    setKinds(t);
    t->status = 1;
    bool send_fault = NetFaults::send_fails();
    bool reply_fault = NetFaults::reply_fails();
    PeerScope peer(link_.machine);
    if (stream_ != nullptr) {
        stream_->encode();
        if (send_fault) {
            stream_->fail_next_write();
        }
        if (reply_fault) {
            stream_->fail_next_read();
        }
        unsigned int word = t->routeFlag();
        if (!stream_->route(word)) {
            t->status = 0;
        } else {
            run_work(t, stream_);
        }
        return t->status != 0 && !stream_->failed();
    }
    if (datagram_ == nullptr || !Connection::beginDatagram(*datagram_, t->routeFlag())) {
        t->status = 0;
        return false;
    }
    if (send_fault) {
        datagram_->fail_next_send();
    }
    int before = datagram_->sent();
    int ended = datagram_->ended();
    run_work(t, datagram_);
    // A body left open is ended (and sent) here.
    if (t->status != 0 && datagram_->ended() == ended && !datagram_->endofrecord(1)) {
        t->status = 0;
    }
    return t->status != 0 && datagram_->sent() > before;
}

// ---------------------------------------------------------------------------------------------------------

CMStreamQueue::CMStreamQueue(const char* service, int port) : MachineStreamQueue(service, port) {
    setQueueParameters(service, port, SOCKET_STREAM);
    setDestinationDaemon(KIND_CENTRAL_MANAGER);
}

int CMStreamQueue::enQueue(OutboundTransAction* t, Machine* machine) {
    if (machine != nullptr && machine != this->machine()) {
        reset(machine);
    }
    return MachineStreamQueue::enQueue(t, machine);
}

void CMStreamQueue::reset(Machine* machine) {
    {
        std::lock_guard<std::mutex> lk(silence_lock_);
        silent_since_us_ = 0;
    }
    setDestination(machine);
}

void CMStreamQueue::setSilenceHandler(SilenceHandler handler, int threshold_seconds) {
    std::lock_guard<std::mutex> lk(silence_lock_);
    silence_handler_ = std::move(handler);
    silence_threshold_ = threshold_seconds;
}

void CMStreamQueue::setSilenceThreshold(int threshold_seconds) {
    std::lock_guard<std::mutex> lk(silence_lock_);
    silence_threshold_ = threshold_seconds;
}

int CMStreamQueue::silenceThreshold() const {
    std::lock_guard<std::mutex> lk(silence_lock_);
    return silence_threshold_;
}

void CMStreamQueue::linkOpened() {
    std::lock_guard<std::mutex> lk(silence_lock_);
    silent_since_us_ = 0;
}

void CMStreamQueue::linkOpenFailed() {
    SilenceHandler handler;
    int seconds = 0;
    {
        std::lock_guard<std::mutex> lk(silence_lock_);
        const long long now = kz_now_us();
        if (silent_since_us_ == 0) {
            silent_since_us_ = now;
            return;
        }
        seconds = static_cast<int>((now - silent_since_us_) / 1000000);
        if (!silence_handler_ || silence_threshold_ <= 0 || seconds <= silence_threshold_) {
            return;
        }
        handler = silence_handler_;
        silent_since_us_ = now;
    }
    handler(host(), seconds);
}

MachineLocalQueue::MachineLocalQueue(const char* name) : MachineQueue(QUEUE_LOCAL, name, SOCKET_STREAM) {}

bool MachineLocalQueue::attempt(OutboundTransAction* t) {
    setKinds(t);
    t->status = 1;
    MemoryStream stream;
    PeerScope peer(machine());
    run_work(t, &stream);
    return t->status != 0;
}
