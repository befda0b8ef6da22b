/*
 * Moves the return data records through a stream in two forms. For the tagged form, encode gives
 * route_variables a list of specification numbers, fetch turns a number into an element for its
 * field, and do_insert, or decode for a list of objects, stores an incoming item. For the fast
 * form, routeFastPath routes the fields in a fixed order without numbers. Derived records put the
 * ReturnData part first in encode and routeFastPath, but in the lookups they try their own numbers
 * first and pass the rest down. A new field therefore has to be added to the number list, the
 * lookups and the fast path together.
 */
#include "kzrapi/model/ReturnData.h"

#include "kzrapi/base/Clock.h"
#include "kzrapi/model/JobRoute.h"
#include "kzrapi/stream/KzStream.h"

namespace {

// These numbers identify the items between peers. Renumbering one makes a peer that keeps the old
// number drop the field silently, because do_insert accepts numbers it does not know.
constexpr KZ_Specification kRc = 341001;
constexpr KZ_Specification kDestHost = 341002;
constexpr KZ_Specification kSocketPort = 341003;
constexpr KZ_Specification kCmd = 341004;
constexpr KZ_Specification kType = 341005;
constexpr KZ_Specification kReturnKind = 341006;
constexpr KZ_Specification kFlags = 341007;
constexpr KZ_Specification kTimestamp = 341008;
constexpr KZ_Specification kJobId = 341009;
constexpr KZ_Specification kMessages = 341010;
// Each derived record has a number range of its own, apart from the 3410xx range of ReturnData.
// That lets its switch hand an unmatched number to the base without the two ever claiming the same
// one.
constexpr KZ_Specification kCkptStep = 343001;
constexpr KZ_Specification kCkptEvent = 343002;
constexpr KZ_Specification kCkptStart = 343003;
constexpr KZ_Specification kCkptEnd = 343004;
constexpr KZ_Specification kCkptResult = 343005;
constexpr KZ_Specification kModifyInts = 344001;
constexpr KZ_Specification kModifyStrings = 344002;
constexpr KZ_Specification kModifyStrings2 = 344003;
constexpr KZ_Specification kQJobs = 345001;
constexpr KZ_Specification kQMclusters = 346001;
constexpr KZ_Specification kQMclusterVersion = 346002;
constexpr KZ_Specification kQClusters = 347001;
constexpr KZ_Specification kQMachines = 348001;
constexpr KZ_Specification kQClassNames = 349001;
constexpr KZ_Specification kQMaximumSlots = 349002;
constexpr KZ_Specification kQFreeSlots = 349003;
constexpr KZ_Specification kQClassConstraints = 349004;
constexpr KZ_Specification kQLocalClassNames = 349005;

}  // namespace

// Replaces the member's default of 0 with the time of construction. In a record built to receive
// data, this value stands until the sender's timestamp is stored over it.
ReturnData::ReturnData() : timestamp(static_cast<int>(kz_time())) {}

int ReturnData::encode(KzStream& stream) {
    static const KZ_Specification specs[] = {kRc,         kDestHost, kSocketPort, kCmd,   kType,
                                             kReturnKind, kFlags,    kTimestamp,  kJobId, kMessages};
    // The count follows the array, so a number added to specs is picked up here. The derived
    // records pass a literal count instead, which must be changed along with their lists: too
    // small drops the last items, too large reads past the array.
    return route_variables(*this, stream, specs, static_cast<int>(sizeof specs / sizeof specs[0]),
                           "virtual int ReturnData::encode(KzStream&)");
}

Element* ReturnData::fetch(KZ_Specification specification) {
    switch (specification) {
        case kRc:
            return Element::allocate_int(rc);
        case kDestHost:
            return Element::allocate_string(desthostname);
        case kSocketPort:
            return Element::allocate_int(socketport);
        case kCmd:
            return Element::allocate_int(cmd);
        case kType:
            return Element::allocate_int(type);
        case kReturnKind:
            return Element::allocate_int(returnKind);
        case kFlags:
            return Element::allocate_int(flags);
        case kTimestamp:
            return Element::allocate_int(timestamp);
        case kJobId:
            return Element::allocate_string(jobId);
        case kMessages:
            return Element::allocate_string(messages);
        default:
            // No element exists for an unknown number. Derived records end up here too, after
            // their own numbers and the base ones have failed to match.
            return nullptr;
    }
}

