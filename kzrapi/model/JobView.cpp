/*
 * Walks the job's steps once with the caller's filter, then writes either the job itself or a
 * temporary one put together on the stack. The same lambda routes both, so the choice of tagged or
 * positional form applies to either. The temporary job borrows the kept steps and must give them
 * back before it is destroyed.
 */
#include "kzrapi/model/JobView.h"

#include <vector>

#include "kzrapi/model/Job.h"
#include "kzrapi/stream/KzStream.h"

int route_job_steps(KzStream& stream, Job& job, const std::function<bool(Step*)>& keep, bool positional) {
    auto route = [&](Job& j) {
        Element* e = &j;
        return positional ? j.routeFastPath(stream) : stream.route(e);
    };
    std::vector<Step*> kept;
    int all = 0;
    JobStep::cursor_t cursor = nullptr;
    for (Step* s = job.getFirstStep(cursor); s != nullptr; s = job.getNextStep(cursor)) {
        ++all;
        if (keep(s)) {
            kept.push_back(s);
        }
    }
    // Nothing was filtered out: 3 of 3 kept, or 0 of 0 for a job without steps. With 2 of 3 kept
    // the copy below is built.
    if (static_cast<int>(kept.size()) == all) {
        return route(job);
    }
    Job view;
    view.id(job.id());
    view.fullId(job.fullId());
    view.number(job.number());
    view.scheddHost(job.scheddHost());
    view.submitHost(job.submitHost());
    view.name(job.name());
    view.apiFlag(job.apiFlag());
    view.apiPort(job.apiPort());
    view.executableCount(job.executableCount());
    view.schedulerId(job.schedulerId());
    view.submitTime(job.submitTime());
    view.completionTime(job.completionTime());
    if (Credential* c = job.credential()) {
        view.credential(*c);
    }
    if (Credential* c = job.submittingCredential()) {
        view.submittingCredential(*c);
    }
    view.steps().name(job.steps().name());
    view.steps().number(job.steps().number());
    ContextList<JobStep>& steps = view.steps().jobSteps();
    ContextList<JobStep>::cursor_t at = nullptr;
    for (Step* s : kept) {
        steps.insert_last(s, at);
    }
    // The result waits in ok, since the borrowed steps must be taken out whether or not the
    // writing succeeded.
    int ok = route(view);
    // The steps leave the view again, released and never deleted.
    for (Step* s : kept) {
        ContextList<JobStep>::cursor_t c = nullptr;
        steps.delete_elem(s, c);
    }
    return ok;
}
