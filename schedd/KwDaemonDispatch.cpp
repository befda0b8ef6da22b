// The job manager's dispatch and step lifecycle: their components (the step state reports, the owner's
// notices, the step lifecycle, dispatch), what the lifecycle adds to the job store's bookkeeping, and the
// tree payload hooks dispatch installs.
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Status.h"
#include <cstdlib>

#include "schedd/HeartbeatTimer.h"
#include "schedd/KwDaemon.h"
#include "schedd/KwStep.h"
#include "schedd/multicluster/RemoteJobs.h"
#include "schedd/ScheddStep.h"

void KwDaemon::makeDispatch() {
    reports_ = std::make_unique<StepReports>(links_);
    arrival_.remote().reports(reports_.get());
    notices_ = std::make_unique<OwnerNotices>();
    lifecycle_ = std::make_unique<StepLifecycle>(store_, drain_, *reports_, *notices_, step_finish_);
    dispatch_ = std::make_unique<Dispatch>(store_, spool_, drain_, job_keys_, links_, *reports_, *lifecycle_);
    lifecycle_->attach(*dispatch_, spool_);
    lifecycle_->attach(registrations_);
    lifecycle_->attach(ckpt_cleanup_timer_);
    arrival_.attach(lifecycle_->api());
    // The heartbeat of an API job completes it when its API process has gone. KELDA_API_HEARTBEAT_MS
    // shortens the first interval for the process tests.
    if (const char* ms = std::getenv("KELDA_API_HEARTBEAT_MS")) {
        if (std::atoi(ms) > 0) {
            HeartbeatTimer::firstIntervalMs(std::atoi(ms));
        }
    }
    HeartbeatTimer::setCompleter([this](const string& id, long long submitted) {
        return lifecycle_->completeJobCommand(id, submitted, false);
    });
    reports_->attach(*dispatch_, lifecycle_->api());
    store_.onStepInserted([this](ScheddStep* s) { lifecycle_->syncNewStep(s); });
    store_.onStepEnqueued([this](ScheddStep* s, int state) { notices_->writeGlobusLogFile(s, state); });
    store_.onStepRestored([this](ScheddStep* s) { restoreStep(s); });
    store_.onStepWithdrawn([this](ScheddStep* s) { reports_->tellClusterCMs(s, Step::STATE_REMOVED); });
    drain_.onDrain([this] { lifecycle_->withdrawScaleAcrossSteps(); });
    // Every tree payload made in this program (the failure reports decode them) is dispatch's.
    dispatch_->installTreePayloads();
}

void KwDaemon::restoreStep(ScheddStep* ss) {
    Step* s = ss->step();
    if (s == nullptr) {
        return;
    }
    // The machines whose report was recorded but not yet applied when the job manager stopped get their
    // status command again, each on a thread of its own.
    Step::MachineStatusList::cursor_t mc = nullptr;
    for (KzMachine* m = s->getFirstMachine(mc); m != nullptr; m = s->getNextMachine(mc)) {
        Status* st = s->machineStatus(*m);
        if (st != nullptr && st->flag() != 0) {
            lifecycle_->startJobStatusCommand(ss, m);
        }
    }
    int state = s->state();
    if ((state >= Step::STATE_PENDING && state <= Step::STATE_VACATE_PENDING) ||
        (state >= Step::STATE_PREEMPTED && state <= Step::STATE_RESUME_PENDING)) {
        // Its fate may have changed while the job manager was away: the execution daemons are asked (the
        // verify order), and their answers come back as status reports.
        reports_->verifyJobStatus(ss);
    } else if ((state == Step::STATE_COMPLETED || state == Step::STATE_REMOVED) && s->machineCount() > 0) {
        // What the execution daemons still keep of a finished step goes.
        Vector<string> nodes(0, 5);
        Step::MachineStatusList::cursor_t nc = nullptr;
        for (KzMachine* m = s->getFirstMachine(nc); m != nullptr; m = s->getNextMachine(nc)) {
            nodes.insert(m->name());
        }
        dispatch_->sendHierJobCmd(s->id(), 17, nodes, nullptr, s->dispatchTime(), nullptr);
    }
}
