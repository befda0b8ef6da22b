/*
 * Turns typed values into a type code followed by a body, and back. On encoding, an element's
 * route writes the code through route_type and then its body. On decoding, Element::route_decode
 * reads the code first, picks the given target or has make_element build a receiver, and calls the
 * same route, which then reads just the body. Codes that are not plain values go to
 * ContextFactory, whose table must hold a maker for a type before such an object can be decoded
 * without a target.
 */
#include "kzrapi/model/Element.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "kzrapi/model/Context.h"
#include "kzrapi/stream/KzStream.h"
#include "kzrapi/lib/Vector.h"

namespace {

struct TypeName {
    int type;
    const char* name;
};

// Searched from the top by type_to_string, so the order of rows does not matter as long as no code
// appears twice. A code without a row is still printable, as its number.
constexpr TypeName kTypeNames[] = {
    {KZ_NULL_TYPE, "NULL"},
    {KZ_CLASS_STANZA, "CLASS"},
    {KZ_CLUSTER_STANZA, "CLUSTER"},
    {KZ_GROUP_STANZA, "GROUP"},
    {KZ_MACHINE, "KzMachine"},
    {KZ_USER_STANZA, "USER"},
    {KZ_CONTEXT, "Context"},
    {KZ_INTEGER, "INTEGER"},
    {KZ_JOB, "Job"},
    {KZ_NODE, "Node"},
    {KZ_ADAPTER, "KzAdapter"},
    {KZ_AGGREGATE_ADAPTER, "KzAggregateAdapter"},
    {KZ_SWITCH_ADAPTER, "KzSwitchAdapter"},
    {KZ_STEP, "Step"},
    {KZ_STRING, "STRING"},
    {KZ_CLUSTER_ATTRIBUTE, "KzClusterAttribute"},
    {KZ_RESERVATION, "Reservation"},
    {KZ_MAKE_RESERVATION_PARMS, "KzMakeReservationParms"},
    {KZ_JOB_START_ORDER, "JobStartOrder"},
    {KZ_HIER_JOB_CMD, "HierJobCmd"},
    {KZ_HIER_MASTER_PORT, "HierMasterPort"},
    {KZ_MULTICLUSTER_STANZA, "MULTICLUSTER"},
    {KZ_MACHINE_GROUP_STANZA, "MACHINE_GROUP"},
    {KZ_SCHEDULER_REGISTRATION, "SchedulerRegistration"},
    {KZ_JOB_KEY_SET, "JobKeySet"},
    {KZ_STEP_LIST, "StepList"},
    {KZ_TASK, "Task"},
    {KZ_TASK_INSTANCE, "TaskInstance"},
    {KZ_STEP_VARS, "StepVars"},
    {KZ_TASK_VARS, "TaskVars"},
    {KZ_CREDENTIAL, "Credential"},
    {KZ_DISPATCH_USAGE, "DispatchUsage"},
    {KZ_MACHINE_USAGE, "MachineUsage"},
    {KZ_EVENT_USAGE, "EventUsage"},
    {KZ_RUSAGE, "Rusage"},
    {KZ_RESOURCE_REQ, "KzResourceReq"},
    {KZ_CPU_MANAGER, "CpuManager"},
    {KZ_MCM, "KzMcm"},
    {KZ_PCORE_MANAGER, "PCoreManager"},
    {KZ_PCORE, "KzPCore"},
    {KZ_RUNPOLICY, "KzRunpolicy"},
    {KZ_RUNCLASS, "KzRunclass"},
    {KZ_SWITCH_TABLE, "KzSwitchTable"},
    {KZ_MACHINE_GROUP_INSTANCE, "KzMachineGroupInstance"},
    {KZ_REGION, "KzRegion"},
    {KZ_CKPT_PARMS, "CkptParms"},
    {KZ_POLYFOLD_CKPT_PARMS, "PolyfoldCkptParms"},
    {KZ_CKPT_UPDATE, "CkptUpdateData"},
    {KZ_STATUS, "Status"},
    {KZ_INTEGER64, "INTEGER64"},
    {KZ_FLOAT, "FLOAT"},
    {KZ_ARRAY, "ARRAY"},
};

// Allocators by type code. Written at start-up (and by tests), read by every decoder.
constexpr int kMaxType = 1024;
// Static storage starts out zeroed, so a type has a null maker until one is installed. The entries
// are atomic because decoders may read them while another thread installs a maker.
std::atomic<ContextFactory::Allocator> g_allocators[kMaxType];

}  // namespace

