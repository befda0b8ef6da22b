/*
 * Moves one task of a node through a stream in two ways and keeps its requirement and instance
 * lists. In the tagged way encode lists field numbers, fetch supplies the value for a number, and
 * decode and do_insert take values back in. The fast path routes the same fields by position,
 * without numbers.
 */
#include "kzrapi/model/Task.h"

#include "kzrapi/model/JobRoute.h"
#include "kzrapi/stream/KzStream.h"

namespace {

constexpr KZ_Specification kIndex = 37001;
constexpr KZ_Specification kName = 37002;
constexpr KZ_Specification kType = 37003;
constexpr KZ_Specification kPerMachine = 37004;
constexpr KZ_Specification kNumTasks = 37005;
constexpr KZ_Specification kTaskIds = 37006;
constexpr KZ_Specification kTaskVars = 37007;
constexpr KZ_Specification kResourceReqs = 37008;
constexpr KZ_Specification kInstances = 37009;

}  // namespace

int Task::matches(Element* key) const {
    int index = 0;
    // The conversion is tested first: index starts at 0, so a key that is not an integer could
    // otherwise match task 0.
    return element_int(key, index) && index == index_;
}

void Task::addResourceReq(const string& name, long long value) {
    UiLink<KzResourceReq>* cursor = nullptr;
    for (KzResourceReq* r = reqs_.next(cursor); r != nullptr; r = reqs_.next(cursor)) {
        if (r->name() == name) {
            // A name already present is overwritten, not summed: 100 and then 200 under one name
            // leaves a single requirement of 200.
            r->value(value);
            return;
        }
    }
    cursor = nullptr;
    reqs_.insert_last(new KzResourceReq(name, value, 1), cursor);
}

// Appends without looking for an instance of the same id, and leaves num_tasks_ and task_ids_ as
// they are.
void Task::addTaskInstance(TaskInstance* instance) {
    UiLink<TaskInstance>* cursor = nullptr;
    instances_.insert_last(instance, cursor);
}

int Task::encode(KzStream& stream) {
    static const KZ_Specification specs[] = {kIndex,   kName,     kType,         kPerMachine, kNumTasks,
                                             kTaskIds, kTaskVars, kResourceReqs, kInstances};
    return route_variables(*this, stream, specs, 9, "virtual int Task::encode(KzStream&)");
}

int Task::decode(KZ_Specification specification, KzStream& stream) {
    switch (specification) {
        // The three nested members are filled in place here; do_insert has no case for them and
        // would drop their values while returning 1.
        case kTaskVars:
            return decode_into(stream, task_vars_);
        case kResourceReqs:
            return decode_into(stream, reqs_);
        case kInstances:
            return decode_into(stream, instances_);
        default:
            return Context::decode(specification, stream);
    }
}

Element* Task::fetch(KZ_Specification specification) {
    switch (specification) {
        case kIndex:
            return Element::allocate_int(index_);
        case kName:
            return Element::allocate_string(name_);
        case kType:
            return Element::allocate_int(type_);
        case kPerMachine:
            return Element::allocate_int(per_machine_);
        case kNumTasks:
            return Element::allocate_int(num_tasks_);
        case kTaskIds:
            return allocate_int_vector(task_ids_);
        case kTaskVars:
            // From here on the member itself is handed out, not an element allocated for the call
            // as for the plain fields.
            return &task_vars_;
        case kResourceReqs:
            return &reqs_;
        case kInstances:
            return &instances_;
        default:
            return nullptr;
    }
}

int Task::do_insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case kIndex:
            return element_int(value, index_);
        case kName:
            return element_string(value, name_);
        case kType:
            return element_int(value, type_);
        case kPerMachine:
            return element_int(value, per_machine_);
        case kNumTasks:
            return element_int(value, num_tasks_);
        case kTaskIds:
            return element_int_vector(value, task_ids_);
        default:
            return 1;
    }
}

int Task::routeFastPath(KzStream& stream) {
    // The order is the format, so reader and writer must share it; && stops at the first failure,
    // leaving later fields untouched.
    return stream.route(index_) && stream.route(name_) && stream.route(type_) && stream.route(per_machine_) &&
           stream.route(num_tasks_) && task_ids_.route(stream) && task_vars_.routeFastPath(stream) &&
           reqs_.routeFastPath(stream) && instances_.routeFastPath(stream);
}
