// The job manager's dispatch: its components (the step state reports, the step lifecycle, dispatch), the
// tree payload classes it installs, its command-table entries, and the daemon's members that the start of
// steps is known by, which forward to the components.
#include "kzrapi/net/CommandTable.h"
#include "kzrapi/net/HierarchicalCommunique.h"
#include "kzrapi/net/HierarchicalMessageIn.h"
#include "kzrapi/net/TreePayloads.h"
#include "schedd/KwDaemon.h"
#include "schedd/dispatch/Dispatch.h"
#include "schedd/dispatch/JobStartInboundTransaction.h"
#include "schedd/dispatch/MpichReadyInboundTransaction.h"
#include "schedd/dispatch/ScheddJobCmd.h"
#include "schedd/dispatch/ScheddJobStartOrder.h"
#include "schedd/dispatch/ScheddMasterPort.h"
#include "schedd/dispatch/SendExecutableInboundTransaction.h"
#include "schedd/dispatch/SendJobStepInboundTransaction.h"
#include "schedd/lifecycle/OwnerNotices.h"
#include "schedd/lifecycle/StatusUpdateInboundTransaction.h"
#include "schedd/lifecycle/StepLifecycle.h"
#include "schedd/lifecycle/StepReports.h"

void KwDaemon::makeDispatch() {
    reports_ = std::make_unique<StepReports>(*this);
    notices_ = std::make_unique<OwnerNotices>(*this);
    lifecycle_ = std::make_unique<StepLifecycle>(*this, *reports_, *notices_);
    dispatch_ = std::make_unique<Dispatch>(*this, *reports_, *lifecycle_);
    lifecycle_->attach(*dispatch_);
    // Every tree payload made in this program (the failure reports decode them) is the job manager's.
    JobStartOrder::_allocFcn = &ScheddJobStartOrder::allocScheddJobStartOrder;
    HierJobCmd::_allocFcn = &ScheddJobCmd::allocScheddJobCmd;
    HierMasterPort::_allocFcn = &ScheddMasterPort::allocScheddMasterPort;
}

void KwDaemon::registerDispatchCommands(CommandTable& t) {
    Dispatch* d = dispatch_.get();
    t.set(3, "JobStart", CommandDriver<JobStartInboundTransaction>::run, d);
    t.set(110, "ScaleAcrossDispatch", CommandDriver<JobStartInboundTransaction>::run, d);
    t.set(59, "SendExecutable", CommandDriver<SendExecutableInboundTransaction>::run, d);
    t.set(88, "SendJobStep", CommandDriver<SendJobStepInboundTransaction>::run, d);
    t.set(164, "MpichReadyCmd", CommandDriver<MpichReadyInboundTransaction>::run, d);
    t.set(63, "JobStatus", CommandDriver<StatusUpdateInboundTransaction>::run, lifecycle_.get());
    // The job manager is the root of every tree it sends: it takes only the failure reports (102).
    t.set(HierarchicalCommunique::kFailureCode, "HierarchicalFailureCmd",
          CommandDriver<HierarchicalFailureIn>::run);
}

void KwDaemon::jobStartCommand(KzStream& stream) {
    dispatch_->jobStartCommand(stream);
}

int KwDaemon::initiateStepStart(ScheddStep* step, KwStep* kw) {
    return dispatch_->initiateStepStart(step, kw);
}

int KwDaemon::markStepPending(ScheddStep* step) {
    return dispatch_->markStepPending(step);
}

void KwDaemon::sendStartOrders(ScheddStep* step, KwStep* kw) {
    dispatch_->sendStartOrders(step, kw);
}

void KwDaemon::hierarchicalJobStart(ScheddStep* step, KwStep* kw, Vector<string>& names, int flag,
                                    KzMCluster* cluster) {
    dispatch_->hierarchicalJobStart(step, kw, names, flag, cluster);
}

void KwDaemon::tryToSendMasterPort(ScheddStep* step) {
    dispatch_->tryToSendMasterPort(step);
}

void KwDaemon::sendHierJobCmd(const string& step_id, int command, Vector<string>& destinations,
                              Vector<string>* machines, long long dispatch_time, int* value) {
    dispatch_->sendHierJobCmd(step_id, command, destinations, machines, dispatch_time, value);
}

void KwDaemon::sendHierJobCmd(HierarchicalCommunique* hc, const string& step_id, int command,
                              Vector<string>* machines, long long dispatch_time, int preempt, int* value) {
    dispatch_->sendHierJobCmd(hc, step_id, command, machines, dispatch_time, preempt, value);
}

int KwDaemon::sendCommands(ScheddStep* step, KwStep* kw, int command, int* value) {
    return dispatch_->sendCommands(step, kw, command, value);
}

int KwDaemon::getDestinationNodes(int command, ScheddStep* step, ScheddMachine* machine, Status* status,
                                  Vector<string>& destinations, Vector<string>& machines) {
    return dispatch_->getDestinationNodes(command, step, machine, status, destinations, machines);
}

void KwDaemon::tryToEnqueue(ScheddStep* step) {
    dispatch_->tryToEnqueue(step);
}

void KwDaemon::nodeReStartCommand(ScheddStep* step, int index) {
    dispatch_->nodeReStartCommand(step, index);
}

void KwDaemon::queueVacateOrder(ScheddStep* step) {
    dispatch_->queueVacateOrder(step);
}

void KwDaemon::noVerification(ScheddStep* step, int index) {
    dispatch_->noVerification(step, index);
}

void KwDaemon::verifyJobStatus(ScheddStep* step) {
    reports_->verifyJobStatus(step);
}

int KwDaemon::updateJobStatus(ScheddStep* step, int code, int index) {
    return lifecycle_->updateJobStatus(step, code, index);
}