const char* type_to_string(int type) {
    for (const TypeName& t : kTypeNames) {
        if (t.type == type) {
            return t.name;
        }
    }
    // One buffer per thread keeps the returned pointer valid after the call, but the next unknown
    // code in that thread overwrites it. Two unknown codes in a single print call would therefore
    // show the same text.
    static thread_local char unknown[40];
    std::snprintf(unknown, sizeof unknown, "UNKNOWN_TYPE(%d)", type);
    return unknown;
}

Element::~Element() = default;

string& Element::to_string(string& out) const {
    out = "";
    return out;
}
int Element::to_int(int&) const {
    return 0;
}
int Element::to_int64(long long&) const {
    return 0;
}
int Element::to_float(double&) const {
    return 0;
}
int Element::to_vector(Vector<string>&) const {
    return 0;
}

Element* Element::allocate_int(int value) {
    return new IntegerElement(value);
}
Element* Element::allocate_int64(long long value) {
    return new Integer64Element(value);
}
Element* Element::allocate_float(double value) {
    return new FloatElement(value);
}
Element* Element::allocate_string(const string& value) {
    return new StringElement(value);
}
Element* Element::allocate_array(const Vector<string>& values) {
    return new ArrayElement(values);
}

// The type test has to come before the cast, which is unchecked; null and elements of other types
// simply do not match.
bool Element::is_string_with(const Element* e, const char* text) {
    if (e == nullptr || e->type() != KZ_STRING) {
        return false;
    }
    return static_cast<const StringElement*>(e)->value == text;
}

bool Element::string_key_text(const Element* e, string& text) {
    if (e == nullptr || e->type() != KZ_STRING) {
        return false;
    }
    text = static_cast<const StringElement*>(e)->value;
    return true;
}

// Only KZ_INTEGER passes; a 64-bit element is refused even when its value is small. The value 42
// gives the text "42", and on refusal text keeps its old contents.
bool Element::int_key_text(const Element* e, string& text) {
    if (e == nullptr || e->type() != KZ_INTEGER) {
        return false;
    }
    text = ::to_string(static_cast<long long>(static_cast<const IntegerElement*>(e)->value));
    return true;
}

// A new element of a value type, or an object made by the factory.
static Element* make_element(int type) {
    switch (type) {
        case KZ_INTEGER:
            return new IntegerElement();
        case KZ_INTEGER64:
            return new Integer64Element();
        case KZ_FLOAT:
            return new FloatElement();
        case KZ_STRING:
            return new StringElement();
        case KZ_ARRAY:
            return new ArrayElement();
        // Everything that is not a plain value comes from an installed maker; null comes back when
        // the type has none.
        default:
            return ContextFactory::allocate(type);
    }
}

int Element::route_decode(KzStream& stream, Element*& target) {
    if (!stream.decoding()) {
        return 0;
    }
    // Taken before anything is read and held until the function returns, so an element nested in
    // the body takes its own level while this one is still held.
    KzStream::DecodeLevel level(stream);
    if (!level.ok()) {
        return 0;
    }
    int type = 0;
    if (!stream.route(type)) {
        return 0;
    }
    if (target != nullptr) {
        // Compared with sub_type() because that is what route_type writes. On a mismatch the type
        // has already been consumed from the stream, so the caller cannot simply retry with
        // another target.
        if (target->sub_type() != type) {
            return 0;
        }
        return target->route(stream);
    }
    Element* made = make_element(type);
    // Without a receiver the body cannot be read, so an unknown type ends the decoding here with
    // the body still on the stream.
    if (made == nullptr) {
        return 0;
    }
    if (!made->route(stream)) {
        // Nobody else has seen the new element: destroy it outright (a Context's deallocate keeps it).
        delete made;
        return 0;
    }
    // Set only after the whole body has been read, so a failed call leaves the caller's pointer
    // null.
    target = made;
    return 1;
}

// Encoding writes the type first; decoding reads only the body (route_decode has read the type).
static int route_type(KzStream& stream, const Element& e) {
    // Answers 1 when not encoding, so that the callers' && goes on to the body.
    if (!stream.encoding()) {
        return 1;
    }
    int type = e.sub_type();
    return stream.route(type);
}

