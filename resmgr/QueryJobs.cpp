/*
 * Answers a job query in one run of do_command: decode the parameters, settle flags_ and the
 * selection lists, choose steps, route their jobs, then close with the ending integer. Q_ALL leads
 * to routeAll, or to wholeJobs when a sorted answer is asked for; otherwise given ids go to the
 * scan functions and other queries to filtered. All three choosers defined here ask check_step,
 * but filtered judges step by step while the other two take or drop a job as a whole. The stream
 * has to be switched to encode before any of the answer is routed.
 */
#include "resmgr/QueryJobs.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/thread/Thread.h"
#include "resmgr/ResMgrComponents.h"

namespace {

// Names are compared with ==, without the host name matching of Machine::nameCompare. An empty
// list matches nothing, so a filter whose flag is set but whose list is empty selects no step.
bool listed(const Vector<string>& names, const string& name) {
    for (int i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            return true;
        }
    }
    return false;
}

}  // namespace

QueryJobs::QueryJobs(NetRecordStream* stream, Machine* peer) : UserCommand(31, stream, peer) {}

QueryJobs::~QueryJobs() = default;

void QueryJobs::set_thread_control() {
    Thread::loseControl();
}

// found_ is set before the base class decides, so it is 1 even when the step is then refused.
int QueryJobs::check_step(Step* step) {
    found_ = 1;
    return UserCommand::check_step(step);
}

// A failed validation is answered with the ending integer alone, and the outcome of that send
// becomes both the status and the result.
int QueryJobs::validateFailure() {
    dprintfx(D_ALWAYS, "Validation check failed for Query, returning null step\n");
    stream_->encode();
    status = send_ending_integer();
    return status;
}

std::vector<ChosenStep> QueryJobs::filtered(JobMirror& mirror) {
    std::vector<ChosenStep> out;
    for (ChosenStep& c : mirror.allSteps()) {
        Job* job = c.job.get();
        if (job == nullptr) {
            continue;
        }
        StepVars* vars = c.step->stepVars();
        bool keep = true;
        // The filters narrow each other: a step must pass each one whose flag is set, and a clear
        // flag sets no limit. With Q_USERS and Q_CLASSES both set, a listed owner's step in an
        // unlisted class is dropped.
        if (flags_ & Q_HOSTS) {
            keep = keep && listed(hosts_, job->scheddHost());
        }
        if (flags_ & Q_USERS) {
            keep = keep && listed(users_, job->owner());
        }
        if (flags_ & Q_CLASSES) {
            // A step without StepVars has nothing to compare, so it fails this filter and the next
            // one.
            keep = keep && vars != nullptr && listed(classes_, vars->className());
        }
        if (flags_ & Q_FOURTH) {
            keep = keep && vars != nullptr && listed(fourth_, vars->initialDir());
        }
        // The && keeps check_step, which sets found_, from running on steps the filters have
        // dropped.
        if (keep && check_step(c.step.get())) {
            out.push_back(std::move(c));
        }
    }
    return out;
}

std::vector<ChosenStep> QueryJobs::wholeJobs(JobMirror& mirror) {
    std::vector<ChosenStep> steps = mirror.allSteps();
    std::vector<ChosenStep> out;
    out.reserve(steps.size());
    Job* last = nullptr;
    bool whole = false;
    for (ChosenStep& c : steps) {
        Job* job = c.job.get();
        if (job == nullptr) {
            continue;
        }
        // The verdict is worked out at a job's first step and reused while steps of the same job
        // follow. If the second of three steps is refused, the inner loop stops there and none of
        // the three is returned.
        if (job != last) {
            last = job;
            whole = true;
            JobStep::cursor_t cursor = nullptr;
            for (Step* s = job->getFirstStep(cursor); s != nullptr && whole; s = job->getNextStep(cursor)) {
                whole = check_step(s) != 0;
            }
        }
        if (whole) {
            out.push_back(std::move(c));
        }
    }
    return out;
}

