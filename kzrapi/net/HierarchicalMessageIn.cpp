/*
 * Takes tree messages and failure reports off a connection, answers each with an int, and passes
 * them on. A message is decoded, checked against the keys of messages already taken, given to a
 * new thread, and only then acknowledged with 1. A failure report is acknowledged first and then
 * handled on the same thread. The remembered keys are shared by the whole process and guarded by
 * one mutex, so copies that arrive on different connections are still recognised.
 */
#include "kzrapi/net/HierarchicalMessageIn.h"

#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/net/HierarchicalCommunique.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/thread/Thread.h"

namespace {

const char* const kInLabel = "HierarchicalMessageIn";
const char* const kFailureLabel = "HierarchicalFailureIn";

// The messages taken, oldest first.
struct Received {
    // Guards keys and order, which hold the same set of keys: keys answers the lookup, order tells
    // which one is oldest. A change to one must be made to the other under the same lock.
    std::mutex m;
    std::unordered_set<std::string> keys;
    std::deque<std::string> order;
};

Received& received() {
    static Received* r = new Received;  // never destroyed: threads may still use it at _exit
    return *r;
}

// The position is part of the key, so the same message for another place in the tree counts as a
// different one. Originator n1, id 7, position 3 gives "n1", "7" and "3" separated by newlines.
std::string message_key(const HierarchicalCommunique& hc) {
    return std::string(hc.originator().data()) + "\n" + std::to_string(hc.id()) + "\n" +
           std::to_string(hc.position());
}

// True when the key is new (and now remembered).
bool remember(const std::string& key) {
    Received& r = received();
    std::lock_guard<std::mutex> lock(r.m);
    // Lookup and insertion are one step under the lock, so of two copies arriving together only
    // one gets true.
    if (!r.keys.insert(key).second) {
        return false;
    }
    r.order.push_back(key);
    // Key 4097 pushes out the oldest one. A copy of a message whose key has been pushed out is
    // taken as new.
    while (r.order.size() > static_cast<size_t>(HierarchicalMessageIn::kRememberedMessages)) {
        r.keys.erase(r.order.front());
        r.order.pop_front();
    }
    return true;
}

// Undoes remember() for a message whose thread could not be started. If the key stayed, a later
// copy would be acknowledged and dropped although nothing had been delivered. A key that has
// already been pushed out is simply not found.
void forget(const std::string& key) {
    Received& r = received();
    std::lock_guard<std::mutex> lock(r.m);
    r.keys.erase(key);
    for (auto it = r.order.begin(); it != r.order.end(); ++it) {
        if (*it == key) {
            r.order.erase(it);
            break;
        }
    }
}

// Writes the acknowledgement record. 1 or 0.
int answer(NetRecordStream* stream, int value) {
    stream->encode();
    return stream->route(value) && stream->endofrecord(1) ? 1 : 0;
}

// Answers 0 to let a daemon's transaction go on and 1 to refuse any other peer. The result of
// writing the int 0 is ignored because the refusal stands either way.
int daemon_filter(NetRecordStream* stream) {
    if (PeerIdentity::of(*stream).isDaemon()) {
        return 0;
    }
    answer(stream, 0);
    return 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------

HierarchicalMessageIn::HierarchicalMessageIn(NetRecordStream* stream, Machine* peer)
    : InboundTransAction(HierarchicalCommunique::kMessageCode, stream, peer) {}

HierarchicalMessageIn::~HierarchicalMessageIn() = default;

int HierarchicalMessageIn::commandFilter() {
    return daemon_filter(stream_);
}

void HierarchicalMessageIn::forgetReceived() {
    Received& r = received();
    std::lock_guard<std::mutex> lock(r.m);
    r.keys.clear();
    r.order.clear();
}

void HierarchicalMessageIn::do_command() {
    string peer = machine() != nullptr ? machine()->name() : string("unknown");
    Ref<HierarchicalCommunique> hc =
        Ref<HierarchicalCommunique>::adopt(HierarchicalCommunique::decode(*stream_, kInLabel), kInLabel);
    if (hc == nullptr || hc->destinationCount() == 0) {
        dprintfx(D_ALWAYS, "%s: A hierarchical message from %s could not be read.\n", dprintf_command(),
                 peer.data());
        answer(stream_, 0);
        status = 0;
        return;
    }
    dprintfx(
        D_HIERARCHICAL,
        "%s: Received hierarchical message %lld of %s from %s (level %d, %d destinations, %d children).\n",
        dprintf_command(), hc->id(), hc->originator().data(), hc->parent().data(), hc->level(),
        hc->destinationCount(), hc->childCount());
    // Recorded now because the receiving thread is given only the communique, not the stream that
    // the identity comes from.
    hc->sender(PeerIdentity::of(*stream_));
    string me = MungeCredential::localHost();
    if (Machine::nameCompare(hc->destinationAt(0).data(), me.data()) != 0) {
        dprintfx(D_HIERARCHICAL, "%s: Hierarchical message %lld is addressed to %s; this machine is %s.\n",
                 dprintf_command(), hc->id(), hc->destinationAt(0).data(), me.data());
    }
    std::string key = message_key(*hc);
    if (!remember(key)) {
        dprintfx(D_HIERARCHICAL,
                 "%s: Hierarchical message %lld (position %lld) was taken already; dropped.\n",
                 dprintf_command(), hc->id(), hc->position());
        // A copy is answered with 1, not 0: a 0 would count as a refusal and make the sender take
        // over children that the first copy already serves.
        if (!answer(stream_, 1)) {
            status = 0;
        }
        return;
    }
    // The thread's reference, handed to HierarchicalCommunique::receive once the thread runs.
    Ref<HierarchicalCommunique> for_thread(hc.get(), kInLabel);
    // The thread gets a raw pointer, kept alive by the reference in for_thread. If the start
    // fails, for_thread drops that reference at the end of its scope; if it succeeds, release()
    // below gives it up without dropping it.
    int thread = Thread::start(Thread::default_attrs, HierarchicalCommunique::receive, for_thread.get(), 1,
                               "HierarchicalMessageIn");
    if (thread < 0) {
        // Not taken: the sender delivers to this node's children itself.
        forget(key);
        answer(stream_, 0);
        return;
    }
    (void)for_thread.release();
    // The 1 is sent only once the thread exists. If the write fails the thread carries on all the
    // same, and only the transaction's status shows the failure.
    if (!answer(stream_, 1)) {
        status = 0;
    }
}

// ---------------------------------------------------------------------------------------------------------

HierarchicalFailureIn::HierarchicalFailureIn(NetRecordStream* stream, Machine* peer)
    : InboundTransAction(HierarchicalCommunique::kFailureCode, stream, peer) {}

HierarchicalFailureIn::~HierarchicalFailureIn() = default;

int HierarchicalFailureIn::commandFilter() {
    return daemon_filter(stream_);
}

void HierarchicalFailureIn::do_command() {
    string peer = machine() != nullptr ? machine()->name() : string("unknown");
    Ref<HierarchicalCommunique> hc = Ref<HierarchicalCommunique>::adopt(
        HierarchicalCommunique::decode(*stream_, kFailureLabel), kFailureLabel);
    if (hc == nullptr) {
        dprintfx(D_ALWAYS, "%s: A hierarchical failure report from %s could not be read.\n",
                 dprintf_command(), peer.data());
        answer(stream_, 0);
        status = 0;
        return;
    }
    // Acknowledged before reportFailure() runs, so the reporting node does not wait for the
    // payload's work. A failed write does not stop the handling: the report has been read, and its
    // sender does not send a written report again.
    if (!answer(stream_, 1)) {
        status = 0;
    }
    dprintfx(D_HIERARCHICAL, "%s: Hierarchical message %lld: %s reports %d failed machines.\n",
             dprintf_command(), hc->id(), hc->parent().data(), hc->data()->errorCount());
    hc->data()->reportFailure();
}

// ---------------------------------------------------------------------------------------------------------

void register_tree_commands(CommandTable& table, const char* message_name, const char* failure_name) {
    table.set(HierarchicalCommunique::kMessageCode, message_name, CommandDriver<HierarchicalMessageIn>::run);
    table.set(HierarchicalCommunique::kFailureCode, failure_name, CommandDriver<HierarchicalFailureIn>::run);
}
