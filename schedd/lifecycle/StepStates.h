// Small readers of a step's machines and job that the step lifecycle's sources share: what the handlers
// ask of the machine table (index i of the ScheddStep's table, whose Status is the step's Status for that
// machine) and of the step's job.
#pragma once

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/Status.h"
#include "schedd/KwStep.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"

namespace step_states {

// A catalog text of the job manager (set, number), formatted with the arguments of its built-in text (a
// catalog entry that reads other arguments is not used).
template <typename... Args>
string catalog_text(int set, int number, const char* text, Args... args) {
    string out;
    dprintfToBuf(out, D_CATALOG, set, number, text, args...);
    return out;
}

// The step's job is an API job (its submitting program waits for the step's events).
inline bool api_job(const ScheddStep* step) {
    const Job* job = step->step() != nullptr ? step->step()->job() : nullptr;
    return job != nullptr && job->apiFlag() == 1;
}

// The step's job belongs to the built-in scheduler (scheduler id empty or the built-in one).
inline bool builtin_scheduler(const ScheddStep* step) {
    const Job* job = step->step() != nullptr ? step->step()->job() : nullptr;
    return job == nullptr || job->schedulerId().empty() || job->schedulerId() == Job::BUILTIN_SCHEDULER;
}

// The Status of the machine at index of the step's table (null when the entry or its Status is missing).
inline Status* status_at(const ScheddStep* step, int index) {
    ScheddMachine* m = step->machine(index);
    return m != nullptr && step->step() != nullptr ? step->step()->machineStatus(*m) : nullptr;
}

// Its state, -1 without a Status.
inline int state_at(const ScheddStep* step, int index) {
    Status* st = status_at(step, index);
    return st != nullptr ? st->state() : -1;
}

// The number of entries of the machine table that the step's machine count covers.
inline int machines_of(const ScheddStep* step) {
    int n = step->step() != nullptr ? step->step()->machineCount() : 0;
    return n < step->machineTableSize() ? n : step->machineTableSize();
}

// True when every machine of the table is in a state that pred accepts.
template <class Pred>
bool every_machine(const ScheddStep* step, Pred pred) {
    int n = machines_of(step);
    for (int i = 0; i < n; ++i) {
        if (!pred(state_at(step, i))) {
            return false;
        }
    }
    return true;
}

// Records a machine's new status (with its step queue).
inline void record(ScheddStep* step, int index, int code) {
    step->requeueStep(index, static_cast<Status::state_code>(code));
}

}  // namespace step_states
