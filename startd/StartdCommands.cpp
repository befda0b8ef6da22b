// The execution daemon's command table: every transaction code it serves, the name registered for it, its
// class and the component the class is handed (StartdEntry: the step table, the manager links, the
// machine's host, or the daemon object for the managers' changes, which are its frame hooks). Codes 35
// and 71 name other transactions in other programs; here 35 extends the wall-clock limits of a step.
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
#include <deque>

#include "kzrapi/net/CommandTable.h"
#include "kzrapi/net/HierarchicalMessageIn.h"
#include "startd/network/AdapterHeartbeatInboundTransaction.h"
#include "startd/links/CMnotifyCommand.h"
#include "startd/tree/HierarchicalRelay.h"
#include "startd/MoveSpoolJobsTransactions.h"
#include "startd/network/NetworkTableTransactions.h"
#include "startd/DaemonControlTransactions.h"
#include "startd/JobOrderTransactions.h"
#include "startd/ckpt/CkptTransactions.h"
#include "startd/QueryJobInboundTransaction.h"
#include "startd/links/RESDnotifyCommand.h"
#include "startd/links/RegMgrNotifyCommand.h"
#include "startd/links/RequestUpdateInboundTransaction.h"
#include "startd/Startd.h"
#include "startd/StarterOrders.h"
#include "startd/StepFileCommands.h"
#include "startd/limits/StepLimits.h"
#include "startd/StepTransactions.h"
#include "startd/network/SwitchTableFailureInboundTransaction.h"
#include "startd/WlmStatCommand.h"
#include "startd/XEventCommand.h"

namespace {

// The entries of the table: each class is handed the component it serves (its Component type, checked
// here), with the daemon's shutdown state and frame (StartdEntry); the entries live as long as the daemon.
class Entries {
public:
    Entries(CommandTable& table, std::deque<StartdEntry>& entries, ShutdownControl& shutdown,
            KzNetProcess& frame)
        : table_(table), entries_(entries), shutdown_(shutdown), frame_(frame) {}

    template <class T>
    void serve(int code, const char* name, typename T::Component& component) {
        add<T>(code, name, &component);
    }
    // A class that is handed no component of its own.
    template <class T>
    void serve(int code, const char* name) {
        add<T>(code, name, nullptr);
    }

private:
    template <class T>
    void add(int code, const char* name, void* component) {
        entries_.push_back(StartdEntry{shutdown_, frame_, component});
        table_.set(code, name, CommandDriver<T>::run, &entries_.back());
    }

    CommandTable& table_;
    std::deque<StartdEntry>& entries_;
    ShutdownControl& shutdown_;
    KzNetProcess& frame_;
};

}  // namespace

void Startd::registerCommands() {
    CommandTable& t = commandTable();
    entries_.clear();
    Entries e(t, entries_, shutdown_, *this);
    StarterTable& steps = *starter_table_;
    StartdMachine::Host& host = *this;
    StepHost& daemon = *this;
    e.serve<JobStartInboundTransaction>(3, "JobStart", steps);
    e.serve<RmStartdFilesInboundTransaction>(17, "RmStartdFilesTx", daemon);
    e.serve<XEventCommand>(28, "XEvent", host);
    e.serve<QueryJobInboundTransaction>(31, "queryJobs", steps);
    e.serve<ExtendWallClockLimitsInboundTransaction>(35, "ExtendWallClockLimits", steps);
    e.serve<DrainInboundTransaction>(45, "DrainStartd", steps);
    e.serve<ResumeInboundTransaction>(46, "ResumeStartd", steps);
    e.serve<FlushInboundTransaction>(47, "FlushStartd", steps);
    e.serve<SuspendInboundTransaction>(48, "SuspendStartd", steps);
    e.serve<VerifyActiveInboundTransaction>(50, "VerifyStartdCmd", steps);
    e.serve<KillJobCommand>(53, "KillJob", daemon);
    e.serve<VerifyJobCommand>(55, "VerifyJob", daemon);
    e.serve<VacateJobCommand>(56, "VacateJob", daemon);
    e.serve<AcctEventCommand>(61, "AcctEventStartd", steps);
    e.serve<StatusUpdateInboundTransaction>(63, "JobStatus", steps);
    e.serve<InitiateExecInboundCommand>(64, "InitiateExec", steps);
    e.serve<CMnotifyCommand>(67, "CMnotifyStartd", *this);
    e.serve<PassOpenSocketCommand>(76, "PassOpenSocketStartd", steps);
    e.serve<RequestUpdateInboundTransaction>(80, "SendContextCmd", host);
    e.serve<DrainClassInboundTransaction>(85, "DrainClass", steps);
    e.serve<ResumeClassInboundTransaction>(86, "ResumeClass", steps);
    e.serve<SendJobStepInboundTransaction>(88, "SendJobStepCmd", steps);
    e.serve<CompleteJobInboundCommand>(89, "CompleteJob", daemon);
    e.serve<StepLimitCommand>(90, "StepLimitCmd", steps);
    e.serve<SwitchTableFailureInboundTransaction>(92, "SwitchTableFailureCmd", steps);
    e.serve<StartdCkptUpdateInboundTransaction>(93, "CkptUpdate", steps);
    e.serve<StartdCkptOrderInboundTransaction>(94, "CkptOrder", steps);
    e.serve<JobPreemptCommand>(95, "JobPreempt", daemon);
    e.serve<JobResumeCommand>(96, "JobResume", daemon);
    e.serve<WlmStatCommand>(97, "QueryWlmStatCmd", steps);
    t.set(103, "HierarchicalMessageCmd", CommandDriver<HierarchicalMessageIn>::run);
    e.serve<UserTasksTerminatedInboundTransaction>(117, "UserTasksTerminatedTx", steps);
    e.serve<AvailableStarterInboundTransaction>(129, "AvailableStarterCmd", steps);
    e.serve<SpawnParallelTaskManagerInboundTransaction>(130, "SpawnParallelTaskManager", steps);
    e.serve<MoveSpoolJobsInboundTransaction>(156, "MoveSpoolJobsCmd", daemon);
    e.serve<HierarchicalStatusUpdateInboundTransaction>(158, "HierarchicalStatusCmd", steps);
    e.serve<HierarchicalAcctUpdateInboundTransaction>(160, "HierarchicalAcctCmd", steps);
    e.serve<SpawnMpichParallelTaskInboundTransaction>(167, "SpawnMpichParallelTaskCmd", steps);
    e.serve<RegMgrNotifyCommand>(189, "RegMgrNotifyStartd", *this);
    e.serve<AdapterHeartbeatInboundTransaction>(190, "AdapterHeartbeatCmd", *links_);
    e.serve<RESDnotifyCommand>(193, "RESDnotifyStartd", *this);
    e.serve<NetworkTableInboundTransaction>(212, "NetworkTableCmd", steps);
}
