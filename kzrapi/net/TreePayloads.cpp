/*
 * Moves the fields of the tree payloads to and from a stream as tagged items, and makes payload
 * objects from type codes. On sending, encode picks the items and their order, and route_variable
 * obtains each value through fetch. On receipt, do_insert checks a value's kind and stores it,
 * while the job and the raw buffers of a start order are read directly in decode. Methods that
 * return int answer 1 for success and 0 for failure. The allocation functions go through
 * replaceable hooks shared by the whole process, so these must be in place before payloads are
 * received.
 */
#include "kzrapi/net/TreePayloads.h"

#include <cstdlib>

#include "kzrapi/model/Element.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/stream/NetStream.h"

namespace {

// The received values of the payloads' items: a value of another kind fails the decode.
bool take_string(const Element* value, string& out) {
    // The cast yields null for a null value as well as for an Element of another kind, so both
    // fail here and leave out unchanged.
    const auto* s = dynamic_cast<const StringElement*>(value);
    if (s == nullptr) {
        return false;
    }
    out = s->value;
    return true;
}

bool take_int(const Element* value, int& out) {
    const auto* i = dynamic_cast<const IntegerElement*>(value);
    if (i == nullptr) {
        return false;
    }
    out = i->value;
    return true;
}

// A 64-bit Element, or an integer Element.
bool take_int64(const Element* value, long long& out) {
    // The 64-bit kind is tried first and the integer kind is the fallback. Widening keeps the
    // sign: a received integer of -1 is stored as -1.
    if (const auto* l = dynamic_cast<const Integer64Element*>(value)) {
        out = l->value;
        return true;
    }
    int small = 0;
    if (!take_int(value, small)) {
        return false;
    }
    out = small;
    return true;
}

// Routes the items of specs through fetch (route_variable); stops at the first failure.
int encode_items(Context& c, KzStream& stream, const KZ_Specification* specs, int count) {
    // Items routed before a failure are not taken back. If the second of three fails, the first
    // has already been routed and the third is not tried.
    for (int k = 0; k < count; ++k) {
        if (!c.route_variable(stream, specs[k])) {
            return 0;
        }
    }
    return 1;
}

// Serves both as the initial value of the hook and as the fallback once the hook has been emptied.
// The two makers below work the same way.
JobStartOrder* default_job_start_order(int flag) {
    return new JobStartOrder(flag);
}
HierJobCmd* default_hier_job_cmd() {
    return new HierJobCmd();
}
HierMasterPort* default_hier_master_port() {
    return new HierMasterPort();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// JobStartOrder

std::function<JobStartOrder*(int)> JobStartOrder::_allocFcn = default_job_start_order;

JobStartOrder* JobStartOrder::allocJobStartOrder(int flag) {
    // Calling an empty std::function throws, so an emptied hook has to be tested for before the
    // call.
    return _allocFcn != nullptr ? _allocFcn(flag) : default_job_start_order(flag);
}

JobStartOrder::JobStartOrder(int flag) : flag_(flag) {}

JobStartOrder::~JobStartOrder() = default;

void JobStartOrder::setJob(Job* job) {
    static const char* const label = "void JobStartOrder::setJob(Job*)";
    // Setting the job already held does nothing, so no reference is released or taken for it.
    if (job != job_.get()) {
        job_.reset(job, label);
    }
}

int JobStartOrder::encode(KzStream& stream) {
    static const KZ_Specification specs[] = {KZ_JOB_START_ORDER_STEP_ID, KZ_JOB_START_ORDER_FLAG};
    if (!encode_items(*this, stream, specs, 2)) {
        return 0;
    }
    // An order without a job is still a success: the stream carries only the step id and the flag,
    // and the job item is left out.
    if (job_ == nullptr) {
        return 1;
    }
    return route_variable(stream, KZ_JOB_START_ORDER_JOB);
}

int JobStartOrder::decode(KZ_Specification specification, KzStream& stream) {
    // The buffers are raw bytes rather than Elements, so they must be caught before
    // Context::decode is asked to read them. Their bytes have to be consumed even though nothing
    // is kept, or the next read would start in the middle of a buffer.
    if (specification == KZ_JOB_START_ORDER_BUFFER_1 || specification == KZ_JOB_START_ORDER_BUFFER_2) {
        auto* net = dynamic_cast<NetStream*>(&stream);
        datum buffer{nullptr, 0};
        if (net == nullptr || !net->route(&buffer)) {
            return 0;
        }
        std::free(buffer.dptr);
        return 1;
    }
    if (specification != KZ_JOB_START_ORDER_JOB) {
        return Context::decode(specification, stream);
    }
    // Always into a new job: the one held may be shared.
    Element* received = nullptr;
    if (!Element::route_decode(stream, received)) {
        return 0;
    }
    // The job is replaced only once the received Element proves to be a Job. On either failure the
    // job held before stays in place.
    Job* job = dynamic_cast<Job*>(received);
    if (job == nullptr) {
        kz_discard_received(received);
        return 0;
    }
    setJob(job);
    return 1;
}

// The step id and flag are returned as Elements allocated for the call, but the job is the held
// object itself, or null when there is none.
Element* JobStartOrder::fetch(KZ_Specification specification) {
    switch (specification) {
        case KZ_JOB_START_ORDER_STEP_ID:
            return Element::allocate_string(step_id_);
        case KZ_JOB_START_ORDER_FLAG:
            return Element::allocate_int(flag_);
        case KZ_JOB_START_ORDER_JOB:
            // A Context's deallocate() keeps it: route_variable's release leaves the job alone.
            return job_.get();
        default:
            return Context::fetch(specification);
    }
}

int JobStartOrder::do_insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case KZ_JOB_START_ORDER_STEP_ID:
            return take_string(value, step_id_) ? 1 : 0;
        case KZ_JOB_START_ORDER_FLAG:
            return take_int(value, flag_) ? 1 : 0;
        // Unknown items count as success, so they do not fail the decode. The job item has no case
        // because decode stores it without coming through here.
        default:
            return 1;
    }
}

