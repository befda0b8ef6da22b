// The execution daemon's command table: every transaction code it serves, the name registered for it and
// its class. Codes 35 and 71 name other transactions in other programs; here 35 extends the wall-clock
// limits of a step.
//
// The road of a step (the start order, the starter's requests and reports, the order to start the
// executable) is served by the classes of StepTransactions.h, the prestarted starters' ready reports and
// the connections handed to a step's starter (129, 76, 130, 167) by StarterOrders.h. The other orders of the step lifecycle
// (stopping and changing steps, tree status and accounting) are registered with UnservedTransaction until
// their classes exist: each is refused openly in the log and answered with a closed connection. Their sender rules come with them:
// orders that start, stop or change a step only from root on the host of the step's job manager or from
// the step's parent in the tree (InboundStartd::fromDaemonOn), the network tables (212) only from the tree
// parent, the user commands (InboundUserCmd) only from their user.
#include "kzrapi/net/CommandTable.h"
#include "kzrapi/net/HierarchicalMessageIn.h"
#include "startd/AdapterHeartbeatInboundTransaction.h"
#include "startd/CMnotifyCommand.h"
#include "startd/CkptTransactions.h"
#include "startd/QueryJobInboundTransaction.h"
#include "startd/RESDnotifyCommand.h"
#include "startd/RegMgrNotifyCommand.h"
#include "startd/RequestUpdateInboundTransaction.h"
#include "startd/Startd.h"
#include "startd/StarterOrders.h"
#include "startd/StepTransactions.h"
#include "startd/SwitchTableFailureInboundTransaction.h"
#include "startd/UnservedTransaction.h"
#include "startd/WlmStatCommand.h"
#include "startd/XEventCommand.h"

namespace {

// The classes of the step lifecycle, by the names they will have.
using RmStartdFilesInboundTransaction = UnservedTransaction<17>;
using ExtendWallClockLimitsInboundTransaction = UnservedTransaction<35>;
using DrainInboundTransaction = UnservedTransaction<45>;
using ResumeInboundTransaction = UnservedTransaction<46>;
using FlushInboundTransaction = UnservedTransaction<47>;
using SuspendInboundTransaction = UnservedTransaction<48>;
using VerifyActiveInboundTransaction = UnservedTransaction<50>;
using KillJobCommand = UnservedTransaction<53>;
using VerifyJobCommand = UnservedTransaction<55>;
using VacateJobCommand = UnservedTransaction<56>;
using AcctEventCommand = UnservedTransaction<61>;
using DrainClassInboundTransaction = UnservedTransaction<85>;
using ResumeClassInboundTransaction = UnservedTransaction<86>;
using CompleteJobInboundCommand = UnservedTransaction<89>;
using StepLimitCommand = UnservedTransaction<90>;
using JobPreemptCommand = UnservedTransaction<95>;
using JobResumeCommand = UnservedTransaction<96>;
using HierarchicalStatusUpdateInboundTransaction = UnservedTransaction<158>;
using HierarchicalAcctUpdateInboundTransaction = UnservedTransaction<160>;
// The node resources of their own: the spool move and the network tables of a step.
using MoveSpoolJobsInboundTransaction = UnservedTransaction<156>;
using NetworkTableInboundTransaction = UnservedTransaction<212>;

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
