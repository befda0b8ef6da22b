/*
 * Carries one payload down a tree of machines and brings the failures back. The thread entries
 * rootSend, forward and receive drive it: they turn the communique's place in the tree into hops,
 * and sendHops queues one transaction per hop and waits for the whole set. Each hop is written by
 * writeForm and rebuilt on the next node by readForm, with a shorter destination list, a level and
 * a position. Failures are collected in vectors and copied into the payload's error list before
 * they are reported. A reference count keeps the communique alive while threads and transactions
 * use it.
 */
#include "kzrapi/net/HierarchicalCommunique.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/net/HierarchicalSend.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/net/NetProcess.h"
#include "kzrapi/net/TreePayloads.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/stream/KzStream.h"
#include "kzrapi/thread/Thread.h"

std::atomic<int> HierarchicalCommunique::default_fanout{2};
std::atomic<int> HierarchicalCommunique::connect_attempts{3};
std::atomic<int> HierarchicalCommunique::report_attempts{5};
int (*HierarchicalCommunique::_addressFcn)(const string&, int, string&,
                                           int&) = HierarchicalCommunique::defaultAddress;

namespace {

const char* const kPayloadLabel = "HierarchicalCommunique::data";
// Longest error list a reader accepts.
constexpr int kMaxErrors = 1 << 20;

// Ids: a random start per process, then one after the other, so that the ids of different processes
// (which share the originator's name, e.g. an execution daemon that forwards for the job manager) do not
// meet.
long long new_id() {
    // The counter is shared by the threads of the process; call_once seeds it before the first id
    // is taken, and fetch_add gives each caller a different value.
    static std::atomic<unsigned long long> next{0};
    static std::once_flag seeded;
    std::call_once(seeded, [] {
        std::random_device device;
        unsigned long long seed = (static_cast<unsigned long long>(device()) << 32) ^ device();
        seed ^= static_cast<unsigned long long>(::getpid()) << 20;
        seed ^= static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
        next.store(seed);
    });
    for (;;) {
        // The mask clears the sign bit, so ids are positive. When the counter stands at 2^63 the
        // masked value is 0, which is skipped, and the next turn gives 1. Zero is what id_ holds
        // in a communique that has not been decoded yet.
        long long id = static_cast<long long>(next.fetch_add(1) & 0x7fffffffffffffffULL);
        if (id != 0) {
            return id;
        }
    }
}

string local_name() {
    return MungeCredential::localHost();
}

bool shutting_down() {
    return NetProcess::theNetProcess != nullptr && NetProcess::theNetProcess->shuttingDown();
}

}  // namespace

HierarchicalCommunique::HierarchicalCommunique(int source, int destination, int flag)
    : id_(new_id()),
      source_(source),
      destination_(destination),
      flag_(flag),
      destinations_(0, 5),
      ref_lock_(1, 0, 0) {
    fanout(default_fanout.load());
}

// Used by decode. The count starts at 0 here as in the public constructor, so the first Ref makes
// it 1.
HierarchicalCommunique::HierarchicalCommunique() : destinations_(0, 5), ref_lock_(1, 0, 0) {}

HierarchicalCommunique::~HierarchicalCommunique() = default;

int HierarchicalCommunique::get_ref(const char*) {
    ref_lock_.p();
    int count = ++ref_count_;
    ref_lock_.v();
    return count;
}

int HierarchicalCommunique::rel_ref(const char*) {
    ref_lock_.p();
    int count = --ref_count_;
    ref_lock_.v();
    // The semaphore is a member, so it must be released before the object is deleted. The decision
    // uses the local count, because another thread may change ref_count_ once the lock is free.
    if (count <= 0) {
        delete this;
    }
    return count;
}

int HierarchicalCommunique::display_ref() const {
    return ref_count_;
}

void HierarchicalCommunique::destination(const string& name) {
    destinations_.insert(name);
}

void HierarchicalCommunique::destination(Vector<string>& names) {
    for (int i = 0; i < names.size(); ++i) {
        destinations_.insert(names[i]);
    }
}

string HierarchicalCommunique::destinationAt(int i) const {
    return i >= 0 && i < destinations_.size() ? destinations_[i] : string();
}

