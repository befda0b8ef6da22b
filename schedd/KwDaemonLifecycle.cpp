// The job manager's step lifecycle: its command-table entries, and the daemon's members that the state
// machine and the outcomes of steps are known by, which forward to the components (schedd/lifecycle).
#include "kzrapi/net/CommandTable.h"
#include "schedd/KwDaemon.h"
#include "schedd/lifecycle/AcctUpdateInboundTransaction.h"
#include "schedd/lifecycle/HierarchicalStatusUpdateInboundTransaction.h"
#include "schedd/lifecycle/JobNotrunInboundTransaction.h"
#include "schedd/lifecycle/JobRemoveInboundTransaction.h"
#include "schedd/lifecycle/MachineFailureInboundTransaction.h"
#include "schedd/lifecycle/MpichTerminateStepInboundTransaction.h"
#include "schedd/lifecycle/OwnerNotices.h"
#include "schedd/lifecycle/StepLifecycle.h"
#include "schedd/lifecycle/StepReports.h"

// Ties incoming commands and the daemon's own members to three components: the step lifecycle gets
// the command entries and most of the calls, holds go to the step reports, and user notices and
// the Globus log go to the owner's notices. The forwarding members pass their arguments on
// unchanged and take no lock. None of them tests its component pointer, so makeDispatch has to run
// before they are called.
void KwDaemon::registerLifecycleCommands(CommandTable& t) {
    // The bare pointer is read once and handed to all seven entries, so lifecycle_ must be filled
    // before this runs and must not be replaced while the table is in use.
    StepLifecycle* l = lifecycle_.get();
    t.set(2, "MachineFailure", CommandDriver<MachineFailureInboundTransaction>::run, l);
    t.set(6, "JobRemove", CommandDriver<JobRemoveInboundTransaction>::run, l);
    t.set(60, "AcctUpdate", CommandDriver<AcctUpdateInboundTransaction>::run, l);
    t.set(65, "JobNotRun", CommandDriver<JobNotrunInboundTransaction>::run, l);
    t.set(158, "HierarchicalStatusCmd", CommandDriver<HierarchicalStatusUpdateInboundTransaction>::run, l);
    t.set(160, "HierarchicalAcctCmd", CommandDriver<HierarchicalAcctUpdateInboundTransaction>::run, l);
    t.set(166, "MpichTerminateStepCmd", CommandDriver<MpichTerminateStepInboundTransaction>::run, l);
}

// The machine comes first here; startJobStatusCommand, which restoreStep calls on the same
// component, takes the step first.
void KwDaemon::jobStatusCommand(KzMachine* machine, ScheddStep* step) {
    lifecycle_->jobStatusCommand(machine, step);
}

void KwDaemon::completeStep(ScheddStep* step, int end_state) {
    lifecycle_->completeStep(step, end_state);
}

void KwDaemon::completeNonRestartableJob(ScheddStep* step, int mail) {
    lifecycle_->completeNonRestartableJob(step, mail);
}

// The result pointer goes through untested, here as in doJobRemoveCommand and vacateStep, so
// whether it may be null is up to the component.
void KwDaemon::removeStep(ScheddStep* step, int* result) {
    lifecycle_->removeStep(step, result);
}

void KwDaemon::doJobRemoveCommand(ScheddStep* step, int* result) {
    lifecycle_->doJobRemoveCommand(step, result);
}

void KwDaemon::rejectStep(ScheddStep* step, int index) {
    lifecycle_->rejectStep(step, index);
}

void KwDaemon::scheddRejectStep(ScheddStep* step) {
    lifecycle_->scheddRejectStep(step);
}

void KwDaemon::vacateStep(ScheddStep* step, int* result) {
    lifecycle_->vacateStep(step, result);
}

void KwDaemon::forceIdle(ScheddStep* step, int index) {
    lifecycle_->forceIdle(step, index);
}

void KwDaemon::forceRemove(ScheddStep* step, int index) {
    lifecycle_->forceRemove(step, index);
}

void KwDaemon::forceRemoveByMachine(ScheddStep* step, KzMachine* machine) {
    lifecycle_->forceRemoveByMachine(step, machine);
}

void KwDaemon::forceReject(ScheddStep* step, KzMachine* machine, const string& reason) {
    lifecycle_->forceReject(step, machine, reason);
}

void KwDaemon::terminateCoscheduleSteps(ScheddStep* step, int code) {
    lifecycle_->terminateCoscheduleSteps(step, code);
}

void KwDaemon::holdStep(ScheddStep* step, int kind) {
    reports_->holdStep(step, kind);
}

void KwDaemon::notifyUser(ScheddStep* step, int mail, int state) {
    notices_->notifyUser(step, mail, state);
}

// The job store's enqueue hook, set in makeDispatch, calls the notices directly, so a change made
// only here would not reach that path.
void KwDaemon::writeGlobusLogFile(ScheddStep* step, int state) {
    notices_->writeGlobusLogFile(step, state);
}
