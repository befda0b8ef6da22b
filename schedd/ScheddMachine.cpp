/*
 * Keeps a locked list of steps per machine, in which every entry added by enqueueStep owns one
 * step reference that dequeueStep gives back. Scans work on a referenced copy of the list, so
 * callbacks run without the queue lock.
 */
#include "schedd/ScheddMachine.h"

#include <vector>

#include "kzrapi/base/Ref.h"
#include "schedd/ScheddStep.h"

ScheddMachine::ScheddMachine(const string& name) : KzMachine(name) {}

ScheddMachine::~ScheddMachine() {
    queued_steps_.destroy();
}

void ScheddMachine::scanQueuedSteps(const std::function<void(ScheddStep*)>& fn) {
    static const char* label = "virtual void ScheddMachine::scanQueuedSteps(fn)";
    std::vector<Ref<ScheddStep>> steps;
    queue_lock_.p();
    UiLink<ScheddStep>* cursor = nullptr;
    for (ScheddStep* s = queued_steps_.next(cursor); s != nullptr; s = queued_steps_.next(cursor)) {
        // The reference keeps the step alive if it is dequeued before fn reaches it; fn is still
        // called for it, and twice if it was queued twice.
        steps.emplace_back(s, label);
    }
    queue_lock_.v();
    for (Ref<ScheddStep>& s : steps) {
        fn(s.get());
    }
}

void ScheddMachine::enqueueStep(ScheddStep* step) {
    // Taken before the insertion, so no entry is ever visible without its reference.
    step->get_stepRef("virtual void ScheddMachine::enqueueStep(ScheddStep*)");
    queue_lock_.p();
    queued_steps_.insert_last(step);
    queue_lock_.v();
}

void ScheddMachine::dequeueStep(ScheddStep* step) {
    queue_lock_.p();
    UiLink<ScheddStep>* cursor = nullptr;
    ScheddStep* found = queued_steps_.delete_elem(step, cursor);
    queue_lock_.v();
    // A step that was not queued has no reference to give back here.
    if (found != nullptr) {
        found->rel_stepRef("virtual void ScheddMachine::dequeueStep(ScheddStep*)");
    }
}

int ScheddMachine::queuedStepCount() {
    queue_lock_.p();
    int n = queued_steps_.count();
    queue_lock_.v();
    return n;
}

bool ScheddMachine::isQueued(ScheddStep* step) {
    return queuePosition(step) >= 0;
}

// In a queue of A, B, A, step A is at 0 and B at 1. The answer can be outdated once the lock is
// released.
int ScheddMachine::queuePosition(ScheddStep* step) {
    queue_lock_.p();
    int at = -1;
    int i = 0;
    UiLink<ScheddStep>* cursor = nullptr;
    for (ScheddStep* s = queued_steps_.next(cursor); s != nullptr; s = queued_steps_.next(cursor), ++i) {
        if (s == step) {
            at = i;
            break;
        }
    }
    queue_lock_.v();
    return at;
}
