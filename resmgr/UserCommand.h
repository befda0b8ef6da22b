// UserCommand: the base of the resource manager's read-only requests (QueryJobs 31, QueryMachines 32,
// GetActiveSchedds 14). It holds the decoded selection lists and flags, chooses and routes steps of the job
// mirror, and closes every answer with one integer Element that tells the requester whether it has
// administrator rights.
//
// The requester is the user the connection proved (KzUserCommand); the user name a request carries is
// never consulted. With PRIVATE_JOB_QUERIES on, a requester who is not an administrator is shown only the
// steps of his own jobs (check_step).
#pragma once

#include <functional>
#include <vector>

#include "kzrapi/net/KzUserCommand.h"
#include "kzrapi/lib/Vector.h"
#include "resmgr/JobMirror.h"

class QueryParms;

struct ResMgrComponents;
class UserCommand : public KzUserCommand {
public:
    using Component = ResMgrComponents;
    // Query flags.
    static constexpr int Q_ALL = 0x01;
    static constexpr int Q_USERS = 0x08;
    static constexpr int Q_FOURTH = 0x10;
    static constexpr int Q_CLASSES = 0x20;
    static constexpr int Q_HOSTS = 0x40;

    UserCommand(int code, NetRecordStream* stream, Machine* peer);

    // 1 when the step may be shown to the requester (see above).
    virtual int check_step(Step* step);
    // The integer Element (1 administrator, 0 not) and the end of record; in a positional answer after the
    // int 0 that closes its jobs.
    int send_ending_integer();
    // True when the requester (the connection's) is an administrator: root or a KELDA_ADMIN user.
    bool requesterIsAdministrator() const;
    // The KELDA_ADMIN users of the configuration in force.
    static SimpleVector<string> administrators();

    // Takes the selection of a decoded request.
    void takeSelection(QueryParms& parms);

protected:
    // The steps of the mirror named by the job ids (scan_cmdjoblist) and by the step ids (scan_cmdsteplist)
    // that check_step accepts.
    void scan_cmdjoblist(JobMirror& mirror, std::vector<ChosenStep>& result);
    void scan_cmdsteplist(JobMirror& mirror, std::vector<ChosenStep>& result);
    // Routes the jobs of the steps (each once, in the order of its first step) with only the chosen steps;
    // 1, or 0 after a failed job (logged).
    int route_joblist(std::vector<ChosenStep>& steps);
    // Routes each step in a job record of its own, in the standard listing's order: the higher
    // Step::listingOrder of its state first, then the earlier submitted job, then the given order (a sorted
    // answer, QueryParms::Q_SORTED_ANSWER). 1, or 0 after a failed step (logged).
    int route_sorted(std::vector<ChosenStep>& steps);
    // One job of the answer in the form the request asked for (QueryParms::Q_POSITIONAL_ANSWER: an int 1
    // and the positional form; else the tagged Element), with the steps keep accepts; 1, or 0.
    int route_answer_job(Job& job, const std::function<bool(Step*)>& keep);
    // The int 0 that closes the jobs of a positional answer; nothing for a tagged one. 1, or 0.
    int end_answer_jobs();

    Vector<string> users_{0, 5};
    Vector<string> hosts_{0, 5};
    Vector<string> step_ids_{0, 5};
    Vector<string> job_ids_{0, 5};
    Vector<string> classes_{0, 5};
    Vector<string> fourth_{0, 5};
    Vector<string> chosen_{0, 5};
    int flags_ = 0;
    int found_ = 0;
    // Set by takeSelection: the requester sees only his own jobs.
    bool own_jobs_only_ = false;
};
