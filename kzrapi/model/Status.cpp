/*
 * Holds one machine's view of a step and moves it in two wire forms. The tagged form goes out
 * through encode, which has the values of kTaggedValues fetched by number, and comes back through
 * decode, which hands plain values to do_insert and builds the dispatch usage itself. The fast
 * form sends the same values by position. No lock is taken here, so callers that share a Status
 * between threads have to serialise their calls.
 */
#include "kzrapi/model/Status.h"

#include <cstdio>

#include "kzrapi/model/JobRoute.h"
#include "kzrapi/model/Usage.h"
#include "kzrapi/stream/KzStream.h"

namespace {

// Names by code; codes without a name are given as their number.
constexpr const char* kStateNames[] = {
    "IDLE",
    "PENDING",
    "STARTING",
    "SOME_RUNNING",
    "RUNNING",
    "5",
    "6",
    "7",
    "REMOVE_PENDING",
    "9",
    "VACATE_PENDING",
    "COMPLETED",
    "REJECTED",
    "REMOVED",
    "VACATED",
    "REQUEUE",
    "16",
    "17",
    "PREEMPTED",
    "19",
    "20",
};
// 21 entries, codes 0 to 20; the table is indexed by code, so an entry for an unnamed code must
// stay as a placeholder.
constexpr int kNamedCodes = sizeof kStateNames / sizeof kStateNames[0];

// The items sent by each encode, in this order. The dispatch usage is left out because it is
// optional and encode adds it separately.
constexpr KZ_Specification kTaggedValues[] = {
    KZ_STATUS_STATE,      KZ_STATUS_PREVIOUS_STATE, KZ_STATUS_FLAG,          KZ_STATUS_EXIT_STATUS,
    KZ_STATUS_START_TIME, KZ_STATUS_SMT_STATE,      KZ_STATUS_MESSAGE_LEVEL, KZ_STATUS_MESSAGES,
};
constexpr int kTaggedValueCount = sizeof kTaggedValues / sizeof kTaggedValues[0];

const char* const kAttachLabel = "void Status::dispatchUsage(DispatchUsage*)";

}  // namespace

Status::Status() = default;
Status::~Status() = default;

int Status::state(state_code code) {
    state_ = code;
    return 0;
}

const char* Status::stateName(int code) {
    if (code >= 0 && code < kNamedCodes) {
        return kStateNames[code];
    }
    // The text lives in a per-thread buffer, so a caller that needs two out-of-range codes at once
    // must copy the first.
    static thread_local char number[16];
    std::snprintf(number, sizeof number, "%d", code);
    return number;
}

bool Status::isTerminated() const {
    // Switches on the int because 5, 6, 7, 19 and 20 have no enumerator. Whatever is not listed
    // counts as terminated, including 0 (idle), 9 and codes outside the table.
    switch (static_cast<int>(state_)) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
        case 10:
        case 18:
        case 19:
        case 20:
            return false;
        default:
            return true;
    }
}

int Status::startTime(long long seconds) {
    start_time_ = seconds;
    return 0;
}

void Status::setMessage(const string& text, int level) {
    messages_.insert(text);
    // The level only rises: levels 2, 5, 3 leave 5, until clearMessages puts it back to 0.
    if (level > msg_level_) {
        msg_level_ = level;
    }
}

void Status::clearMessages() {
    messages_.clear();
    msg_level_ = 0;
}

void Status::dispatchUsage(DispatchUsage* usage) {
    // Attaching the object already held is a no-op, so its reference count does not move.
    if (usage != usage_.get()) {
        usage_.reset(usage, kAttachLabel);
    }
}

void Status::update(Status& other) {
    if (&other == this) {
        return;
    }
    // The dispatch usage and the recorder stay as they are: both belong to this object's own
    // surroundings, not to the reported state.
    state_ = other.state_;
    prev_state_ = other.prev_state_;
    flag_ = other.flag_;
    exit_status_ = other.exit_status_;
    start_time_ = other.start_time_;
    smt_state_ = other.smt_state_;
    msg_level_ = other.msg_level_;
    messages_ = other.messages_;
}

int Status::encode(KzStream& stream) {
    static const char* fn = "virtual int Status::encode(KzStream&)";
    if (!route_variables(*this, stream, kTaggedValues, kTaggedValueCount, fn)) {
        return 0;
    }
    // Without a usage the item is simply absent, and a receiver keeps whatever usage it already
    // has.
    if (usage_) {
        static const KZ_Specification usage[] = {KZ_STATUS_DISPATCH_USAGE};
        return route_variables(*this, stream, usage, 1, fn);
    }
    return 1;
}

