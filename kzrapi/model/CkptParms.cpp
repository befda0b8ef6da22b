/*
 * Carries checkpoint orders and checkpoint progress reports over a stream as numbered items, and
 * applies a received report to its step. For both kinds of object the encoding methods choose
 * which numbers go out, fetch() gives the value behind a number and do_insert() stores a received
 * one, so the three have to agree on the numbers. PolyfoldCkptParms layers its own items over
 * those of CkptParms and passes numbers it does not know down to it. Nested objects, the
 * credential and the remote command parameters, are optional and are decoded into new objects
 * instead of through do_insert(). A separate helper picks the newer of two checkpoint files.
 */
#include "kzrapi/model/CkptParms.h"

#include <sys/stat.h>
#include <unistd.h>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/JobRoute.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/stream/KzStream.h"

namespace {

// CkptParms items.
constexpr KZ_Specification kStepId = 46001;
constexpr KZ_Specification kHost = 46002;
constexpr KZ_Specification kOriginPort = 46003;
constexpr KZ_Specification kLimitsAsGiven = 46004;
constexpr KZ_Specification kLimitName = 46005;
constexpr KZ_Specification kLimitHard = 46006;
constexpr KZ_Specification kLimitSoft = 46007;
constexpr KZ_Specification kKind = 46008;
constexpr KZ_Specification kContinue = 46009;
constexpr KZ_Specification kRemoteAnswer = 46010;
// PolyfoldCkptParms items.
constexpr KZ_Specification kPolyfoldJobId = 46101;
constexpr KZ_Specification kCkptDirectory = 46102;
constexpr KZ_Specification kLimitMark = 46103;
constexpr KZ_Specification kSecondName = 46104;
constexpr KZ_Specification kSecondHard = 46105;
constexpr KZ_Specification kSecondSoft = 46106;
constexpr KZ_Specification kCredential = 46107;
// CkptUpdateData items.
constexpr KZ_Specification kUpdStepId = 47001;
constexpr KZ_Specification kUpdEvent = 47002;
constexpr KZ_Specification kUpdStart = 47003;
constexpr KZ_Specification kUpdEnd = 47004;
constexpr KZ_Specification kUpdReturnCode = 47005;
constexpr KZ_Specification kUpdWallClock = 47006;
constexpr KZ_Specification kUpdMessage = 47007;
constexpr KZ_Specification kUpdResponse = 47008;
constexpr KZ_Specification kUpdRemote = 47009;

}  // namespace

// ---- CkptParms

void CkptParms::protect(int code) {
    // Stamps the order with the command code and the effective user id of the calling process, so
    // it has to run under the identity that the order should carry.
    cmdCode(code);
    uid(static_cast<int>(::geteuid()));
}

// Copies the nine order items and the remote answer flag. What the base class holds, such as the
// command code and uid set by protect(), is not touched, and a caller that needs it must set it
// separately.
void CkptParms::assignOrder(const CkptParms& other) {
    step_id_ = other.step_id_;
    host_ = other.host_;
    origin_port_ = other.origin_port_;
    limits_as_given_ = other.limits_as_given_;
    limit_ = other.limit_;
    kind_ = other.kind_;
    continue_ = other.continue_;
    remote_answer_ = other.remote_answer_;
}

int CkptParms::encodeOwn(KzStream& stream) {
    // A new item needs an entry here and a case in both fetch() and do_insert(). The length is
    // passed below as a literal 9 and has to grow with the array, or the added item is not sent.
    static const KZ_Specification specs[] = {kStepId,    kHost,      kOriginPort, kLimitsAsGiven, kLimitName,
                                             kLimitHard, kLimitSoft, kKind,       kContinue};
    static const KZ_Specification answer[] = {kRemoteAnswer};
    static const char* fn = "virtual int CkptParms::encode(KzStream&)";
    // The answer flag only with the routing of another cluster's command, which it is about.
    return route_variables(*this, stream, specs, 9, fn) &&
           (remote() == nullptr || route_variables(*this, stream, answer, 1, fn));
}

