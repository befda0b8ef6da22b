// The execution daemon's command table: every transaction code it serves, the name registered for it and
// its class. Codes 35 and 71 name other transactions in other programs; here 35 extends the wall-clock
// limits of a step.
//
// The road of a step (the start order, the starter's requests and reports, the order to start the
// executable) is served by the classes of StepTransactions.h, the tree relay of statuses and usage (158,
// 160) by HierarchicalRelay.h, the accounting event (61) and the removal of an ended step's files (17) by
// StepFileCommands.h, the prestarted starters' ready reports and
// the connections handed to a step's starter (129, 76, 130, 167) by StarterOrders.h, the wall-clock limits
// (90 from the central manager, 35 from the job manager) by StepLimits.h, the job manager's orders for one
// step (53, 55, 56, 89, 95, 96) and the central manager's verify (50) by JobOrderTransactions.h, the local
// master's drain, flush, suspend and resume (45-48, 85, 86) by DaemonControlTransactions.h, the spool move
// (156) and the network tables (212) by MoveSpoolJobsTransactions.h and NetworkTableTransactions.h, the
// checkpoint orders and updates (94, 93) by CkptTransactions.h. Each class checks its sender:
// orders that start, stop or change a step only from root on the host of the step's job manager or from
// the step's parent in the tree (InboundStartd::fromDaemonOn), the network tables (212) only from the tree
// parent, the user commands (InboundUserCmd) only from their user.
#include "kzrapi/net/CommandTable.h"
#include "kzrapi/net/HierarchicalMessageIn.h"
#include "startd/AdapterHeartbeatInboundTransaction.h"
#include "startd/CMnotifyCommand.h"
#include "startd/HierarchicalRelay.h"
#include "startd/MoveSpoolJobsTransactions.h"
#include "startd/NetworkTableTransactions.h"
#include "startd/DaemonControlTransactions.h"
#include "startd/JobOrderTransactions.h"
#include "startd/CkptTransactions.h"
#include "startd/QueryJobInboundTransaction.h"
#include "startd/RESDnotifyCommand.h"
#include "startd/RegMgrNotifyCommand.h"
#include "startd/RequestUpdateInboundTransaction.h"
#include "startd/Startd.h"
#include "startd/StarterOrders.h"
#include "startd/StepFileCommands.h"
#include "startd/StepLimits.h"
#include "startd/StepTransactions.h"
#include "startd/SwitchTableFailureInboundTransaction.h"
#include "startd/WlmStatCommand.h"
#include "startd/XEventCommand.h"

namespace {

// The classes of the step lifecycle, by the names they will have.

}  // namespace

void Startd::registerCommands() {
    CommandTable& t = commandTable();
    t.set(3, "JobStart", CommandDriver<JobStartInboundTransaction>::run);
    t.set(17, "RmStartdFilesTx", CommandDriver<RmStartdFilesInboundTransaction>::run);
    t.set(28, "XEvent", CommandDriver<XEventCommand>::run);
    t.set(31, "queryJobs", CommandDriver<QueryJobInboundTransaction>::run);
    t.set(35, "ExtendWallClockLimits", CommandDriver<ExtendWallClockLimitsInboundTransaction>::run);
    t.set(45, "DrainStartd", CommandDriver<DrainInboundTransaction>::run);
    t.set(46, "ResumeStartd", CommandDriver<ResumeInboundTransaction>::run);
    t.set(47, "FlushStartd", CommandDriver<FlushInboundTransaction>::run);
    t.set(48, "SuspendStartd", CommandDriver<SuspendInboundTransaction>::run);
    t.set(50, "VerifyStartdCmd", CommandDriver<VerifyActiveInboundTransaction>::run);
    t.set(53, "KillJob", CommandDriver<KillJobCommand>::run);
    t.set(55, "VerifyJob", CommandDriver<VerifyJobCommand>::run);
    t.set(56, "VacateJob", CommandDriver<VacateJobCommand>::run);
    t.set(61, "AcctEventStartd", CommandDriver<AcctEventCommand>::run);
    t.set(63, "JobStatus", CommandDriver<StatusUpdateInboundTransaction>::run);
    t.set(64, "InitiateExec", CommandDriver<InitiateExecInboundCommand>::run);
    t.set(67, "CMnotifyStartd", CommandDriver<CMnotifyCommand>::run);
    t.set(76, "PassOpenSocketStartd", CommandDriver<PassOpenSocketCommand>::run);
    t.set(80, "SendContextCmd", CommandDriver<RequestUpdateInboundTransaction>::run);
    t.set(85, "DrainClass", CommandDriver<DrainClassInboundTransaction>::run);
    t.set(86, "ResumeClass", CommandDriver<ResumeClassInboundTransaction>::run);
    t.set(88, "SendJobStepCmd", CommandDriver<SendJobStepInboundTransaction>::run);
    t.set(89, "CompleteJob", CommandDriver<CompleteJobInboundCommand>::run);
    t.set(90, "StepLimitCmd", CommandDriver<StepLimitCommand>::run);
    t.set(92, "SwitchTableFailureCmd", CommandDriver<SwitchTableFailureInboundTransaction>::run);
    t.set(93, "CkptUpdate", CommandDriver<StartdCkptUpdateInboundTransaction>::run);
    t.set(94, "CkptOrder", CommandDriver<StartdCkptOrderInboundTransaction>::run);
    t.set(95, "JobPreempt", CommandDriver<JobPreemptCommand>::run);
    t.set(96, "JobResume", CommandDriver<JobResumeCommand>::run);
    t.set(97, "QueryWlmStatCmd", CommandDriver<WlmStatCommand>::run);
    t.set(103, "HierarchicalMessageCmd", CommandDriver<HierarchicalMessageIn>::run);
    t.set(117, "UserTasksTerminatedTx", CommandDriver<UserTasksTerminatedInboundTransaction>::run);
    t.set(129, "AvailableStarterCmd", CommandDriver<AvailableStarterInboundTransaction>::run);
    t.set(130, "SpawnParallelTaskManager", CommandDriver<SpawnParallelTaskManagerInboundTransaction>::run);
    t.set(156, "MoveSpoolJobsCmd", CommandDriver<MoveSpoolJobsInboundTransaction>::run);
    t.set(158, "HierarchicalStatusCmd", CommandDriver<HierarchicalStatusUpdateInboundTransaction>::run);
    t.set(160, "HierarchicalAcctCmd", CommandDriver<HierarchicalAcctUpdateInboundTransaction>::run);
    t.set(167, "SpawnMpichParallelTaskCmd", CommandDriver<SpawnMpichParallelTaskInboundTransaction>::run);
    t.set(189, "RegMgrNotifyStartd", CommandDriver<RegMgrNotifyCommand>::run);
    t.set(190, "AdapterHeartbeatCmd", CommandDriver<AdapterHeartbeatInboundTransaction>::run);
    t.set(193, "RESDnotifyStartd", CommandDriver<RESDnotifyCommand>::run);
    t.set(212, "NetworkTableCmd", CommandDriver<NetworkTableInboundTransaction>::run);
}