// ---------------------------------------------------------------------------------------------------------
// HierJobCmd

std::function<HierJobCmd*()> HierJobCmd::_allocFcn = default_hier_job_cmd;

HierJobCmd* HierJobCmd::allocHierJobCmd() {
    return _allocFcn != nullptr ? _allocFcn() : default_hier_job_cmd();
}

HierJobCmd::~HierJobCmd() {
    delete machine_list_;
}

void HierJobCmd::machineList(Vector<string>* list) {
    // Without this test, passing in the list already held would delete it and then keep a pointer
    // to freed memory. Passing null simply drops the current list.
    if (list != machine_list_) {
        delete machine_list_;
        machine_list_ = list;
    }
}

int HierJobCmd::encode(KzStream& stream) {
    // The items are split in two so that the optional machine list can go between them, which
    // keeps the numbers ascending from 112001 to 112007.
    static const KZ_Specification head[] = {KZ_HIER_JOB_CMD_STEP_ID, KZ_HIER_JOB_CMD_COMMAND,
                                            KZ_HIER_JOB_CMD_DISPATCH_TIME};
    static const KZ_Specification tail[] = {KZ_HIER_JOB_CMD_VALUE_PRESENT, KZ_HIER_JOB_CMD_VALUE,
                                            KZ_HIER_JOB_CMD_PREEMPT};
    if (!encode_items(*this, stream, head, 3)) {
        return 0;
    }
    // Only a null list is left out; a list that exists but is empty is still routed. An order
    // therefore carries six items without a list and seven with one.
    if (machine_list_ != nullptr && !route_variable(stream, KZ_HIER_JOB_CMD_MACHINE_LIST)) {
        return 0;
    }
    // The value goes out even when it is marked absent, so a receiver must look at the present
    // mark before using it.
    return encode_items(*this, stream, tail, 3);
}

Element* HierJobCmd::fetch(KZ_Specification specification) {
    switch (specification) {
        case KZ_HIER_JOB_CMD_STEP_ID:
            return Element::allocate_string(step_id_);
        case KZ_HIER_JOB_CMD_COMMAND:
            return Element::allocate_int(command_);
        case KZ_HIER_JOB_CMD_DISPATCH_TIME:
            return Element::allocate_int64(dispatch_time_);
        case KZ_HIER_JOB_CMD_MACHINE_LIST:
            // The list is dereferenced here, so the null test also covers a fetch that does not
            // come from encode.
            return machine_list_ != nullptr ? Element::allocate_array(*machine_list_) : nullptr;
        case KZ_HIER_JOB_CMD_VALUE_PRESENT:
            return Element::allocate_int(value_present_);
        case KZ_HIER_JOB_CMD_VALUE:
            return Element::allocate_int(value_);
        case KZ_HIER_JOB_CMD_PREEMPT:
            return Element::allocate_int(preempt_);
        default:
            return Context::fetch(specification);
    }
}