int QueryJobs::routeAll(JobMirror& mirror) {
    std::vector<ChosenStep> steps = mirror.allSteps();
    unsigned int word = stream_->command();
    Job* last = nullptr;
    int ok = 1;
    for (ChosenStep& c : steps) {
        Job* job = c.job.get();
        // Comparing with last sends a job once for its run of steps. This relies on allSteps
        // keeping a job's steps together: a job met again after another one would be sent twice.
        if (job == nullptr || job == last) {
            continue;
        }
        last = job;
        bool whole = true;
        JobStep::cursor_t cursor = nullptr;
        for (Step* s = job->getFirstStep(cursor); s != nullptr && whole; s = job->getNextStep(cursor)) {
            whole = check_step(s) != 0;
        }
        if (!whole) {
            continue;
        }
        dprintfx(D_SCHEDULER, "QueryJobs: send job %s\n", job->id().data());
        // The low 24 bits of the word tell the two forms apart: 147 is 0x93 and 31 is 0x1f, the
        // last bytes of the two answer words. The former word is put back after the loop, also
        // when a send fails.
        stream_->set_command((word & 0xffffff) == 147 ? 0xc1000093 : 0xc100001f);
        // The predicate accepts every step because the loop above has already checked the whole
        // job.
        if (!route_answer_job(*job, [](Step*) { return true; })) {
            dprintfx(D_ALWAYS, "Cannot send job %s\n", job->id().data());
            ok = 0;
            break;
        }
    }
    stream_->set_command(word);
    dprintfx(D_ALWAYS, "QueryJobs: All steps sent\n");
    return ok;
}

void QueryJobs::do_command() {
    dprintfx(D_TRANSACTION, "@@@ QueryJobs\n");
    // from_schedd only chooses the log text; routeAll picks its answer word from the stream's
    // command word instead.
    bool from_schedd = stream_->transaction_code() == 147;
    dprintfx(D_SCHEDULER, from_schedd ? "Got QueryJobScheddCmd\n" : "Got Query jobs command\n");
    parms_ = std::make_unique<QueryParms>(0);
    Element* target = parms_.get();
    stream_->decode();
    if (!Element::route_decode(*stream_, target)) {
        parms_.reset();
        status = 0;
        return;
    }
    // The answer's form is known before anything is answered, a refusal included.
    flags_ = parms_->flags();
    const KzStanza* cluster = KzConfig::this_cluster;
    bool private_queries = cluster != nullptr && cluster->get_bool(KW_PRIVATE_JOB_QUERIES);
    int accepted = initialize_for_usercommand(parms_.get());
    // Only both conditions together end the query here; without private_queries a non-zero result
    // does not stop it.
    if (accepted != 0 && private_queries) {
        dprintfx(D_ALWAYS, "Error found processing Query command\n");
        stream_->encode();
        send_ending_integer();
        parms_.reset();
        return;
    }
    takeSelection(*parms_);
    string from = peer_ != nullptr ? peer_->name() : stream_->sender_host();
    dprintfx(D_ALWAYS, "QueryJobs: by %s from %s: start\n", userName().data(), from.data());
    JobMirror& mirror = *components_of(*this).mirror;
    stream_->encode();
    const bool sorted = (flags_ & QueryParms::Q_SORTED_ANSWER) != 0;
    // Sorting needs the complete selection in hand, so wholeJobs gathers the steps of the jobs
    // that routeAll would send one at a time.
    if ((flags_ & Q_ALL) && sorted) {
        std::vector<ChosenStep> steps = wholeJobs(mirror);
        route_sorted(steps);
    } else if (flags_ & Q_ALL) {
        routeAll(mirror);
    } else {
        std::vector<ChosenStep> chosen;
        // Ids take precedence: once a job or step id is given, filtered is not called. Both scans
        // receive the same vector, so one query can combine job ids and step ids.
        if (job_ids_.size() > 0 || step_ids_.size() > 0) {
            if (job_ids_.size() > 0) {
                scan_cmdjoblist(mirror, chosen);
            }
            if (step_ids_.size() > 0) {
                scan_cmdsteplist(mirror, chosen);
            }
        } else {
            chosen = filtered(mirror);
        }
        if (sorted) {
            route_sorted(chosen);
        } else {
            route_joblist(chosen);
        }
    }
    send_ending_integer();
    dprintfx(D_ALWAYS, "QueryJobs: by %s from %s: end\n", userName().data(), from.data());
    parms_.reset();
}