void HierarchicalCommunique::fanout(int children) {
    fanout_ = std::clamp(children, 1, kMaxFanout);
}

int HierarchicalCommunique::childCount() const {
    int n = destinations_.size();
    // The first name is the node itself, so only n - 1 names can be children. With fan-out 2, a
    // list of 2 names gives 1 child and a list of 7 gives 2.
    return n <= 1 ? 0 : std::min(fanout_, n - 1);
}

// The id is stamped on the payload when it is attached, so id_ must be final by then; readForm
// therefore attaches it after reading the id. A null payload just drops the one held.
void HierarchicalCommunique::data(HierarchicalData* payload) {
    if (payload != nullptr) {
        payload->originNumber(id_);
    }
    data_.reset(payload, kPayloadLabel);
}

// ---------------------------------------------------------------------------------------------------------
// Wire form

int HierarchicalCommunique::route(KzStream& stream) {
    if (stream.encoding()) {
        return writeForm(stream, destinations_, level_, position_, parent_, true);
    }
    return stream.decoding() ? readForm(stream) : 0;
}

HierarchicalCommunique* HierarchicalCommunique::decode(KzStream& stream, const char* label) {
    // The Ref holds the only reference: if the form cannot be read, leaving this scope deletes the
    // half-filled communique. On success release hands that reference to the caller.
    Ref<HierarchicalCommunique> hc(new HierarchicalCommunique(), label);
    if (!hc->route(stream)) {
        return nullptr;
    }
    return hc.release();
}

int HierarchicalCommunique::encodeHop(KzStream& stream, HierarchicalHop& hop, const string& parent,
                                      bool with_errors) {
    return writeForm(stream, hop.names, hop.level, hop.position, parent, with_errors);
}

// The field order here must match readForm exactly. List, level, position and parent are arguments
// because encodeHop writes them for a child, while the other fields are the same on each node.
int HierarchicalCommunique::writeForm(KzStream& stream, Vector<string>& names, int level, long long position,
                                      const string& parent, bool with_errors) {
    // Checked before anything is written, so a communique without a payload puts no partial form
    // on the stream.
    if (data_ == nullptr) {
        return 0;
    }
    // route takes variables it could also read into, so copies are passed and the communique's own
    // fields stay untouched.
    long long id = id_;
    int source = source_;
    int destination = destination_;
    int flag = flag_;
    string originator = originator_;
    string sender = parent;
    int fanout = fanout_;
    if (!stream.route(id) || !stream.route(source) || !stream.route(destination) || !stream.route(flag) ||
        !stream.route(originator) || !stream.route(sender) || !stream.route(fanout) || !stream.route(level) ||
        !stream.route(position) || !names.route(stream)) {
        return 0;
    }
    // Without errors a count of 0 is still written, because the reader expects a count in either
    // case.
    int count = with_errors ? data_->errorCount() : 0;
    if (!stream.route(count)) {
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        string name;
        int code = 0;
        data_->getErrorMachine(i, name, code);
        if (!stream.route(name) || !stream.route(code)) {
            return 0;
        }
    }
    // No payload type is written here, so the type that readForm reads next has to come from the
    // payload's own route.
    return data_->route(stream);
}

