/*
 * Routes a job step's name, number and optional variables, and for a list also the steps it holds,
 * in a tagged and a fast form. In the tagged form encode sends items that fetch supplies, while
 * decode reads nested objects in place and leaves plain values to do_insert. StepList handles its
 * own item and hands the rest to JobStep. The fast form carries no tags, so both sides must route
 * the fields in the same order.
 */
#include "kzrapi/model/JobStep.h"

#include <atomic>

#include "kzrapi/model/JobRoute.h"
#include "kzrapi/stream/KzStream.h"

namespace {

constexpr KZ_Specification kName = 23001;
constexpr KZ_Specification kNumber = 23002;
constexpr KZ_Specification kStepVars = 23003;
constexpr KZ_Specification kSteps = 23010;

}  // namespace

JobStep::~JobStep() {
    // The variables are owned here, so a pointer obtained from stepVars() or fetch() is dead after
    // this.
    delete step_vars_;
    successors_.destroy();
}

int JobStep::matches(Element* key) const {
    int number = 0;
    return element_int(key, number) && number == number_;
}

void JobStep::stepVars(StepVars* vars) {
    // Without this test, passing the object already held would delete it and keep a dangling
    // pointer.
    if (vars != step_vars_) {
        delete step_vars_;
        step_vars_ = vars;
    }
}

void JobStep::addSucc(Step* step) {
    successors_.insert_last(step);
}

void JobStep::removeSucc(Step* step) {
    UiLink<Step>* cursor = nullptr;
    successors_.delete_elem(step, cursor);
}

int JobStep::encode(KzStream& stream) {
    // kStepVars has to stay last, because encode drops it by passing a count of 2 instead of 3.
    static const KZ_Specification specs[] = {kName, kNumber, kStepVars};
    // The variables are left out when the job step has none.
    return route_variables(*this, stream, specs, step_vars_ != nullptr ? 3 : 2,
                           "virtual int JobStep::encode(KzStream&)");
}

int JobStep::decode(KZ_Specification specification, KzStream& stream) {
    if (specification == kStepVars) {
        if (step_vars_ == nullptr) {
            step_vars_ = new StepVars();
        }
        return decode_into(stream, *step_vars_);
    }
    return Context::decode(specification, stream);
}

Element* JobStep::fetch(KZ_Specification specification) {
    switch (specification) {
        case kName:
            return Element::allocate_string(name_);
        case kNumber:
            return Element::allocate_int(number_);
        case kStepVars:
            // This is the member itself, not a new Element as for the name and number; the job
            // step still owns it.
            return step_vars_;
        default:
            return nullptr;
    }
}

int JobStep::do_insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case kName:
            return element_string(value, name_);
        case kNumber:
            return element_int(value, number_);
        default:
            // An unknown specification is ignored and counts as success, so an extra item does not
            // fail the decode.
            return 1;
    }
}

int JobStep::routeFastPath(KzStream& stream) {
    if (!stream.route(name_) || !stream.route(number_)) {
        return 0;
    }
    // When decoding, newly made variables are stored only once read whole; if reading fails they
    // are deleted and the member stays null.
    return route_fast_optional(
        stream, step_vars_, [] { return new StepVars(); }, [this](StepVars* v) { step_vars_ = v; },
        [](StepVars* v) { delete v; });
}

// StepList

StepList::StepList() {
    // Named "StepList." and a running number of the process.
    static std::atomic<int> made{0};
    // fetch_add gives the value before the increment, so the first list is "StepList.0"; the
    // atomic counter keeps numbers distinct across threads.
    name(string("StepList.") + ::to_string(static_cast<long long>(made.fetch_add(1))));
}

JobStep* StepList::getFirstJobStep(cursor_t& cursor) {
    // A null cursor makes next() start at the head, so this call must come before getNextJobStep
    // on the same cursor.
    cursor = nullptr;
    return steps_.next(cursor);
}

JobStep* StepList::getNextJobStep(cursor_t& cursor) {
    return steps_.next(cursor);
}

void StepList::addJobStep(JobStep* step) {
    cursor_t cursor = nullptr;
    steps_.insert_last(step, cursor);
}

int StepList::encode(KzStream& stream) {
    static const KZ_Specification specs[] = {kSteps};
    return JobStep::encode(stream) &&
           route_variables(*this, stream, specs, 1, "virtual int StepList::encode(KzStream&)");
}

int StepList::decode(KZ_Specification specification, KzStream& stream) {
    if (specification == kSteps) {
        return decode_into(stream, steps_);
    }
    return JobStep::decode(specification, stream);
}

Element* StepList::fetch(KZ_Specification specification) {
    if (specification == kSteps) {
        return &steps_;
    }
    return JobStep::fetch(specification);
}

int StepList::routeFastPath(KzStream& stream) {
    return JobStep::routeFastPath(stream) && steps_.routeFastPath(stream);
}