// Makes a new Element from the current field value for this class's own numbers; any other number
// is left to the base class, which keeps the base items reachable through the same call.
Element* CkptParms::fetch(KZ_Specification specification) {
    switch (specification) {
        case kStepId:
            return Element::allocate_string(step_id_);
        case kHost:
            return Element::allocate_string(host_);
        case kOriginPort:
            return Element::allocate_int(origin_port_);
        case kLimitsAsGiven:
            return Element::allocate_int(limits_as_given_);
        case kLimitName:
            return Element::allocate_string(limit_.name);
        case kLimitHard:
            return Element::allocate_int64(limit_.hard);
        case kLimitSoft:
            return Element::allocate_int64(limit_.soft);
        case kKind:
            return Element::allocate_int(kind_);
        case kContinue:
            return Element::allocate_int(continue_);
        case kRemoteAnswer:
            return Element::allocate_int(remote_answer_);
        default:
            return CmdParms::fetch(specification);
    }
}

// The receiving side of fetch(), with the same ten numbers and the same value types. A number
// whose type differs between the two would be sent in one form and read in another.
int CkptParms::do_insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case kStepId:
            return element_string(value, step_id_);
        case kHost:
            return element_string(value, host_);
        case kOriginPort:
            return element_int(value, origin_port_);
        case kLimitsAsGiven:
            return element_int(value, limits_as_given_);
        case kLimitName:
            return element_string(value, limit_.name);
        case kLimitHard:
            return element_int64(value, limit_.hard);
        case kLimitSoft:
            return element_int64(value, limit_.soft);
        case kKind:
            return element_int(value, kind_);
        case kContinue:
            return element_int(value, continue_);
        case kRemoteAnswer:
            return element_int(value, remote_answer_);
        default:
            return CmdParms::do_insert(specification, value);
    }
}

// ---- PolyfoldCkptParms

PolyfoldCkptParms::PolyfoldCkptParms(const CkptParms& parms) : CkptParms(parms.cmdType()) {
    // The base constructor above receives only the command type, so the order items are copied
    // here. The Polyfold items and the credential keep their initial values until they are set.
    assignOrder(parms);
}

void PolyfoldCkptParms::credential(Credential* c) {
    credential_.reset(c, "void PolyfoldCkptParms::credential(Credential*)");
}

int PolyfoldCkptParms::encodeOwn(KzStream& stream) {
    static const char* fn = "virtual int PolyfoldCkptParms::encode(KzStream&)";
    static const KZ_Specification specs[] = {kPolyfoldJobId, kCkptDirectory, kLimitMark,
                                             kSecondName,    kSecondHard,    kSecondSoft};
    static const KZ_Specification cred[] = {kCredential};
    // The base items go first, then the six of this class, and the first failure ends the
    // encoding, so nothing further is written after an item that could not be sent.
    if (!CkptParms::encodeOwn(stream) || !route_variables(*this, stream, specs, 6, fn)) {
        return 0;
    }
    // Having no credential counts as success and sends nothing for it, so the receiver's decode()
    // is then not called for that number.
    return credential_ == nullptr || route_variables(*this, stream, cred, 1, fn);
}

int PolyfoldCkptParms::decode(KZ_Specification specification, KzStream& stream) {
    if (specification != kCredential) {
        return CkptParms::decode(specification, stream);
    }
    // Always into a new credential: one held may be shared.
    Ref<Credential> made(new Credential(), "int PolyfoldCkptParms::decode(KZ_Specification, KzStream&)");
    // The held credential is replaced only after the new one has been read completely; a failed
    // read leaves the old one in place.
    if (!decode_into(stream, *made)) {
        return 0;
    }
    credential(made.get());
    return 1;
}