int HierarchicalCommunique::readForm(KzStream& stream) {
    Vector<string> names(0, 5);
    if (!stream.route(id_) || !stream.route(source_) || !stream.route(destination_) || !stream.route(flag_) ||
        !stream.route(originator_) || !stream.route(parent_) || !stream.route(fanout_) ||
        !stream.route(level_) || !stream.route(position_) || !names.route(stream)) {
        return 0;
    }
    // A fan-out from the wire bypasses the clamp in fanout(), so one outside 1 to kMaxFanout is
    // rejected here, not cut. Negative levels and positions would break the stride and index
    // arithmetic of childHops.
    if (fanout_ < 1 || fanout_ > kMaxFanout || level_ < 0 || position_ < 0) {
        return 0;
    }
    // Into the communique's own list (which keeps its own growth increment).
    destinations_.clear();
    destination(names);
    int count = 0;
    // The count is bounded before the loop, so a wrong number cannot make it read and store
    // entries without limit.
    if (!stream.route(count) || count < 0 || count > kMaxErrors) {
        return 0;
    }
    // The errors come before the payload in the form but are stored in it, so they wait here until
    // the payload exists.
    std::vector<HierarchicalFailure> errors;
    for (int i = 0; i < count; ++i) {
        HierarchicalFailure f;
        if (!stream.route(f.name) || !stream.route(f.code)) {
            return 0;
        }
        errors.push_back(f);
    }
    int type = 0;
    if (!stream.route(type)) {
        return 0;
    }
    HierarchicalData* payload = allocate_tree_payload(type);
    if (payload == nullptr) {
        dprintfx(D_ALWAYS,
                 "%s: A hierarchical message carries a payload of type %d, which this program cannot make.\n",
                 dprintf_command(), type);
        return 0;
    }
    if (payload->sub_type() != type || !payload->route(stream)) {
        // Nobody holds the new payload yet.
        delete payload;
        return 0;
    }
    // From here the communique holds the payload. setErrors must come after this, since it does
    // nothing while data_ is null.
    data(payload);
    setErrors(errors);
    return 1;
}

void HierarchicalCommunique::setErrors(const std::vector<HierarchicalFailure>& failures) {
    if (data_ == nullptr) {
        return;
    }
    // The old list is replaced, not extended, so errors that arrived with a message are gone once
    // a node stores its own.
    data_->clearErrorMachines();
    for (const HierarchicalFailure& f : failures) {
        data_->addErrorMachine(f.name, f.code);
    }
}

// ---------------------------------------------------------------------------------------------------------
// The tree shape

Vector<string> HierarchicalCommunique::sublist(const Vector<string>& names, int first, int step) {
    Vector<string> out(0, 5);
    // A step of 0 would never leave the loop below, so a step under 1 gives an empty list.
    // Example: 7 names with first 1 and step 2 give entries 1, 3 and 5.
    if (step < 1) {
        return out;
    }
    for (int i = first; i >= 0 && i < names.size(); i += step) {
        out.insert(names[i]);
    }
    return out;
}

long long HierarchicalCommunique::strideAt(int level, int fanout) {
    long long stride = 1;
    // Multiplying stops once the stride reaches 2^40. With a fan-out of at most 1024 the result
    // stays below 2^50, so even k * stride in childHops fits in a long long.
    for (int l = 0; l < level && stride < (1LL << 40); ++l) {
        stride *= std::max(fanout, 1);
    }
    return stride;
}

std::vector<HierarchicalHop> HierarchicalCommunique::childHops(const HierarchicalHop& hop, int fanout) {
    std::vector<HierarchicalHop> children;
    long long stride = strideAt(hop.level, fanout);
    // Example with 7 names and fan-out 2: the root's children get entries 1, 3, 5 at position 1
    // and entries 2, 4, 6 at position 2. At level 1 the stride is 2, so the first of them sends to
    // positions 1 + 2 = 3 and 1 + 4 = 5. The lists shrink while the positions still count in the
    // originator's list.
    for (int k = 1; k <= fanout && k < hop.names.size(); ++k) {
        HierarchicalHop child;
        child.names = sublist(hop.names, k, fanout);
        child.level = hop.level + 1;
        child.position = hop.position + k * stride;
        children.push_back(std::move(child));
    }
    return children;
}

std::vector<long long> HierarchicalCommunique::childIndexes(long long index, long long stride, int fanout,
                                                            long long count) {
    std::vector<long long> children;
    for (int k = 1; k <= fanout; ++k) {
        long long child = index + k * stride;
        // Child indexes grow with k, so the first one past the end finishes the search.
        if (child >= count) {
            break;
        }
        children.push_back(child);
    }
    return children;
}

HierarchicalHop HierarchicalCommunique::ownHop() const {
    HierarchicalHop hop;
    hop.names = destinations_;
    hop.level = level_;
    hop.position = position_;
    return hop;
}

// ---------------------------------------------------------------------------------------------------------
// Addresses and queues

const char* HierarchicalCommunique::queueName(int kind) {
    switch (kind) {
        case KIND_STARTD:
            return MachineQueues::kStartd;
        case KIND_SCHEDD:
            return MachineQueues::kSchedd;
        case KIND_MASTER:
            return MachineQueues::kMaster;
        default:
            return nullptr;
    }
}

