/*
 * Answers job queries from the job store in two stages. A query first gathers the jobs that its
 * requester may see, each with a reference, and then send() writes them one by one under their own
 * read locks and gives the references back. The query methods differ in how they pick the jobs:
 * two walk the whole store with a test, the third looks up given ids. The ending integer is
 * written by the query method and not by send(), because the query by ids may call send() twice
 * within one answer.
 */
#include "schedd/LocalQueries.h"

#include <cstring>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/JobView.h"
#include "schedd/JobStore.h"
#include "schedd/ManagerLinks.h"
#include "schedd/ScheddJob.h"

namespace {

// An exact comparison with each name in turn; an empty list contains nothing.
bool listed(const Vector<string>& names, const string& name) {
    for (int i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            return true;
        }
    }
    return false;
}

bool visible(ScheddJob* sj, const LocalQuery& q) {
    // For a requester limited to his own jobs, an entry without a job is hidden, as it has no
    // owner to compare.
    return !q.own_jobs_only || (sj->job() != nullptr && sj->job()->owner() == q.user);
}

// The job id of a step id: the text before its last ".".
string job_of_step(const string& step_id) {
    // The step id "hosta.12.0" gives "hosta.12"; a text without a "." is returned whole.
    const char* dot = std::strrchr(step_id.data(), '.');
    return dot == nullptr ? step_id : string(step_id.data(), static_cast<int>(dot - step_id.data()));
}

}  // namespace

// The lambda given to forEachJob captures nothing, so label, query, test and result list travel
// through its data pointer in a Walk. The visibility test comes before keep, so it holds for each
// query that collects this way.
std::vector<ScheddJob*> LocalQueries::collect(const char* label, LocalQuery& q,
                                              bool (*keep)(ScheddJob*, LocalQuery&)) {
    struct Walk {
        const char* label;
        LocalQuery* q;
        bool (*keep)(ScheddJob*, LocalQuery&);
        std::vector<ScheddJob*> out;
    } walk{label, &q, keep, {}};
    store_.forEachJob(
        [](ScheddJob* sj, void* data) {
            auto* w = static_cast<Walk*>(data);
            if (visible(sj, *w->q) && w->keep(sj, *w->q)) {
                // The reference keeps the job usable after the walk has ended; send() releases it
                // under the same label, so the two labels must match.
                sj->get_jobRef(w->label);
                w->out.push_back(sj);
            }
        },
        &walk);
    return walk.out;
}

void LocalQueries::send(KzStream& stream, std::vector<ScheddJob*>& jobs, LocalQuery& q, const char* label) {
    stream.encode();
    // The stream's command word is saved, because it is replaced while a job is routed and must be
    // back for what follows.
    unsigned int word = stream.command();
    for (ScheddJob* sj : jobs) {
        sj->ShareLock(label);
        stream.set_command(kRouteWord);
        // An entry without a job writes nothing, but its lock and reference are still given back
        // below.
        if (KwJob* job = sj->job()) {
            route_job_steps(stream, *job,
                            [&q](Step* s) { return !q.filter_steps || listed(q.step_filter, s->id()); });
        }
        stream.set_command(word);
        sj->UnLock(label);
        sj->rel_jobRef(label);
    }
    // The pointers are dropped because their references are gone.
    jobs.clear();
}

// The test accepts everything, so what limits the answer is the visibility check in collect().
void LocalQueries::queryAllCmd(KzStream& stream, LocalQuery& q) {
    static const char* label = "KwDaemon::queryAllCmd";
    std::vector<ScheddJob*> jobs = collect(label, q, [](ScheddJob*, LocalQuery&) { return true; });
    send(stream, jobs, q, label);
    ManagerLinks::sendEndingInteger(stream);
}

void LocalQueries::queryCmd(KzStream& stream, LocalQuery& q) {
    static const char* label = "KwDaemon::queryCmd";
    std::vector<ScheddJob*> jobs = collect(label, q, [](ScheddJob* sj, LocalQuery& query) {
        return sj->job() != nullptr && listed(query.parms->list(QueryParms::L_USERS), sj->job()->owner());
    });
    send(stream, jobs, q, label);
    ManagerLinks::sendEndingInteger(stream);
}

// Answers in up to two parts on one stream: whole jobs for the job ids, then filtered jobs for the
// step ids. Ids that are not found or not visible are passed over without an error to the
// requester.
void LocalQueries::queryIdCmd(KzStream& stream, LocalQuery& q) {
    static const char* label = "KwDaemon::queryIdCmd";
    QueryParms& parms = *q.parms;
    Vector<string> job_ids = parms.list(QueryParms::L_JOBS);
    auto find_visible = [&](const string& id, std::vector<ScheddJob*>& out) {
        ScheddJob* sj = store_.findJob(id);
        if (sj == nullptr) {
            return;
        }
        // findJob's reference is the one send() releases.
        if (!visible(sj, q)) {
            sj->rel_jobRef(label);
            return;
        }
        dprintfx(D_STEP, "QUERY: Found job %s.\n", id.data());
        out.push_back(sj);
    };
    if (parms.flags() & QueryParms::Q_JOB_IDS) {
        dprintfx(D_STEP, "QUERY: Starting QUERY_JOBID.\n");
        std::vector<ScheddJob*> jobs;
        for (int i = 0; i < job_ids.size(); ++i) {
            dprintfx(D_STEP, "QUERY: Looking for jobid %s.\n", job_ids[i].data());
            find_visible(job_ids[i], jobs);
        }
        send(stream, jobs, q, label);
    }
    const Vector<string>& steps = parms.list(QueryParms::L_STEPS);
    for (int i = 0; i < steps.size(); ++i) {
        q.step_filter.insert(steps[i]);
    }
    if (parms.flags() & QueryParms::Q_STEP_IDS) {
        // Must be read before the next line clears the flag, or jobs sent whole above would be
        // sent again for their steps.
        bool whole_jobs_sent = (parms.flags() & QueryParms::Q_JOB_IDS) != 0;
        parms.flags(parms.flags() & ~QueryParms::Q_JOB_IDS);
        // Set after the whole jobs were sent, since send() looks at it for each step.
        q.filter_steps = true;
        dprintfx(D_STEP, "QUERY: Starting QUERY_STEPID.\n");
        Vector<string> of_steps(0, 5);
        for (int i = 0; i < steps.size(); ++i) {
            string id = job_of_step(steps[i]);
            // For the steps "a.1.0", "a.1.1" and "a.2.0", with "a.2" already sent as a whole job,
            // just "a.1" is added: its second step finds it in of_steps, and "a.2" is in job_ids.
            if ((whole_jobs_sent && listed(job_ids, id)) || listed(of_steps, id)) {
                continue;
            }
            of_steps.insert(id);
        }
        std::vector<ScheddJob*> jobs;
        for (int i = 0; i < of_steps.size(); ++i) {
            dprintfx(D_STEP, "QUERY: Looking for stepid %s.\n", of_steps[i].data());
            find_visible(of_steps[i], jobs);
        }
        send(stream, jobs, q, label);
    }
    ManagerLinks::sendEndingInteger(stream);
}
