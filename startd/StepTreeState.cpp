// What the job orders down the tree leave in a step for the collection of the tree's statuses: the cycle's
// awaited state, the status request, the count of reports and the children named failed; and the record of
// an accounting event in the step's usage.
#include <ctime>

#include "kzrapi/base/dprintf.h"
#include "startd/StartdStep.h"
#include "startd/StarterTable.h"

void StartdStep::cleanHierarchicalStatus() {
    failed_children_.clear();
    reported_count_ = -1;
    status_requested_ = 0;
    awaited_state_ = 17;
}

void StartdStep::anyChildrenFailed(const Vector<string>* failed) {
    if (failed == nullptr) {
        return;
    }
    for (int i = 0; i < failed->size(); ++i) {
        const string& node = (*failed)[i];
        bool child = false;
        for (const string& c : allChildren()) {
            child = child || c == node;
        }
        bool known = false;
        for (const string& f : failed_children_) {
            known = known || f == node;
        }
        if (child && !known) {
            dprintfx(D_STEP, "Child %s of step %s is reported failed.\n", node.data(), id().data());
            failed_children_.push_back(node);
        }
    }
}

void StarterTable::recordAcctingEvent(StartdStep* step, const char* event_name) {
    if (step == nullptr || step->usage() == nullptr) {
        return;
    }
    NamedWriteLock lock(step->stepLock(), "void StarterTable::recordAcctingEvent(StartdStep*, char*)",
                        "Step");
    step->usage()->update_event(1, string(event_name), ::time(nullptr));
}