int HierarchicalCommunique::defaultAddress(const string& name, int kind, string& host, int& port) {
    const char* queue = queueName(kind);
    if (queue == nullptr || name.empty()) {
        return 0;
    }
    host = name;
    port = MachineQueues::daemonPortOf(name, queue, SOCKET_STREAM);
    return 1;
}

int HierarchicalCommunique::queueTo(const string& name, int kind, OutboundTransAction* t) {
    const char* queue = queueName(kind);
    string host;
    int port = 0;
    auto address = _addressFcn != nullptr ? _addressFcn : defaultAddress;
    static const char* const label = "HierarchicalCommunique::queueTo";
    Ref<Machine> found;
    if (queue != nullptr && address(name, kind, host, port) && !host.empty()) {
        found = Ref<Machine>::adopt(Machine::find_machine(host.data(), 1), label);
    }
    // The cast of a null pointer gives null, so a name without an address, an unknown machine and
    // a machine of another class all end in the same refusal.
    auto* machine = dynamic_cast<KzMachine*>(found.get());
    if (machine == nullptr) {
        dprintfx(D_ALWAYS, "%s: No address is known for %s (daemon kind %d).\n", dprintf_command(),
                 name.data(), kind);
        // The hand-over is taken in every case: the transaction is released here.
        Ref<OutboundTransAction> refused(t, label);
        return 0;
    }
    // found keeps its reference until the return, so the machine stays alive during the hand-over.
    return machine->queueTransaction(queue, port, t, SOCKET_STREAM, 0);
}

// ---------------------------------------------------------------------------------------------------------
// Sending

std::vector<HierarchicalFailure> HierarchicalCommunique::sendHops(const std::vector<HierarchicalHop>& hops,
                                                                  const string& sender) {
    if (hops.empty()) {
        return {};
    }
    // Handing transactions to queues and waiting for them needs no control lock.
    Thread::ControlGap gap;
    HierarchicalCommunique* self = this;
    int kind = destination_;
    // The callback creates and queues the transaction for a hop; the set calls it with itself, and
    // shared_from_this lets each transaction keep the set alive. hop.names must not be empty,
    // because its first entry is the node addressed.
    auto set = std::make_shared<HierarchicalSendSet>(
        fanout_, id_, [self, sender, kind](HierarchicalSendSet& s, const HierarchicalHop& hop) {
            auto* t = new HierarchicalMessageOut(self, hop, sender, s.shared_from_this());
            queueTo(hop.names[0], kind, t);
        });
    for (const HierarchicalHop& hop : hops) {
        set->send(hop);
    }
    // Blocks until the set has finished, and is given shutting_down so that it can ask whether the
    // process is ending.
    set->run(shutting_down);
    return set->failures();
}

void HierarchicalCommunique::reportToOriginator(const std::vector<HierarchicalFailure>& failures) {
    // The failures go into the payload before the transaction is built on this communique. They
    // are stored even when there is no originator to tell.
    setErrors(failures);
    if (originator_.empty()) {
        dprintfx(D_ALWAYS,
                 "%s: Hierarchical message %lld has no originator: %d failed machines go unreported.\n",
                 dprintf_command(), id_, static_cast<int>(failures.size()));
        return;
    }
    dprintfx(D_ALWAYS, "%s: Hierarchical message %lld: reporting %d failed machines to %s.\n",
             dprintf_command(), id_, static_cast<int>(failures.size()), originator_.data());
    queueTo(originator_, source_, new HierarchicalFailureOut(this, local_name()));
}

