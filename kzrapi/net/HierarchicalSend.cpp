/*
 * Sends a tree message to a node's children, replaces each child that fails with that child's own
 * children, and reports failures to the originator. HierarchicalSendSet counts the sends under its
 * mutex; the launch function hands each one over, and a HierarchicalMessageOut passes its outcome
 * to complete() when it is destroyed. run() picks up the failures, and handling one may start more
 * sends. The first sends must be started before run(), which returns once none is pending, and
 * failures() is complete only after that.
 */
#include "kzrapi/net/HierarchicalSend.h"

#include <algorithm>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/net/NetProcess.h"
#include "kzrapi/stream/KzStream.h"
#include "kzrapi/thread/Thread.h"

namespace {

const char* const kMessageLabel = "HierarchicalMessageOut";
const char* const kFailureLabel = "HierarchicalFailureOut";

// Without a NetProcess object this answers false, so retries depend on the attempt count alone.
bool shutting_down() {
    return NetProcess::theNetProcess != nullptr && NetProcess::theNetProcess->shuttingDown();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// HierarchicalSendSet

HierarchicalSendSet::HierarchicalSendSet(int fanout, long long id, Launch launch)
    : fanout_(fanout), id_(id), launch_(std::move(launch)) {}

void HierarchicalSendSet::send(const HierarchicalHop& hop) {
    {
        // Counted before the launch because the send may complete inside launch_. Counted
        // afterwards, pending_ would be too low for a moment and run() could return with a send
        // still under way.
        std::lock_guard<std::mutex> lock(m_);
        ++pending_;
    }
    // Outside the lock: a refused hand-over completes the send at once.
    launch_(*this, hop);
}

void HierarchicalSendSet::complete(const HierarchicalHop& hop, int outcome) {
    // The event is queued and pending_ lowered under one lock, so run() cannot see pending_ at 0
    // and miss the last failure.
    std::lock_guard<std::mutex> lock(m_);
    if (outcome != 0) {
        events_.push_back({hop, outcome});
    }
    --pending_;
    changed_.notify_all();
}

void HierarchicalSendSet::run(const std::function<bool()>& stopping) {
    // Sends hold the control lock while they encode, so keeping it here would stall the very sends
    // being waited for. Declared before lock, the gap ends after m_ is released.
    Thread::ControlGap gap;
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        changed_.wait(lock, [this] { return !events_.empty() || pending_ == 0; });
        // An empty queue here means pending_ is 0 too. A queued event is handled even when
        // pending_ is 0, because its take-over can start new sends.
        if (events_.empty()) {
            return;
        }
        Event event = std::move(events_.front());
        events_.pop_front();
        // handle() locks m_ itself, and a send it starts may call complete() on this same thread,
        // so m_ must be free. The children are counted before the loop waits again.
        lock.unlock();
        handle(event, stopping ? stopping() : false);
        lock.lock();
    }
}

void HierarchicalSendSet::handle(const Event& event, bool stopping) {
    const HierarchicalHop& hop = event.hop;
    string name = hop.names.size() > 0 ? hop.names[0] : string();
    string text;
    dprintfx(D_ALWAYS, "%s: Hierarchical message %lld could not be delivered to %s: %s.\n", dprintf_command(),
             id_, name.data(), HierarchicalData::hicErrorString(event.outcome, text).data());
    {
        std::lock_guard<std::mutex> lock(m_);
        failures_.push_back({name, event.outcome, hop.position});
    }
    std::vector<HierarchicalHop> children = HierarchicalCommunique::childHops(hop, fanout_);
    if (children.empty()) {
        return;
    }
    if (stopping) {
        // No new sends while the process shuts down: the rest of the subtree is not reached.
        std::lock_guard<std::mutex> lock(m_);
        long long stride = HierarchicalCommunique::strideAt(hop.level, fanout_);
        // Starts at 1 because names[0] is the failed node, already listed above. With hop.position
        // 2 and a stride of 3, names[1] is listed at position 5 and names[2] at 8.
        for (int k = 1; k < hop.names.size(); ++k) {
            failures_.push_back(
                {hop.names[k], HierarchicalData::HIC_ERR_UNREACHABLE, hop.position + k * stride});
        }
        return;
    }
    dprintfx(D_HIERARCHICAL, "%s: Hierarchical message %lld: taking over the %d children of %s.\n",
             dprintf_command(), id_, static_cast<int>(children.size()), name.data());
    for (const HierarchicalHop& child : children) {
        send(child);
    }
}

std::vector<HierarchicalFailure> HierarchicalSendSet::failures() const {
    std::vector<HierarchicalFailure> list;
    {
        std::lock_guard<std::mutex> lock(m_);
        list = failures_;
    }
    // Failures are collected in the order they were handled, so positions 5, 1, 3 come out as 1,
    // 3, 5. Sorting works on the copy, outside the lock, and does not hold up complete().
    std::stable_sort(
        list.begin(), list.end(),
        [](const HierarchicalFailure& a, const HierarchicalFailure& b) { return a.position < b.position; });
    return list;
}

// ---------------------------------------------------------------------------------------------------------
// HierarchicalMessageOut

HierarchicalMessageOut::HierarchicalMessageOut(HierarchicalCommunique* communique, const HierarchicalHop& hop,
                                               const string& sender, std::shared_ptr<HierarchicalSendSet> set)
    : OutboundTransAction(HierarchicalCommunique::kMessageCode, SOCKET_STREAM),
      communique_(communique, kMessageLabel),
      hop_(hop),
      sender_(sender),
      set_(std::move(set)),
      outcome_(HierarchicalData::HIC_ERR_UNREACHABLE) {
    destination_kind = communique_->destinationDaemon();
}

// Completing here covers every way the transaction can end, including one that never ran, and does
// it exactly once. outcome_ starts as HIC_ERR_UNREACHABLE, so a transaction that ends early counts
// as a failure and run() does not wait forever.
HierarchicalMessageOut::~HierarchicalMessageOut() {
    set_->complete(hop_, outcome_);
}

void HierarchicalMessageOut::do_command() {
    string name = hop_.names.size() > 0 ? hop_.names[0] : string();
    dprintfx(D_HIERARCHICAL, "%s: Sending hierarchical message %lld to %s (level %d, %d destinations).\n",
             dprintf_command(), communique_->id(), name.data(), hop_.level, hop_.names.size());
    // Encoding only reads the communique and its payload; the sends to several children may encode them
    // at the same time (each holds the control lock, except while its socket blocks).
    if (!communique_->encodeHop(*stream_, hop_, sender_, false) || !stream_->endofrecord(1)) {
        status = 0;
        return;
    }
    // From here on the node may have the message, so a missing answer becomes HIC_ERR_NO_ACK and
    // there is no second attempt.
    sent_ = true;
    stream_->decode();
    int ack = -1;
    if (!stream_->skiprecord() || !stream_->route(ack)) {
        status = 0;
        return;
    }
    // Any answer other than 1 counts as a refusal.
    outcome_ = ack == 1 ? 0 : HierarchicalData::HIC_ERR_REFUSED;
}

// Answers 1 to try again and 0 to stop, settling outcome_ before it stops. With connect_attempts
// at 3, an unsent message is tried again at attempts 2 but not at 3.
int HierarchicalMessageOut::reInit(int attempts) {
    if (outcome_ == 0 || outcome_ == HierarchicalData::HIC_ERR_REFUSED) {
        return 0;
    }
    if (sent_) {
        // The node may have acted on the message: it is not sent twice.
        outcome_ = HierarchicalData::HIC_ERR_NO_ACK;
        return 0;
    }
    if (attempts < HierarchicalCommunique::connect_attempts.load() && !shutting_down()) {
        return 1;
    }
    outcome_ = HierarchicalData::HIC_ERR_UNREACHABLE;
    return 0;
}

void HierarchicalMessageOut::cancel() {
    // An answer already received stands. Otherwise sent_ decides whether the node may have the
    // message or certainly was not given it.
    if (outcome_ != 0 && outcome_ != HierarchicalData::HIC_ERR_REFUSED) {
        outcome_ = sent_ ? HierarchicalData::HIC_ERR_NO_ACK : HierarchicalData::HIC_ERR_UNREACHABLE;
    }
}

// ---------------------------------------------------------------------------------------------------------
// HierarchicalFailureOut

HierarchicalFailureOut::HierarchicalFailureOut(HierarchicalCommunique* communique, const string& sender)
    : OutboundTransAction(HierarchicalCommunique::kFailureCode, SOCKET_STREAM),
      communique_(communique, kFailureLabel),
      sender_(sender) {
    // The report repeats the communique's own destinations, level and position, so it describes
    // the same place in the tree as the message did.
    hop_.names = communique_->destinations();
    hop_.level = communique_->level();
    hop_.position = communique_->position();
    destination_kind = communique_->source();
}

HierarchicalFailureOut::~HierarchicalFailureOut() {
    if (!acknowledged_) {
        dprintfx(D_ALWAYS,
                 "%s: The failure report of hierarchical message %lld could not be delivered to %s%s.\n",
                 dprintf_command(), communique_->id(), communique_->originator().data(),
                 sent_ ? " (it was sent, but not acknowledged)" : "");
    }
}

void HierarchicalFailureOut::do_command() {
    if (!communique_->encodeHop(*stream_, hop_, sender_, true) || !stream_->endofrecord(1)) {
        status = 0;
        return;
    }
    sent_ = true;
    stream_->decode();
    int ack = -1;
    if (!stream_->skiprecord() || !stream_->route(ack)) {
        status = 0;
        return;
    }
    // Any answer that could be read counts, even a refusal: that is logged just below, the
    // destructor then stays silent, and reInit() does not try again.
    acknowledged_ = true;
    if (ack != 1) {
        dprintfx(D_ALWAYS, "%s: %s refused the failure report of hierarchical message %lld.\n",
                 dprintf_command(), communique_->originator().data(), communique_->id());
    }
}

int HierarchicalFailureOut::reInit(int attempts) {
    // A written report is not repeated, because HierarchicalFailureIn does not look for copies and
    // would call reportFailure() a second time.
    if (acknowledged_ || sent_) {
        return 0;
    }
    return attempts < HierarchicalCommunique::report_attempts.load() && !shutting_down() ? 1 : 0;
}
