/*
 * Turns the selection of a user's query into steps and writes their jobs as the answer.
 * takeSelection must run first, as it fills the id lists, flags_ and own_jobs_only_ that the other
 * methods read. The scans collect the steps that check_step lets through, route_joblist or
 * route_sorted sends them, and send_ending_integer closes the answer. In a positional answer an
 * int 1 precedes each job and a 0 follows the last.
 */
#include "resmgr/UserCommand.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/JobView.h"
#include "kzrapi/security/PeerIdentity.h"

UserCommand::UserCommand(int code, NetRecordStream* stream, Machine* peer)
    : KzUserCommand(code, stream, peer) {}

// Reads the configuration on each call and keeps no copy; without a cluster stanza the list is
// empty.
SimpleVector<string> UserCommand::administrators() {
    SimpleVector<string> admins(0, 5);
    if (const KzStanza* c = KzConfig::this_cluster) {
        Vector<string> names;
        c->get_list(KW_KELDA_ADMIN, names);
        for (int i = 0; i < names.size(); ++i) {
            admins.insert(names[i]);
        }
    }
    return admins;
}

bool UserCommand::requesterIsAdministrator() const {
    return stream_ != nullptr && PeerIdentity::of(*stream_).isAdministrator(administrators());
}

void UserCommand::takeSelection(QueryParms& parms) {
    users_ = parms.list(QueryParms::L_USERS);
    hosts_ = parms.list(QueryParms::L_HOSTS);
    fourth_ = parms.list(QueryParms::L_THIRD);
    classes_ = parms.list(QueryParms::L_CLASSES);
    step_ids_ = parms.list(QueryParms::L_STEPS);
    job_ids_ = parms.list(QueryParms::L_JOBS);
    flags_ = parms.flags();
    const KzStanza* c = KzConfig::this_cluster;
    // Settled once for the request, so check_step need not look up the administrators for each
    // step.
    own_jobs_only_ = c != nullptr && c->get_bool(KW_PRIVATE_JOB_QUERIES) && !requesterIsAdministrator();
}

// Without the restriction a step passes unchecked, even a null one. With it, the job must be known
// and its owner must equal the user name; the test for an empty name keeps a requester without one
// from matching a job without an owner.
int UserCommand::check_step(Step* step) {
    if (!own_jobs_only_) {
        return 1;
    }
    Job* job = step != nullptr ? step->job() : nullptr;
    return job != nullptr && !userName().empty() && job->owner() == userName() ? 1 : 0;
}

int UserCommand::send_ending_integer() {
    // The 0 that ends a positional list has to go out before the ending element, because a reader
    // expects a 1 or a 0 after each job.
    if (!end_answer_jobs()) {
        dprintfx(D_ALWAYS, "Cannot send the end of the jobs\n");
        return 0;
    }
    // The value tells whether the requester is an administrator; it is no success code.
    IntegerElement ending(requesterIsAdministrator() ? 1 : 0);
    Element* e = &ending;
    if (!stream_->route(e)) {
        dprintfx(D_ALWAYS, "Cannot send ending integer indicator\n");
        return 0;
    }
    if (!stream_->endofrecord(1)) {
        dprintfx(D_ALWAYS, "Cannot send end of record\n");
        return 0;
    }
    return 1;
}

void UserCommand::scan_cmdsteplist(JobMirror& mirror, std::vector<ChosenStep>& result) {
    static const char* fn = "void UserCommand::scan_cmdsteplist(Vector<Step*>*)";
    if (step_ids_.size() == 0) {
        dprintfx(D_ALWAYS, "No steps in the steplist\n");
        return;
    }
    for (int i = 0; i < step_ids_.size(); ++i) {
        dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath", fn);
        ChosenStep s = mirror.findStep(step_ids_[i]);
        dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath", fn);
        if (!s.step) {
            // Only a missing step is logged; one that check_step turns down is left out silently.
            dprintfx(D_ALWAYS, "Step %s does not exist\n", step_ids_[i].data());
        } else if (check_step(s.step.get())) {
            result.push_back(std::move(s));
        }
    }
}