void HierarchicalCommunique::rootSend(void* communique) {
    // This constructor takes a new reference, unlike the adopt in receive. If nobody else holds
    // one, the communique is deleted when hc goes out of scope.
    Ref<HierarchicalCommunique> hc(static_cast<HierarchicalCommunique*>(communique),
                                   "HierarchicalCommunique::rootSend");
    Thread::gainControl();
    if (hc->originator_.empty()) {
        hc->originator_ = local_name();
    }
    if (hc->data_ == nullptr || hc->destinationCount() == 0) {
        dprintfx(D_ALWAYS, "%s: Hierarchical message %lld has %s; nothing is sent.\n", dprintf_command(),
                 hc->id_, hc->data_ == nullptr ? "no payload" : "no destination");
    } else {
        dprintfx(D_HIERARCHICAL,
                 "%s: Sending hierarchical message %lld from %s to %d destinations, fan-out %d.\n",
                 dprintf_command(), hc->id_, hc->originator_.data(), hc->destinationCount(), hc->fanout_);
        // The root stands at level 0 and position 0, which gives stride 1 for its children; its
        // parent is the originator. ownHop copies these fields, so they are set before it is
        // called.
        hc->level_ = 0;
        hc->position_ = 0;
        hc->parent_ = hc->originator_;
        std::vector<HierarchicalFailure> failures = hc->sendHops({hc->ownHop()}, hc->originator_);
        if (!failures.empty()) {
            // reportFailure takes no arguments, so the payload must hold the failures first.
            hc->setErrors(failures);
            dprintfx(D_ALWAYS, "%s: Hierarchical message %lld did not reach %d machines.\n",
                     dprintf_command(), hc->id_, static_cast<int>(failures.size()));
            hc->data_->reportFailure();
        }
    }
}

void HierarchicalCommunique::forward(void* communique) {
    Ref<HierarchicalCommunique> hc(static_cast<HierarchicalCommunique*>(communique),
                                   "HierarchicalCommunique::forward");
    Thread::gainControl();
    // A list with one name has no children. The hops are those below destinationAt(0), so that
    // node itself gets no message from here.
    if (hc->data_ != nullptr && hc->destinationCount() > 1) {
        std::vector<HierarchicalFailure> failures =
            hc->sendHops(childHops(hc->ownHop(), hc->fanout_), local_name());
        if (!failures.empty()) {
            hc->reportToOriginator(failures);
        }
    }
}

void HierarchicalCommunique::receive(void* communique) {
    // The reference the receiver took for this thread is this thread's.
    Ref<HierarchicalCommunique> hc = Ref<HierarchicalCommunique>::adopt(
        static_cast<HierarchicalCommunique*>(communique), "HierarchicalCommunique::receive");
    Thread::gainControl();
    std::vector<HierarchicalFailure> failures;
    // Starts as delivered, so a payload that leaves rc alone counts as a success.
    int rc = HierarchicalData::HIC_DELIVERED;
    {
        // Starts at 0, so the wait below blocks until the payload posts. Both done and rc live on
        // this stack, which is another reason not to go on before that post.
        Semaphore done(0, 0, 0);
        NetProcess* process = NetProcess::theNetProcess;
        if (process != nullptr) {
            SemaphoreConfig& config = process->configLock();
            // The configuration lock covers only the call to deliver and is given back before the
            // wait, so a slow delivery does not hold it.
            config.pr();
            hc->data_->deliver(&done, rc, *hc);
            config.v();
        } else {
            hc->data_->deliver(&done, rc, *hc);
        }
        // The payload posts once its delivery is over (possibly from another thread).
        done.wait();
    }
    if ((rc & HierarchicalData::HIC_DELIVERED) == 0) {
        // A failed delivery does not stop the message: it is noted under this node's own name, and
        // the children are still served below.
        failures.push_back({hc->destinationAt(0), rc | HierarchicalData::HIC_ERR_DELIVERY, hc->position_});
    }
    std::vector<HierarchicalFailure> sent = hc->sendHops(childHops(hc->ownHop(), hc->fanout_), local_name());
    failures.insert(failures.end(), sent.begin(), sent.end());
    // Puts this node's own failure and those of its subtree in the order of the originator's list;
    // entries with equal positions keep their order.
    std::stable_sort(
        failures.begin(), failures.end(),
        [](const HierarchicalFailure& a, const HierarchicalFailure& b) { return a.position < b.position; });
    if (!failures.empty()) {
        hc->reportToOriginator(failures);
    }
    dprintfx(D_HIERARCHICAL, "%s: Hierarchical message %lld done at level %d: %d failed machines.\n",
             dprintf_command(), hc->id_, hc->level_, static_cast<int>(failures.size()));
}
