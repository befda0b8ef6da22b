#include "schedd/lifecycle/JobControl.h"

#include <cstdlib>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/ProcId.h"
#include "kzrapi/model/Step.h"
#include "schedd/JobStore.h"
#include "schedd/KwJob.h"
#include "schedd/ScheddJob.h"

namespace job_control {

Resolved stepIds(JobStore& store, const string& id, const char* label, Vector<string>& ids) {
    std::vector<char> word(id.data(), id.data() + id.length() + 1);
    PROC_ID* proc = ConvertToProcId(word.data());
    if (proc == nullptr) {
        return NOT_AN_ID;
    }
    string job_id = string(proc->host) + "." + to_string(proc->job_number);
    int step_number = proc->step_number;
    std::free(proc->host);
    std::free(proc);
    if (step_number >= 0) {
        ids.insert(job_id + "." + to_string(step_number));
        return STEPS;
    }
    Ref<ScheddJob> job = Ref<ScheddJob>::adopt(store.findJob(job_id), label);
    if (!job || job->job() == nullptr) {
        return NO_JOB;
    }
    job->ShareLock(label);
    JobStep::cursor_t c = nullptr;
    for (Step* s = job->job()->getFirstStep(c); s != nullptr; s = job->job()->getNextStep(c)) {
        ids.insert(s->id());
    }
    job->UnLock(label);
    return STEPS;
}

}  // namespace job_control