void UserCommand::scan_cmdjoblist(JobMirror& mirror, std::vector<ChosenStep>& result) {
    if (job_ids_.size() == 0) {
        dprintfx(D_ALWAYS, "No jobs in the joblist\n");
        return;
    }
    for (int i = 0; i < job_ids_.size(); ++i) {
        found_ = 0;
        // result may already hold steps of earlier ids, so growth tells whether this id added any:
        // 3 before and 3 after means it did not.
        size_t before = result.size();
        mirror.scan_steps(result, job_ids_[i], [this](Step* s) { return check_step(s) != 0; });
        if (result.size() == before) {
            dprintfx(D_ALWAYS, "Job %s does not exist\n", job_ids_[i].data());
        }
    }
}

int UserCommand::route_answer_job(Job& job, const std::function<bool(Step*)>& keep) {
    if ((flags_ & QueryParms::Q_POSITIONAL_ANSWER) == 0) {
        return route_job_steps(*stream_, job, keep);
    }
    int present = 1;
    return stream_->route(present) && route_job_steps(*stream_, job, keep, true);
}

int UserCommand::end_answer_jobs() {
    int end = 0;
    return (flags_ & QueryParms::Q_POSITIONAL_ANSWER) == 0 || stream_->route(end);
}

// Groups the steps so that each job is sent once, in the order of its first step. Steps a.1, b.1,
// a.2 give job a with both of its steps, then job b. An entry without a job adds none to the list.
int UserCommand::route_joblist(std::vector<ChosenStep>& steps) {
    std::vector<Job*> jobs;
    std::unordered_set<const Job*> listed;
    std::unordered_set<std::string> chosen;
    for (ChosenStep& c : steps) {
        chosen_.insert(c.step->id());
        chosen.insert(c.step->id().data());
        if (c.job && listed.insert(c.job.get()).second) {
            jobs.push_back(c.job.get());
        }
    }
    // Saved because the jobs go out under another command word; a failed send leaves the loop by
    // break, so the word is restored in that case too.
    unsigned int word = stream_->command();
    int ok = 1;
    for (Job* job : jobs) {
        stream_->set_command(0xc100001f);
        if (!route_answer_job(*job, [&](Step* s) { return chosen.count(s->id().data()) != 0; })) {
            dprintfx(D_ALWAYS, "Cannot send job %s\n", job->id().data());
            ok = 0;
            break;
        }
    }
    stream_->set_command(word);
    chosen_.clear();
    return ok;
}

// Sends each step on its own inside its job, so a job with two steps goes out twice. Steps with
// order and submit time (1, 50), (3, 90) and (3, 70) are sent as third, second, first: higher
// order first, then the earlier submission.
int UserCommand::route_sorted(std::vector<ChosenStep>& steps) {
    // The keys are read once: a step's state may change while the answer is sorted.
    struct Key {
        int order;
        long long submitted;
        size_t index;
    };
    std::vector<Key> keys;
    keys.reserve(steps.size());
    // A step named twice (by its job and by its id) is sent once.
    std::unordered_set<const Step*> seen;
    seen.reserve(steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        Step* step = steps[i].step.get();
        Job* job = steps[i].job.get();
        if (step != nullptr && job != nullptr && seen.insert(step).second) {
            // The state is written under the step's lock (JobMirror::changeStepState).
            step->stepLock().p();
            const int order = Step::listingOrder(step->state());
            step->stepLock().v();
            keys.push_back({order, job->submitTime(), i});
        }
    }
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        if (a.order != b.order) {
            return a.order > b.order;
        }
        if (a.submitted != b.submitted) {
            return a.submitted < b.submitted;
        }
        // std::sort is not stable; the index keeps steps with equal keys in the order they were
        // given.
        return a.index < b.index;
    });
    unsigned int word = stream_->command();
    int ok = 1;
    for (const Key& k : keys) {
        ChosenStep& c = steps[k.index];
        Step* only = c.step.get();
        // Uses the word saved before the loop, not the one set in an earlier round. The mask
        // ignores the top byte, and 0xc1000093 keeps 147 (0x93) in its low 24 bits.
        stream_->set_command((word & 0xffffff) == 147 ? 0xc1000093 : 0xc100001f);
        if (!route_answer_job(*c.job, [only](Step* s) { return s == only; })) {
            dprintfx(D_ALWAYS, "Cannot send step %s\n", only->id().data());
            ok = 0;
            break;
        }
    }
    stream_->set_command(word);
    return ok;
}