int ReturnData::do_insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case kRc:
            return element_int(value, rc);
        case kDestHost:
            return element_string(value, desthostname);
        case kSocketPort:
            return element_int(value, socketport);
        case kCmd:
            return element_int(value, cmd);
        case kType:
            return element_int(value, type);
        case kReturnKind:
            return element_int(value, returnKind);
        case kFlags:
            return element_int(value, flags);
        case kTimestamp:
            return element_int(value, timestamp);
        case kJobId:
            return element_string(value, jobId);
        case kMessages:
            return element_string(value, messages);
        default:
            // An unknown number counts as success and stores nothing, so an extra item from a peer
            // is passed over instead of failing the record. A known number returns the result of
            // its conversion.
            return 1;
    }
}

// Position is all that identifies a field here, so both ends must use the same order and the same
// types. The chain stops at the first failure, gives 0 and leaves the later fields unrouted.
int ReturnData::routeFastPath(KzStream& s) {
    return s.route(rc) && s.route(desthostname) && s.route(socketport) && s.route(cmd) && s.route(type) &&
           s.route(returnKind) && s.route(flags) && s.route(timestamp) && s.route(jobId) && s.route(messages);
}

int CkptReturnData::encode(KzStream& stream) {
    static const KZ_Specification specs[] = {kCkptStep, kCkptEvent, kCkptStart, kCkptEnd, kCkptResult};
    // The base items go first, and if they fail none of the checkpoint items are sent. The literal
    // 5 must match the length of specs.
    return ReturnData::encode(stream) &&
           route_variables(*this, stream, specs, 5, "virtual int CkptReturnData::encode(KzStream&)");
}

Element* CkptReturnData::fetch(KZ_Specification specification) {
    switch (specification) {
        case kCkptStep:
            return Element::allocate_string(stepId);
        case kCkptEvent:
            return Element::allocate_int(event);
        case kCkptStart:
            return Element::allocate_int64(startTime);
        case kCkptEnd:
            return Element::allocate_int64(endTime);
        case kCkptResult:
            return Element::allocate_int(ckptReturnCode);
        default:
            return ReturnData::fetch(specification);
    }
}

int CkptReturnData::do_insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case kCkptStep:
            return element_string(value, stepId);
        case kCkptEvent:
            return element_int(value, event);
        // The two times are long long, so they need the int64 helper here just as fetch uses
        // allocate_int64; the plain int pair would not match the field type.
        case kCkptStart:
            return element_int64(value, startTime);
        case kCkptEnd:
            return element_int64(value, endTime);
        case kCkptResult:
            return element_int(value, ckptReturnCode);
        // Base fields such as rc and messages arrive through this branch, since the whole record
        // is filled through the most derived do_insert.
        default:
            return ReturnData::do_insert(specification, value);
    }
}

int CkptReturnData::routeFastPath(KzStream& s) {
    return ReturnData::routeFastPath(s) && s.route(stepId) && s.route(event) && s.route(startTime) &&
           s.route(endTime) && s.route(ckptReturnCode);
}

int ModifyReturnData::encode(KzStream& stream) {
    static const KZ_Specification specs[] = {kModifyInts, kModifyStrings, kModifyStrings2};
    return ReturnData::encode(stream) &&
           route_variables(*this, stream, specs, 3, "virtual int ModifyReturnData::encode(KzStream&)");
}

Element* ModifyReturnData::fetch(KZ_Specification specification) {
    switch (specification) {
        case kModifyInts:
            // Int lists use the allocate_int_vector and element_int_vector pair, while string
            // lists go straight through an array element. A field must keep to the same pair in
            // fetch and do_insert.
            return allocate_int_vector(ints);
        case kModifyStrings:
            return Element::allocate_array(strings);
        case kModifyStrings2:
            return Element::allocate_array(strings2);
        default:
            return ReturnData::fetch(specification);
    }
}