int Status::decode(KZ_Specification specification, KzStream& stream) {
    if (specification == KZ_STATUS_DISPATCH_USAGE) {
        if (usage_) {
            // Filled in place, so other holders of the same usage see the new figures as well.
            return decode_into(stream, *usage_);
        }
        auto* made = new DispatchUsage();
        // Attached only once the whole body has been read; a failure leaves the status without a
        // usage, as before.
        if (!decode_into(stream, *made)) {
            delete made;
            return 0;
        }
        dispatchUsage(made);
        return 1;
    }
    Element* value = nullptr;
    if (!Element::route_decode(stream, value)) {
        return 0;
    }
    if (auto* object = dynamic_cast<Context*>(value)) {
        // No item of a Status but the dispatch usage is an object: one under a value's tag is a broken
        // body, one under a tag of no item is ignored. Nobody else has seen it, and a Context's
        // deallocate() would keep it.
        delete object;
        // An object under 34003 answers 0 and fails the decode; one under 34050 is dropped and
        // answers 1.
        return specification >= KZ_STATUS_STATE && specification < KZ_STATUS_DISPATCH_USAGE ? 0 : 1;
    }
    return insert(specification, value);
}

Element* Status::fetch(KZ_Specification specification) {
    switch (specification) {
        case KZ_STATUS_STATE:
            return Element::allocate_int(state_);
        case KZ_STATUS_PREVIOUS_STATE:
            return Element::allocate_int(prev_state_);
        case KZ_STATUS_FLAG:
            return Element::allocate_int(flag_);
        case KZ_STATUS_EXIT_STATUS:
            return Element::allocate_int(exit_status_);
        case KZ_STATUS_START_TIME:
            return Element::allocate_int64(start_time_);
        case KZ_STATUS_SMT_STATE:
            return Element::allocate_int(smt_state_);
        case KZ_STATUS_MESSAGE_LEVEL:
            return Element::allocate_int(msg_level_);
        case KZ_STATUS_MESSAGES:
            return Element::allocate_array(messages_);
        case KZ_STATUS_DISPATCH_USAGE:
            // Hands out the attached object itself, or null, while the other items are new
            // Elements made for the caller.
            return usage_.get();
        default:
            return nullptr;
    }
}

int Status::do_insert(KZ_Specification specification, Element* value) {
    int number = 0;
    switch (specification) {
        case KZ_STATUS_STATE:
            if (!element_int(value, number)) {
                return 0;
            }
            // No range check: an unnamed code is kept and stateName shows it as a number.
            state_ = static_cast<state_code>(number);
            return 1;
        case KZ_STATUS_PREVIOUS_STATE:
            if (!element_int(value, number)) {
                return 0;
            }
            prev_state_ = static_cast<state_code>(number);
            return 1;
        case KZ_STATUS_FLAG:
            return element_int(value, flag_);
        case KZ_STATUS_EXIT_STATUS:
            return element_int(value, exit_status_);
        case KZ_STATUS_START_TIME:
            return element_int64(value, start_time_);
        case KZ_STATUS_SMT_STATE:
            return element_int(value, smt_state_);
        case KZ_STATUS_MESSAGE_LEVEL:
            return element_int(value, msg_level_);
        case KZ_STATUS_MESSAGES:
            if (value == nullptr || value->type() != KZ_ARRAY) {
                return 0;
            }
            return value->to_vector(messages_);
        default:
            // An unknown item counts as accepted, so a body with additional items can still be
            // decoded.
            return 1;
    }
}

int Status::routeFastPath(KzStream& stream) {
    // The two codes travel as plain ints through locals, because the stream cannot route into the
    // enum members; they are stored after the other values have been read.
    int state = state_;
    int prev = prev_state_;
    if (!stream.route(state) || !stream.route(prev) || !stream.route(flag_) || !stream.route(exit_status_) ||
        !stream.route(start_time_) || !stream.route(smt_state_) || !stream.route(msg_level_) ||
        !stream.route(static_cast<GenericVector&>(messages_))) {
        return 0;
    }
    if (stream.decoding()) {
        state_ = static_cast<state_code>(state);
        prev_state_ = static_cast<state_code>(prev);
    }
    // The usage is optional here too: the three functions make an empty one, attach a decoded one
    // and destroy one that is not to be kept.
    return route_fast_optional(
        stream, usage_.get(), [] { return new DispatchUsage(); },
        [this](DispatchUsage* u) { dispatchUsage(u); }, [](DispatchUsage* u) { delete u; });
}

Context* make_status() {
    return new Status();
}

void register_status_allocators() {
    ContextFactory::add_context_allocator(KZ_STATUS, make_status);
}