int HierJobCmd::do_insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case KZ_HIER_JOB_CMD_STEP_ID:
            return take_string(value, step_id_) ? 1 : 0;
        case KZ_HIER_JOB_CMD_COMMAND:
            return take_int(value, command_) ? 1 : 0;
        case KZ_HIER_JOB_CMD_DISPATCH_TIME:
            // An integer Element is accepted for the dispatch time as well as a 64-bit one.
            return take_int64(value, dispatch_time_) ? 1 : 0;
        case KZ_HIER_JOB_CMD_MACHINE_LIST: {
            const auto* array = dynamic_cast<const ArrayElement*>(value);
            if (array == nullptr) {
                return 0;
            }
            // The new list is built only after the kind check, so a wrong Element leaves the old
            // list alone. Handing it to machineList passes ownership and deletes the previous
            // list: a repeated item replaces the names rather than adding to them, and pointers
            // obtained earlier from machineList() become invalid.
            auto* list = new Vector<string>(0, 5);
            array->to_vector(*list);
            machineList(list);
            return 1;
        }
        case KZ_HIER_JOB_CMD_VALUE_PRESENT:
            return take_int(value, value_present_) ? 1 : 0;
        case KZ_HIER_JOB_CMD_VALUE:
            return take_int(value, value_) ? 1 : 0;
        case KZ_HIER_JOB_CMD_PREEMPT:
            return take_int(value, preempt_) ? 1 : 0;
        default:
            return 1;
    }
}

// ---------------------------------------------------------------------------------------------------------
// HierMasterPort

std::function<HierMasterPort*()> HierMasterPort::_allocFcn = default_hier_master_port;

HierMasterPort* HierMasterPort::allocHierMasterPort() {
    return _allocFcn != nullptr ? _allocFcn() : default_hier_master_port();
}

HierMasterPort::HierMasterPort(const string& step_id, int port, const string& host)
    : step_id_(step_id), master_port_(port), master_host_(host) {}

HierMasterPort::~HierMasterPort() = default;

int HierMasterPort::encode(KzStream& stream) {
    static const KZ_Specification specs[] = {KZ_HIER_MASTER_PORT_STEP_ID, KZ_HIER_MASTER_PORT_PORT,
                                             KZ_HIER_MASTER_PORT_HOST};
    // No item is optional here: a notice built by the default constructor still sends an empty
    // step id, port 0 and an empty host.
    return encode_items(*this, stream, specs, 3);
}

Element* HierMasterPort::fetch(KZ_Specification specification) {
    switch (specification) {
        case KZ_HIER_MASTER_PORT_STEP_ID:
            return Element::allocate_string(step_id_);
        case KZ_HIER_MASTER_PORT_PORT:
            return Element::allocate_int(master_port_);
        case KZ_HIER_MASTER_PORT_HOST:
            return Element::allocate_string(master_host_);
        default:
            return Context::fetch(specification);
    }
}

int HierMasterPort::do_insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case KZ_HIER_MASTER_PORT_STEP_ID:
            return take_string(value, step_id_) ? 1 : 0;
        case KZ_HIER_MASTER_PORT_PORT:
            return take_int(value, master_port_) ? 1 : 0;
        case KZ_HIER_MASTER_PORT_HOST:
            return take_string(value, master_host_) ? 1 : 0;
        default:
            return 1;
    }
}

// ---------------------------------------------------------------------------------------------------------

HierarchicalData* allocate_tree_payload(int type) {
    // Each code matches the sub_type of the class it makes, so a new payload class with a hook
    // needs its own case here. Without one its code goes to the factory, which does not consult
    // the hook in this function.
    switch (type) {
        case KZ_JOB_START_ORDER:
            // The 0 is a placeholder that holds until do_insert stores the flag item from the
            // stream.
            return JobStartOrder::allocJobStartOrder(0);
        case KZ_HIER_JOB_CMD:
            return HierJobCmd::allocHierJobCmd();
        case KZ_HIER_MASTER_PORT:
            return HierMasterPort::allocHierMasterPort();
        default: {
            Context* made = ContextFactory::allocate(type);
            auto* payload = dynamic_cast<HierarchicalData*>(made);
            // The factory may make a Context that is not a tree payload. It is deleted here
            // because the null returned would leave the caller no pointer to it; when the factory
            // made nothing, the delete has no effect.
            if (payload == nullptr) {
                delete made;
            }
            return payload;
        }
    }
}