Element* PolyfoldCkptParms::fetch(KZ_Specification specification) {
    switch (specification) {
        case kPolyfoldJobId:
            return Element::allocate_string(polyfold_job_id_);
        case kCkptDirectory:
            return Element::allocate_string(ckpt_directory_);
        case kLimitMark:
            return Element::allocate_int(limit_mark_);
        case kSecondName:
            return Element::allocate_string(second_limit_.name);
        case kSecondHard:
            return Element::allocate_int64(second_limit_.hard);
        case kSecondSoft:
            return Element::allocate_int64(second_limit_.soft);
        case kCredential:
            // Hands out the held object itself, not a new Element as the cases above do, and null
            // when there is none. encodeOwn() tests for null before it asks for this item.
            return credential_.get();
        default:
            return CkptParms::fetch(specification);
    }
}

// The credential has no case here because decode() takes that number before it can arrive as a
// plain value.
int PolyfoldCkptParms::do_insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case kPolyfoldJobId:
            return element_string(value, polyfold_job_id_);
        case kCkptDirectory:
            return element_string(value, ckpt_directory_);
        case kLimitMark:
            return element_int(value, limit_mark_);
        case kSecondName:
            return element_string(value, second_limit_.name);
        case kSecondHard:
            return element_int64(value, second_limit_.hard);
        case kSecondSoft:
            return element_int64(value, second_limit_.soft);
        default:
            return CkptParms::do_insert(specification, value);
    }
}

// ---- CkptUpdateData

const char* CkptUpdateData::eventName(int event) {
    // The event is a plain int that may have come from a peer, so a value outside the known ones
    // still yields a printable name instead of null.
    switch (event) {
        case REQUEST:
            return "CKPT_REQUEST";
        case STARTED:
            return "CKPT_START";
        case ENDED_VACATE:
            return "CKPT_END_VACATE";
        case ENDED:
            return "CKPT_END";
        case START_FAILED:
            return "CKPT_START_FAILURE";
        default:
            return "CKPT_UNKNOWN_EVENT";
    }
}

const char* CkptUpdateData::eventName() const {
    return eventName(event_);
}

int CkptUpdateData::processData(Step* step) {
    // Both end events share one handler, since either way the step is no longer being
    // checkpointed. The result of a request is passed on, while the start, end and failure
    // handlers return 0, as does an unknown event after it is logged.
    switch (event_) {
        case REQUEST:
            return requestCkpt(step);
        case STARTED:
            return processCkptStart(step);
        case ENDED_VACATE:
        case ENDED:
            return processCkptEnd(step);
        case START_FAILED:
            return processCkptStartFail(step);
        default:
            dprintfx(D_ALWAYS, "CKPT: Step %s: checkpoint update with unknown event %d is ignored.\n",
                     step_id_.data(), event_);
            return 0;
    }
}

int CkptUpdateData::processCkptStart(Step* step) {
    if (step == nullptr) {
        return 0;
    }
    // Sets the mark that processCkptEnd() and processCkptStartFail() take off again. A step
    // reported as started keeps it until one of those events is processed.
    step->checkpointing(1);
    return 0;
}

int CkptUpdateData::processCkptEnd(Step* step) {
    if (step != nullptr) {
        step->checkpointing(0);
    }
    return 0;
}

int CkptUpdateData::processCkptStartFail(Step* step) {
    if (step != nullptr) {
        // A start that failed is followed by no end handling in this call, so the mark is cleared
        // here as well. A null step is ignored.
        step->checkpointing(0);
    }
    return 0;
}

// Copies the eight plain items only. The remote command parameters are not copied, and this object
// keeps whatever it held for them.
void CkptUpdateData::assign(const CkptUpdateData& other) {
    step_id_ = other.step_id_;
    event_ = other.event_;
    start_time_ = other.start_time_;
    end_time_ = other.end_time_;
    return_code_ = other.return_code_;
    wall_clock_ = other.wall_clock_;
    message_ = other.message_;
    response_ = other.response_;
}

