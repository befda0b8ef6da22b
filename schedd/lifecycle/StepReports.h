// StepReports: the job manager's step state reports to the negotiator. The negotiator schedules from its
// own copy of every step of the built-in scheduler; each change it must know of (a step pending again,
// started or resumed, completed with its code, rejected with the rejecting machine, removed, vacated,
// preempted) goes to it as one report transaction on the central manager's stream queue. Steps of an
// external scheduler are not reported.
//
// Report codes by step state (own negotiator): 1 -> 114, 3 -> 9 (99 when resumed), 8 -> 10, 9 -> 11,
// 10 -> 8, 11 -> 12, 20 -> 98; any other state has no report. A state without a code is not queued at all
// (a report without a transaction code would be retried for ever).
//
// A scale-across step's state also goes to the central managers of its step clusters, before the own
// report, with the cluster codes: 1 -> 179, 3 -> 175 (a start; a resume is never sent to clusters),
// 8 -> 178, 9 -> 174, 10 -> 176, 11 -> 177. The general form reaches a cluster only while it is up and its
// central manager contacted; the reject and completion forms go to the cluster's queue without that test
// (which drops them when the central manager was not contacted).
//
// The callers hold the step's write lock; a report only copies from the step.
#pragma once

#include "kzrapi/base/kzstring.h"

class JobStatusOutboundTransaction;
class KzHoldParms;
class ApiNotices;
class StepOrderSender;
class ManagerLinks;
class CkptUpdateData;
class KzMCluster;
class ScheddStep;

class StepReports {
public:
    // links: the queue to the negotiator.
    explicit StepReports(ManagerLinks& links) : links_(links) {}
    StepReports(const StepReports&) = delete;
    StepReports& operator=(const StepReports&) = delete;
    // The orders to the execution daemons (the verify order) and the notices to API processes; set once
    // all exist.
    void attach(StepOrderSender& orders, ApiNotices& api) {
        orders_ = &orders;
        api_ = &api;
    }

    // The report code of a step state to the job manager's own negotiator, and to a step cluster's; -1 for
    // a state without one.
    static int ownCode(int state);
    static int clusterCode(int state);

    // The general form: the state as a JobStatusOutboundTransaction (a Rejected state as a reject report
    // without a machine); to the own negotiator (and first to a scale-across step's clusters), or with a
    // cluster to that cluster's negotiator only.
    void tellCM(ScheddStep* step, int state, KzMCluster* cluster = nullptr);
    // The Running form: a start report (9), or a resume report (99) when previous is Resume Pending (22).
    void tellCMRunning(ScheddStep* step, int previous);
    // The Rejected form, naming the machine that rejected the step.
    void tellCMRejected(ScheddStep* step, const string& reject_machine, KzMCluster* cluster = nullptr);
    // The Completed form, with the step's completion code.
    void tellCMCompleted(ScheddStep* step, int completion, KzMCluster* cluster = nullptr);
    // The matching form with each of the step's clusters in turn.
    void tellClusterCMs(ScheddStep* step, int state);
    void tellClusterCMs(ScheddStep* step, int state, const string& reject_machine);
    void tellClusterCMs(ScheddStep* step, int state, int completion);
    // A removed-step report (8) that carries only the step id (a step this job manager does not hold).
    void tellCMRemovedId(const string& step_id);

    // The hold of a step at the negotiator (transaction 40, hold kind 0 user or 1 system), for a step of the
    // built-in scheduler; the steps of an external scheduler are left to it.
    void holdStep(ScheddStep* step, int kind);
    // Completes the hold parameters (command code 58, the kind, the job manager's own account as the
    // requesting user, the time) and queues the hold to the negotiator.
    void sendHoldCmd(KzHoldParms* parms, int kind);

    // A checkpoint's start or outcome (CkptUpdate, 93) to the negotiator.
    void tellCMCkpt(CkptUpdateData* update);

    // Brings the negotiator and the execution daemons up to date on a step whose fate may have changed
    // while the job manager could not follow it: Idle reports Vacated, Completed its completion, Removed and
    // Not Run their states; any other state sends the verify order (55) to the step's execution daemons.
    void verifyJobStatus(ScheddStep* step);

    // Reports queued so far (for the benchmarks and tests).
    long long queued() const { return queued_; }
    long long clusterReports() const { return cluster_reports_; }

private:
    // False (with the debug line) for a step of an external scheduler.
    bool builtinScheduler(ScheddStep* step, const char* fn);
    // Counts, logs and queues a report (released when the negotiator is unknown).
    void doTellCM(JobStatusOutboundTransaction* report, ScheddStep* step, int state);
    // Queues a report to a step cluster's negotiator; with check only while the cluster is up and its
    // central manager contacted (released otherwise).
    void toCluster(JobStatusOutboundTransaction* report, KzMCluster& cluster, bool check);

    ManagerLinks& links_;
    StepOrderSender* orders_ = nullptr;
    ApiNotices* api_ = nullptr;
    long long queued_ = 0;
    long long cluster_reports_ = 0;
    long long holds_ = 0;

public:
    long long holdsQueued() const { return holds_; }
};
