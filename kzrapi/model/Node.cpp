#include "kzrapi/model/Node.h"

#include "kzrapi/model/JobRoute.h"
#include "kzrapi/stream/KzStream.h"

namespace {

constexpr KZ_Specification kIndex = 36001;
constexpr KZ_Specification kName = 36002;
constexpr KZ_Specification kMinInstances = 36003;
constexpr KZ_Specification kMaxInstances = 36004;
constexpr KZ_Specification kResourceReqs = 36005;
constexpr KZ_Specification kTasks = 36006;

}  // namespace

int Node::matches(Element* key) const {
    int index = 0;
    return element_int(key, index) && index == index_;
}

int Node::initiatorCount(int withoutMaster) const {
    int count = 0;
    UiLink<Task>* cursor = nullptr;
    for (Task* t = tasks_.next(cursor); t != nullptr; t = tasks_.next(cursor)) {
        if (withoutMaster && t->isMaster()) {
            continue;
        }
        count += t->instancesPerMachine();
    }
    return count;
}

void Node::addTask(Task* task) {
    UiLink<Task>* cursor = nullptr;
    tasks_.insert_last(task, cursor);
}

Task* Node::masterTask() const {
    UiLink<Task>* cursor = nullptr;
    for (Task* t = tasks_.next(cursor); t != nullptr; t = tasks_.next(cursor)) {
        if (t->isMaster()) {
            return t;
        }
    }
    return nullptr;
}

Task* Node::getAnyNonMasterTask() const {
    UiLink<Task>* cursor = nullptr;
    for (Task* t = tasks_.next(cursor); t != nullptr; t = tasks_.next(cursor)) {
        if (!t->isMaster()) {
            return t;
        }
    }
    return nullptr;
}

int Node::encode(KzStream& stream) {
    static const KZ_Specification specs[] = {kIndex,        kName,         kMinInstances,
                                             kMaxInstances, kResourceReqs, kTasks};
    return route_variables(*this, stream, specs, 6, "virtual int Node::encode(KzStream&)");
}

int Node::decode(KZ_Specification specification, KzStream& stream) {
    switch (specification) {
        case kResourceReqs:
            return decode_into(stream, reqs_);
        case kTasks:
            return decode_into(stream, tasks_);
        default:
            return Context::decode(specification, stream);
    }
}

Element* Node::fetch(KZ_Specification specification) {
    switch (specification) {
        case kIndex:
            return Element::allocate_int(index_);
        case kName:
            return Element::allocate_string(name_);
        case kMinInstances:
            return Element::allocate_int(min_instances_);
        case kMaxInstances:
            return Element::allocate_int(max_instances_);
        case kResourceReqs:
            return &reqs_;
        case kTasks:
            return &tasks_;
        default:
            return nullptr;
    }
}

int Node::do_insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case kIndex:
            return element_int(value, index_);
        case kName:
            return element_string(value, name_);
        case kMinInstances:
            return element_int(value, min_instances_);
        case kMaxInstances:
            return element_int(value, max_instances_);
        default:
            return 1;
    }
}

int Node::routeFastPath(KzStream& stream) {
    return stream.route(index_) && stream.route(name_) && stream.route(min_instances_) &&
           stream.route(max_instances_) && reqs_.routeFastPath(stream) && tasks_.routeFastPath(stream);
}