int ModifyReturnData::do_insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case kModifyInts:
            return element_int_vector(value, ints);
        case kModifyStrings:
            // The order of the tests matters: null is ruled out before type() is called, and
            // to_vector runs on arrays alone. A missing or wrongly typed element gives 0 and
            // leaves strings as it was.
            return value != nullptr && value->type() == KZ_ARRAY && value->to_vector(strings);
        case kModifyStrings2:
            return value != nullptr && value->type() == KZ_ARRAY && value->to_vector(strings2);
        default:
            return ReturnData::do_insert(specification, value);
    }
}

int ModifyReturnData::routeFastPath(KzStream& s) {
    return ReturnData::routeFastPath(s) && ints.route(s) && strings.route(s) && strings2.route(s);
}

QJobReturnData::QJobReturnData() {
    // Set in the constructor, before addJob or decode can put a job in the list, so that jobs from
    // either way in are held under the same rule.
    jobs.refCounted = true;
}

int QJobReturnData::encode(KzStream& stream) {
    static const KZ_Specification specs[] = {kQJobs};
    return ReturnData::encode(stream) &&
           route_variables(*this, stream, specs, 1, "virtual int QJobReturnData::encode(KzStream&)");
}

// The job list is filled in place from the stream and has no case in do_insert. If 345001 were
// sent there instead, the base would return 1 and the jobs would be lost without an error.
int QJobReturnData::decode(KZ_Specification specification, KzStream& stream) {
    if (specification == kQJobs) {
        return decode_into(stream, jobs);
    }
    return ReturnData::decode(specification, stream);
}

Element* QJobReturnData::fetch(KZ_Specification specification) {
    if (specification == kQJobs) {
        // Hands out the member itself, not an allocated element as the scalar fields do, so the
        // pointer is good only while this record lives.
        return &jobs;
    }
    return ReturnData::fetch(specification);
}

int QJobReturnData::routeFastPath(KzStream& s) {
    return ReturnData::routeFastPath(s) && jobs.routeFastPath(s);
}

void QJobReturnData::addJob(Job* job) {
    // insert_last wants a cursor to work with; the position is not needed afterwards and is
    // dropped.
    ContextList<Job>::cursor_t cursor = nullptr;
    jobs.insert_last(job, cursor);
}

QMclusterReturnData::QMclusterReturnData() {
    clusters.refCounted = true;
}

int QMclusterReturnData::encode(KzStream& stream) {
    static const KZ_Specification specs[] = {kQMclusters, kQMclusterVersion};
    return ReturnData::encode(stream) &&
           route_variables(*this, stream, specs, 2, "virtual int QMclusterReturnData::encode(KzStream&)");
}

// The two fields of this record come in by different ways: the cluster list is decoded in place
// here, while the version string is an ordinary item and goes through do_insert.
int QMclusterReturnData::decode(KZ_Specification specification, KzStream& stream) {
    if (specification == kQMclusters) {
        return decode_into(stream, clusters);
    }
    return ReturnData::decode(specification, stream);
}

Element* QMclusterReturnData::fetch(KZ_Specification specification) {
    switch (specification) {
        case kQMclusters:
            return &clusters;
        case kQMclusterVersion:
            return Element::allocate_string(version);
        default:
            return ReturnData::fetch(specification);
    }
}

int QMclusterReturnData::do_insert(KZ_Specification specification, Element* value) {
    if (specification == kQMclusterVersion) {
        return element_string(value, version);
    }
    return ReturnData::do_insert(specification, value);
}

int QMclusterReturnData::routeFastPath(KzStream& s) {
    // The version line follows the list, as in the tagged form; swapping the two would make a peer
    // read the string where it expects the list.
    return ReturnData::routeFastPath(s) && clusters.routeFastPath(s) && s.route(version);
}

void QMclusterReturnData::addCluster(KzMCluster* cluster) {
    ContextList<KzMCluster>::cursor_t cursor = nullptr;
    clusters.insert_last(cluster, cursor);
}

QclusterReturnData::QclusterReturnData() {
    clusters.refCounted = true;
}

int QclusterReturnData::encode(KzStream& stream) {
    // kQClusters (347001) and kQMclusters (346001) differ by one letter, and both records name
    // their list clusters. The element types differ, KzCluster here and KzMCluster there, so take
    // care when copying code between them.
    static const KZ_Specification specs[] = {kQClusters};
    return ReturnData::encode(stream) &&
           route_variables(*this, stream, specs, 1, "virtual int QclusterReturnData::encode(KzStream&)");
}

