// The execution daemon's command table: every transaction code it serves, the name registered for it, its
// class, the component the class is handed (StartdEntry: the step table, the manager links, the machine's
// host, or the daemon object for the managers' changes, which are its frame hooks) and its sender rule
// (kzrapi/net/SenderRule.h; on the identity the connection proved). Codes 35 and 71 name other
// transactions in other programs; here 35 extends the wall-clock limits of a step.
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
// checkpoint orders and updates (94, 93) by CkptTransactions.h.
//
// Rules that are a class's own (own(...)) depend on the request or the daemon's state: orders that start,
// stop or change a step come only from root on the host of the step's job manager or from the step's
// parent in the tree (InboundStartd::fromDaemonOn), the starters' requests only from the step's own
// starter, the user commands (InboundUserCmd) only from their user; the class checks them in its work.
// The entries taken also while the daemon shuts down (the final statuses and checkpoints) say so.
#include <deque>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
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

// Who may send an entry's transaction: the rule, the words of the refusal line the daemon logs for a
// sender it does not admit ("<program>: Transaction <code> (<name>) from <sender> refused: <why>."), and
// whether the entry is taken while the daemon shuts down.
struct Senders {
    SenderRule rule;
    const char* why = nullptr;
    bool while_shutting_down = false;
};

// The entries of the table: each class is handed the component it serves (its Component type, checked
// here), with the daemon's shutdown state and frame (StartdEntry); the entries live as long as the daemon.
class Entries {
public:
    Entries(CommandTable& table, std::deque<StartdEntry>& entries, ShutdownControl& shutdown,
            KzNetProcess& frame)
        : table_(table), entries_(entries), shutdown_(shutdown), frame_(frame) {}