int CkptUpdateData::encode(KzStream& stream) {
    static const KZ_Specification specs[] = {kUpdStepId,     kUpdEvent,     kUpdStart,   kUpdEnd,
                                             kUpdReturnCode, kUpdWallClock, kUpdMessage, kUpdResponse};
    static const KZ_Specification remote[] = {kUpdRemote};
    static const char* fn = "virtual int CkptUpdateData::encode(KzStream&)";
    // The eight plain items go first, and the remote parameters follow only when they are present.
    // The literal 8 has to match the length of the array above.
    return route_variables(*this, stream, specs, 8, fn) &&
           (remote_ == nullptr || route_variables(*this, stream, remote, 1, fn));
}

int CkptUpdateData::decode(KZ_Specification specification, KzStream& stream) {
    if (specification != kUpdRemote) {
        return Context::decode(specification, stream);
    }
    Ref<RemoteCmdParms> made(new RemoteCmdParms(), "int CkptUpdateData::decode(KZ_Specification, KzStream&)");
    // Reads into a new object, so a failure partway leaves the remote parameters held so far
    // unchanged.
    if (!decode_into(stream, *made)) {
        return 0;
    }
    remote(made.get());
    return 1;
}

Element* CkptUpdateData::fetch(KZ_Specification specification) {
    switch (specification) {
        case kUpdStepId:
            return Element::allocate_string(step_id_);
        case kUpdEvent:
            return Element::allocate_int(event_);
        case kUpdStart:
            return Element::allocate_int64(start_time_);
        case kUpdEnd:
            return Element::allocate_int64(end_time_);
        case kUpdReturnCode:
            return Element::allocate_int(return_code_);
        case kUpdWallClock:
            return Element::allocate_int(wall_clock_);
        case kUpdMessage:
            return Element::allocate_string(message_);
        case kUpdResponse:
            return Element::allocate_int(response_);
        case kUpdRemote:
            return remote_.get();
        default:
            // There is no base class lookup here, unlike in CkptParms: an unknown number gives
            // null.
            return nullptr;
    }
}

int CkptUpdateData::do_insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case kUpdStepId:
            return element_string(value, step_id_);
        case kUpdEvent:
            return element_int(value, event_);
        case kUpdStart:
            return element_int64(value, start_time_);
        case kUpdEnd:
            return element_int64(value, end_time_);
        case kUpdReturnCode:
            return element_int(value, return_code_);
        case kUpdWallClock:
            return element_int(value, wall_clock_);
        case kUpdMessage:
            return element_string(value, message_);
        case kUpdResponse:
            return element_int(value, response_);
        default:
            // An unknown number is reported as success with nothing stored, so an item this class
            // does not know is no error at this point.
            return 1;
    }
}

// ---- The checkpoint file tag

int getPolyfoldCkptTag(const string& directory) {
    struct stat zero {};
    struct stat one {};
    bool has_zero = ::stat((directory + "/ckpt_0").data(), &zero) == 0;
    bool has_one = ::stat((directory + "/ckpt_1").data(), &one) == 0;
    // Seconds decide first and nanoseconds only break a tie: 100 s 500 ns for ckpt_0 against 100 s
    // 400 ns for ckpt_1 gives 0. Fully equal times also give 0. With neither file present the
    // result is 1, the same as when only ckpt_1 exists, so callers cannot tell these cases apart.
    if (has_zero &&
        (!has_one || zero.st_mtim.tv_sec > one.st_mtim.tv_sec ||
         (zero.st_mtim.tv_sec == one.st_mtim.tv_sec && zero.st_mtim.tv_nsec >= one.st_mtim.tv_nsec))) {
        return 0;
    }
    return 1;
}

void register_ckpt_allocators() {
    // Registers how to create an empty object for each of the three type numbers. This has to run
    // before the factory is asked for one of them; the items are then filled in by decoding.
    ContextFactory::add_context_allocator(KZ_CKPT_PARMS, []() -> Context* { return new CkptParms(); });
    ContextFactory::add_context_allocator(KZ_POLYFOLD_CKPT_PARMS,
                                          []() -> Context* { return new PolyfoldCkptParms(); });
    ContextFactory::add_context_allocator(KZ_CKPT_UPDATE, []() -> Context* { return new CkptUpdateData(); });
}