int QclusterReturnData::decode(KZ_Specification specification, KzStream& stream) {
    if (specification == kQClusters) {
        return decode_into(stream, clusters);
    }
    return ReturnData::decode(specification, stream);
}

Element* QclusterReturnData::fetch(KZ_Specification specification) {
    if (specification == kQClusters) {
        return &clusters;
    }
    return ReturnData::fetch(specification);
}

int QclusterReturnData::routeFastPath(KzStream& s) {
    return ReturnData::routeFastPath(s) && clusters.routeFastPath(s);
}

void QclusterReturnData::addCluster(KzCluster* cluster) {
    ContextList<KzCluster>::cursor_t cursor = nullptr;
    clusters.insert_last(cluster, cursor);
}

QmachineReturnData::QmachineReturnData() {
    machines.refCounted = true;
}

int QmachineReturnData::encode(KzStream& stream) {
    static const KZ_Specification specs[] = {kQMachines};
    return ReturnData::encode(stream) &&
           route_variables(*this, stream, specs, 1, "virtual int QmachineReturnData::encode(KzStream&)");
}

// Works as in QJobReturnData: the list has its own branch in decode and fetch, and the ReturnData
// items, rc among them, fall through to the base.
int QmachineReturnData::decode(KZ_Specification specification, KzStream& stream) {
    if (specification == kQMachines) {
        return decode_into(stream, machines);
    }
    return ReturnData::decode(specification, stream);
}

Element* QmachineReturnData::fetch(KZ_Specification specification) {
    if (specification == kQMachines) {
        return &machines;
    }
    return ReturnData::fetch(specification);
}

int QmachineReturnData::routeFastPath(KzStream& s) {
    return ReturnData::routeFastPath(s) && machines.routeFastPath(s);
}

void QmachineReturnData::addMachine(KzMachine* machine) {
    ContextList<KzMachine>::cursor_t cursor = nullptr;
    machines.insert_last(machine, cursor);
}

int QclassReturnData::encode(KzStream& stream) {
    static const KZ_Specification specs[] = {kQClassNames, kQMaximumSlots, kQFreeSlots, kQClassConstraints,
                                             kQLocalClassNames};
    // All five items are plain lists of strings or ints, so this record needs no decode override;
    // do_insert stores them.
    return ReturnData::encode(stream) &&
           route_variables(*this, stream, specs, 5, "virtual int QclassReturnData::encode(KzStream&)");
}

Element* QclassReturnData::fetch(KZ_Specification specification) {
    switch (specification) {
        case kQClassNames:
            return Element::allocate_array(classNames);
        case kQMaximumSlots:
            return allocate_int_vector(maximumSlots);
        case kQFreeSlots:
            return allocate_int_vector(freeSlots);
        case kQClassConstraints:
            return allocate_int_vector(classConstraints);
        case kQLocalClassNames:
            return Element::allocate_array(localClassNames);
        default:
            return ReturnData::fetch(specification);
    }
}

// Each list is stored on its own as its item arrives. Entry i of classNames, maximumSlots,
// freeSlots and classConstraints describes one class, so they belong together only once all four
// are in; localClassNames has its own length and must not be indexed along with them.
int QclassReturnData::do_insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case kQClassNames:
            return value != nullptr && value->type() == KZ_ARRAY && value->to_vector(classNames);
        case kQMaximumSlots:
            return element_int_vector(value, maximumSlots);
        case kQFreeSlots:
            return element_int_vector(value, freeSlots);
        case kQClassConstraints:
            return element_int_vector(value, classConstraints);
        case kQLocalClassNames:
            return value != nullptr && value->type() == KZ_ARRAY && value->to_vector(localClassNames);
        default:
            return ReturnData::do_insert(specification, value);
    }
}

int QclassReturnData::routeFastPath(KzStream& s) {
    // The three int lists sit between the two string lists, in the order of specs. They have the
    // same type, so exchanging two of them would still route but would put, say, free slots into
    // maximumSlots.
    return ReturnData::routeFastPath(s) && classNames.route(s) && maximumSlots.route(s) &&
           freeSlots.route(s) && classConstraints.route(s) && localClassNames.route(s);
}