string& IntegerElement::to_string(string& out) const {
    out = ::to_string(value);
    return out;
}
int IntegerElement::to_int(int& out) const {
    out = value;
    return 1;
}
int IntegerElement::to_int64(long long& out) const {
    out = value;
    return 1;
}
int IntegerElement::to_float(double& out) const {
    out = value;
    return 1;
}
int IntegerElement::route(KzStream& stream) {
    return route_type(stream, *this) && stream.route(value);
}

string& Integer64Element::to_string(string& out) const {
    out = ::to_string(value);
    return out;
}
int Integer64Element::to_int(int& out) const {
    out = static_cast<int>(value);
    return 1;
}
int Integer64Element::to_int64(long long& out) const {
    out = value;
    return 1;
}
int Integer64Element::to_float(double& out) const {
    // A double holds integers exactly up to 2^53; beyond that the result may be rounded, as
    // 9007199254740993 becomes 9007199254740992.
    out = static_cast<double>(value);
    return 1;
}
int Integer64Element::route(KzStream& stream) {
    return route_type(stream, *this) && stream.route(value);
}

string& FloatElement::to_string(string& out) const {
    char text[64];
    // %g keeps six significant digits: 0.5 gives "0.5", but 1234567 gives "1.23457e+06". The text
    // is thus for display; route sends the value itself.
    std::snprintf(text, sizeof text, "%g", value);
    out = text;
    return out;
}
int FloatElement::to_float(double& out) const {
    out = value;
    return 1;
}
int FloatElement::route(KzStream& stream) {
    return route_type(stream, *this) && stream.route(value);
}

string& StringElement::to_string(string& out) const {
    out = value;
    return out;
}
int StringElement::to_int(int& out) const {
    // A string holding a decimal number converts; anything else does not.
    if (value.empty()) {
        return 0;
    }
    char* end = nullptr;
    long v = std::strtol(value.data(), &end, 10);
    // The whole text must be used up: "42" ends at the terminator and converts, while "12a" stops
    // at the 'a' and answers 0 with out untouched. strtol skips leading blanks, so " 42" converts
    // too.
    if (end == nullptr || *end != '\0') {
        return 0;
    }
    out = static_cast<int>(v);
    return 1;
}
int StringElement::route(KzStream& stream) {
    return route_type(stream, *this) && stream.route(value);
}

// The element owns its Vector through a pointer because the header only forward-declares that
// template. Constructors and destructor therefore stand here, where the full type is known.
ArrayElement::ArrayElement() : values(new Vector<string>(0, 5)) {}
ArrayElement::ArrayElement(const Vector<string>& v) : values(new Vector<string>(0, 5)) {
    *values = v;
}
ArrayElement::~ArrayElement() {
    delete values;
}
int ArrayElement::to_vector(Vector<string>& out) const {
    out = *values;
    return 1;
}
// The copy gets a Vector of its own, so deleting either element leaves the other's list in place.
Element* ArrayElement::copy() {
    return new ArrayElement(*values);
}
int ArrayElement::route(KzStream& stream) {
    return route_type(stream, *this) && values->route(stream);
}

// A type outside 0 to 1023 is ignored without notice. The release store pairs with the acquire
// load in allocate.
void ContextFactory::add_context_allocator(int type, Allocator allocator) {
    if (type >= 0 && type < kMaxType) {
        g_allocators[type].store(allocator, std::memory_order_release);
    }
}

Context* ContextFactory::allocate(int type) {
    // The type may come straight from a stream through make_element, so it is checked before it
    // indexes the table.
    if (type < 0 || type >= kMaxType) {
        return nullptr;
    }
    // Loaded once into a local, so that the maker tested for null is the one called even if
    // another thread removes it in between.
    Allocator a = g_allocators[type].load(std::memory_order_acquire);
    return a == nullptr ? nullptr : a();
}

// One Element on a stream. Encoding writes it (a missing element fails); decoding reads into the element
// the slot points at. A slot without an element cannot be filled through a const reference, so decoding
// it fails: vectors of object pointers are decoded element by element with Element::route_decode.
int KzStream::route(Element* const& e) {
    if (e == nullptr) {
        return 0;
    }
    if (encoding()) {
        return e->route(*this);
    }
    if (decoding()) {
        // A local copy is needed because route_decode takes a changeable pointer. As it is not
        // null, decoding fills the existing object and the caller's slot keeps pointing at it.
        Element* target = e;
        return Element::route_decode(*this, target);
    }
    return 0;
}