    template <class T>
    void serve(int code, const char* name, typename T::Component& component, const Senders& senders) {
        entries_.push_back(StartdEntry{shutdown_, frame_, &component, senders.while_shutting_down});
        SenderRule rule = senders.rule;
        if (senders.why != nullptr) {
            rule = rule.refusalLine(kz_format("%s: Transaction %d (%s) from ", dprintf_command(), code, name),
                                    kz_format(" refused: %s.", senders.why));
        }
        table_.set(code, name, CommandDriver<T>::run, &entries_.back(), rule);
    }

private:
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
    constexpr bool kWhileShuttingDown = true;
    const SenderRule cm = SenderRule::centralManager();
    const SenderRule local_master = SenderRule::localDaemon(KIND_MASTER);
    const Senders job_manager{SenderRule::own("a daemon on the host of the step's job manager")};
    const Senders step_order{
        SenderRule::own("a daemon on the host of the step's job manager or the step's parent in the tree")};
    const SenderRule own_starter = SenderRule::own("the step's own starter");
    const Senders starter{own_starter};
    const Senders tree_child{
        SenderRule::own("the execution daemon of a child of this node in the step's tree"), nullptr,
        kWhileShuttingDown};
    const Senders control{local_master,
                          "the daemon's drain, flush, suspend and resume come only from the local master"};
    const Senders notice{local_master, "only the local master sends notices of new managers"};
    e.serve<JobStartInboundTransaction>(3, "JobStart", steps, job_manager);
    e.serve<RmStartdFilesInboundTransaction>(17, "RmStartdFilesTx", daemon, job_manager);
    e.serve<XEventCommand>(
        28, "XEvent", host,
        {SenderRule::localRoot(), "only the keyboard-idle daemon of this host reports keyboard activity"});
    e.serve<QueryJobInboundTransaction>(31, "queryJobs", steps, {SenderRule::anyPeer()});
    e.serve<ExtendWallClockLimitsInboundTransaction>(35, "ExtendWallClockLimits", steps, job_manager);
    e.serve<DrainInboundTransaction>(45, "DrainStartd", steps, control);
    e.serve<ResumeInboundTransaction>(46, "ResumeStartd", steps, control);
    e.serve<FlushInboundTransaction>(47, "FlushStartd", steps, control);
    e.serve<SuspendInboundTransaction>(48, "SuspendStartd", steps, control);
    e.serve<VerifyActiveInboundTransaction>(50, "VerifyStartdCmd", steps,
                                            {cm, "only the central manager asks to verify the active steps"});
    e.serve<KillJobCommand>(53, "KillJob", daemon, step_order);
    e.serve<VerifyJobCommand>(55, "VerifyJob", daemon, step_order);
    e.serve<VacateJobCommand>(56, "VacateJob", daemon, step_order);
    e.serve<AcctEventCommand>(61, "AcctEventStartd", steps,
                              {local_master, "an accounting event comes only from the master on this host"});
    e.serve<StatusUpdateInboundTransaction>(63, "JobStatus", steps,
                                            {own_starter, nullptr, kWhileShuttingDown});
    e.serve<InitiateExecInboundCommand>(64, "InitiateExec", steps, job_manager);
    e.serve<CMnotifyCommand>(67, "CMnotifyStartd", *this, notice);
    e.serve<PassOpenSocketCommand>(76, "PassOpenSocketStartd", steps, starter);
    e.serve<RequestUpdateInboundTransaction>(80, "SendContextCmd", host,
                                             {cm, "only the central manager asks for the machine report"});
    e.serve<DrainClassInboundTransaction>(85, "DrainClass", steps, control);
    e.serve<ResumeClassInboundTransaction>(86, "ResumeClass", steps, control);
    e.serve<SendJobStepInboundTransaction>(88, "SendJobStepCmd", steps, starter);
    e.serve<CompleteJobInboundCommand>(89, "CompleteJob", daemon, step_order);
    e.serve<StepLimitCommand>(90, "StepLimitCmd", steps,
                              {cm, "a step limit order comes only from the central manager"});
    e.serve<SwitchTableFailureInboundTransaction>(92, "SwitchTableFailureCmd", steps, starter);
    e.serve<StartdCkptUpdateInboundTransaction>(
        93, "CkptUpdate", steps,
        {SenderRule::own("the step's starter or the master of its checkpoint master host"), nullptr,
         kWhileShuttingDown});
    e.serve<StartdCkptOrderInboundTransaction>(
        94, "CkptOrder", steps,
        {SenderRule::own("the job manager of the step's job"), nullptr, kWhileShuttingDown});
    e.serve<JobPreemptCommand>(95, "JobPreempt", daemon, step_order);
    e.serve<JobResumeCommand>(96, "JobResume", daemon, step_order);
    e.serve<WlmStatCommand>(97, "QueryWlmStatCmd", steps, {SenderRule::anyPeer()});
    t.set(103, "HierarchicalMessageCmd", CommandDriver<HierarchicalMessageIn>::run, nullptr,
          SenderRule::own("a daemon (refused with the transaction's answer)"));
    e.serve<UserTasksTerminatedInboundTransaction>(117, "UserTasksTerminatedTx", steps,
                                                   {own_starter, nullptr, kWhileShuttingDown});
    e.serve<AvailableStarterInboundTransaction>(129, "AvailableStarterCmd", steps,
                                                {SenderRule::own("the prestarted starter itself")});
    e.serve<SpawnParallelTaskManagerInboundTransaction>(130, "SpawnParallelTaskManager", steps, starter);
    e.serve<MoveSpoolJobsInboundTransaction>(
        156, "MoveSpoolJobsCmd", daemon,
        {SenderRule::daemon(KIND_SCHEDD), "a spool move comes only from a job manager"});
    e.serve<HierarchicalStatusUpdateInboundTransaction>(158, "HierarchicalStatusCmd", steps, tree_child);
    e.serve<HierarchicalAcctUpdateInboundTransaction>(160, "HierarchicalAcctCmd", steps, tree_child);
    e.serve<SpawnMpichParallelTaskInboundTransaction>(167, "SpawnMpichParallelTaskCmd", steps,
                                                      {SenderRule::own("the step's owner or root")});
    e.serve<RegMgrNotifyCommand>(189, "RegMgrNotifyStartd", *this, notice);
    e.serve<AdapterHeartbeatInboundTransaction>(
        190, "AdapterHeartbeatCmd", *links_,
        {SenderRule::own("a daemon on the host of the region manager this node knows")});
    e.serve<RESDnotifyCommand>(193, "RESDnotifyStartd", *this, notice);
    e.serve<NetworkTableInboundTransaction>(
        212, "NetworkTableCmd", steps,
        {SenderRule::daemon(KIND_STARTD),
         "a network table comes only from an execution daemon of the step's tree"});
}
