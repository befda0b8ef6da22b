// The job manager's command table: every code it serves, in code order, with the name registered for it,
// its class and the component the class is handed (its Component type, checked here). The frame adds its
// own default entries before these: ProtocolReset (36), ControlLogs (111), ControlSavelogs (112) and
// Dumplogs (170).
#include "kzrapi/net/CommandTable.h"
#include "kzrapi/net/HierarchicalCommunique.h"
#include "kzrapi/net/HierarchicalMessageIn.h"
#include "schedd/CMnotifyInboundTransaction.h"
#include "schedd/ClearJobQueueKeyInboundTransaction.h"
#include "schedd/ControlAccountingCommand.h"
#include "schedd/ControlInboundTransaction.h"
#include "schedd/DaemonControlTransactions.h"
#include "schedd/EnableNegotiatorQueueInboundTransaction.h"
#include "schedd/GetHistoryInboundTransaction.h"
#include "schedd/FairShareTransactions.h"
#include "schedd/GetJobidInboundTransaction.h"
#include "schedd/JobArrivedInboundTransaction.h"
#include "schedd/MoveSpoolJobsInboundTransaction.h"
#include "schedd/FenceScheddInboundTransaction.h"
#include "schedd/JobCheckInboundTransaction.h"
#include "schedd/KwDaemon.h"
#include "schedd/QueryInboundTransaction.h"
#include "schedd/RESDnotifyInboundTransaction.h"
#include "schedd/SchedulerRegistrationInboundTransaction.h"
#include "schedd/SendAllJobsInboundTransaction.h"
#include "schedd/ckpt/ScheddCkptOrderInboundTransaction.h"
#include "schedd/ckpt/ScheddCkptUpdateInboundTransaction.h"
#include "schedd/multicluster/ScheddRemoteCkptUpdateInboundTransaction.h"
#include "schedd/dispatch/JobStartInboundTransaction.h"
#include "schedd/dispatch/MpichReadyInboundTransaction.h"
#include "schedd/dispatch/RmStartJobStepInboundTransaction.h"
#include "schedd/dispatch/SendExecutableInboundTransaction.h"
#include "schedd/dispatch/SendJobStepInboundTransaction.h"
#include "schedd/lifecycle/AcctUpdateInboundTransaction.h"
#include "schedd/lifecycle/CompleteJobInboundTransaction.h"
#include "schedd/lifecycle/HierarchicalStatusUpdateInboundTransaction.h"
#include "schedd/lifecycle/JobControlPreemptTransactions.h"
#include "schedd/lifecycle/JobControlSignalInboundTransaction.h"
#include "schedd/lifecycle/JobIdleInboundTransaction.h"
#include "schedd/lifecycle/JobPreemptTransactions.h"
#include "schedd/lifecycle/JobPrioFlagsTransactions.h"
#include "schedd/lifecycle/JobModifyInboundTransaction.h"
#include "schedd/lifecycle/JobDeleteInboundTransaction.h"
#include "schedd/lifecycle/JobNotrunInboundTransaction.h"
#include "schedd/lifecycle/JobRemoveInboundTransaction.h"
#include "schedd/lifecycle/JobTerminateInboundTransaction.h"
#include "schedd/lifecycle/MachineFailureInboundTransaction.h"
#include "schedd/lifecycle/MpichTerminateStepInboundTransaction.h"
#include "schedd/lifecycle/StatusUpdateInboundTransaction.h"
#include "schedd/multicluster/ClusterFailureInboundTransaction.h"
#include "schedd/multicluster/RefetchJobsInboundTx.h"
#include "schedd/multicluster/RemoteCMContactInboundTransaction.h"
#include "schedd/multicluster/ForwardRemoteJobInboundTransaction.h"
#include "schedd/multicluster/RemoteJobInboundTransaction.h"
#include "schedd/multicluster/RemoteReturnInboundTransaction.h"
#include "schedd/multicluster/MoveJobInboundTransaction.h"
#include "schedd/multicluster/RemoveMovedJobInboundTransaction.h"
#include "schedd/multicluster/RemoveDuplicateRemoteJobInboundTransaction.h"
#include "schedd/multicluster/RemoteMailInboundTransaction.h"
#include "schedd/multicluster/ForwardMailInboundTransaction.h"
#include "schedd/multicluster/SendCredentialsInboundTransaction.h"
#include "schedd/multicluster/ScheddRemoteCmdInboundTransaction.h"
#include "schedd/multicluster/QueryMClusterCmdInboundTransaction.h"
#include "schedd/multicluster/RemoteCmdInboundTransaction.h"
#include "schedd/reservations/ReservationRequests.h"
#include "schedd/reservations/ReservationTransactions.h"

namespace {

// An entry whose class is handed the component it serves.
template <class T>
void serve(CommandTable& t, int code, const char* name, typename T::Component& component) {
    t.set(code, name, CommandDriver<T>::run, &component);
}

// An entry whose class needs no component.
template <class T>
void serve(CommandTable& t, int code, const char* name) {
    t.set(code, name, CommandDriver<T>::run);
}

}  // namespace

void KwDaemon::registerCommands() {
    CommandTable& t = commandTable();
    serve<MachineFailureInboundTransaction>(t, 2, "MachineFailure", lifecycle());
    serve<JobStartInboundTransaction>(t, 3, "JobStart", dispatch());
    serve<JobFlagsInboundTransaction>(t, 4, "JobFlags", lifecycle());
    serve<JobPrioInboundTransaction>(t, 5, "JobPrio", lifecycle());
    serve<JobRemoveInboundTransaction>(t, 6, "JobRemove", lifecycle());
    serve<SendAllJobsInboundTransaction>(t, 25, "SendAllJobs", links());
    serve<GetJobidInboundTransaction>(t, 30, "GetJobid", arrival());
    serve<QueryInboundTransaction>(t, 31, "Query", localQueries());
    serve<JobArrivedInboundTransaction>(t, 34, "JobArrived", arrival());
    serve<JobModifyInboundTransaction>(t, 35, "JobModify", lifecycle());
    serve<DrainInboundTransaction>(t, 45, "DrainSchedd", drain());
    serve<ResumeInboundTransaction>(t, 46, "ResumeSchedd", drain());
    serve<FlushInboundTransaction>(t, 47, "FlushSchedd", drain());
    serve<GetHistoryInboundTransaction>(t, 49, "GetHistory", history());
    serve<SendExecutableInboundTransaction>(t, 59, "SendExecutable", dispatch());
    serve<AcctUpdateInboundTransaction>(t, 60, "AcctUpdate", lifecycle());
    serve<StatusUpdateInboundTransaction>(t, 63, "JobStatus", lifecycle());
    serve<JobNotrunInboundTransaction>(t, 65, "JobNotRun", lifecycle());
    serve<CompleteJobInboundTransaction>(t, 89, "CompleteJob", lifecycle());
    serve<JobDeleteInboundTransaction>(t, 204, "DeleteJob", lifecycle());
    serve<RmStartJobStepInboundTransaction>(t, 217, "RmJobStepStartCmd", dispatch());
    serve<CMnotifyInboundTransaction>(t, 67, "CM_Notify", links());
    serve<ControlInboundTransaction>(t, 71, "Purge", dispatch());
    serve<JobCheckInboundTransaction>(t, 72, "JobCheck", lifecycle());
    serve<SendJobStepInboundTransaction>(t, 88, "SendJobStep", dispatch());
    serve<ScheddCkptUpdateInboundTransaction>(t, 93, "CkptUpdate", lifecycle());
    serve<ScheddCkptOrderInboundTransaction>(t, 94, "CkptOrder", lifecycle());
    serve<JobPreemptInboundTransaction>(t, 95, "JobPreempt", lifecycle());
    serve<JobResumeInboundTransaction>(t, 96, "JobResume", lifecycle());
    // The job manager is the root of every tree it sends: it takes only the failure reports.
    serve<HierarchicalFailureIn>(t, HierarchicalCommunique::kFailureCode, "HierarchicalFailureCmd");
    serve<JobStartInboundTransaction>(t, 110, "ScaleAcrossDispatch", dispatch());
    serve<ControlAccountingCommand>(t, 113, "ControlAccounting", history());
    serve<EnableNegotiatorQueueInboundTransaction>(t, 118, "EnableNegotiatorQueue", links());
    serve<JobTerminateInboundTransaction>(t, 133, "JobTerminate", lifecycle());
    serve<ControlReservationAccountingCommand>(t, 145, "ControlReservationAccounting", history());
    serve<ClearJobQueueKeyInboundTransaction>(t, 152, "ClearJobQueueKeyCmd", store());
    serve<FairShareOrderInboundTransaction>(t, 155, "FairShareOrderCmd", fairShareTable());
    serve<MoveSpoolJobsInboundTransaction>(t, 156, "MoveSpoolJobsCmd", *this);
    serve<HierarchicalStatusUpdateInboundTransaction>(t, 158, "HierarchicalStatusCmd", lifecycle());
    serve<HierarchicalAcctUpdateInboundTransaction>(t, 160, "HierarchicalAcctCmd", lifecycle());
    serve<MpichReadyInboundTransaction>(t, 164, "MpichReadyCmd", dispatch());
    serve<MpichTerminateStepInboundTransaction>(t, 166, "MpichTerminateStepCmd", lifecycle());
    serve<SendAllJobsInboundTransaction>(t, 181, "RemoteSendAllJobs", links());
    serve<EnableNegotiatorQueueInboundTransaction>(t, 182, "RemoteEnableNegotiatorQueue", links());
    serve<ClusterFailureInboundTransaction>(t, 187, "ClusterFailure", lifecycle());
    serve<RefetchJobsInboundTx>(t, 116, "RefetchJobsTx");
    // Another cluster's job managers ask which central manager serves this cluster over the links.
    serve<RemoteCMContactInboundTransaction>(t, 322, "RemoteCMContact", links());
    t.allowOverLink(322);
    // Jobs from other clusters and the answers about jobs sent to them come over the links.
    serve<RemoteJobInboundTransaction>(t, 137, "RemoteJobCmd", arrival());
    t.allowOverLink(137);
    serve<RemoteReturnInboundTransaction>(t, 136, "RemoteReturnCmd", arrival());
    t.allowOverLink(136);
    // Moves of this cluster's jobs to other clusters, their outcome, and duplicates there.
    serve<MoveJobInboundTransaction>(t, 143, "MoveJobCmd", *this);
    serve<RemoveMovedJobInboundTransaction>(t, 144, "RemoveMovedJobCmd", *this);
    t.allowOverLink(144);
    serve<RemoveDuplicateRemoteJobInboundTransaction>(t, 148, "RemoveDuplicateRemoteJobCmd", *this);
    // Mail for users of this cluster from other clusters, and mail to pass on to another cluster.
    serve<RemoteMailInboundTransaction>(t, 139, "RemoteMailCmd", *this);
    t.allowOverLink(139);
    serve<ForwardMailInboundTransaction>(t, 149, "ForwardMailCmd", *this);
    t.allowOverLink(149);
    // The credential of a step's job for a daemon that runs the step.
    serve<SendCredentialsInboundTransaction>(t, 81, "SendCredentials", store());
    // A job for another cluster handed on to an outbound job manager, inside this cluster only.
    serve<ForwardRemoteJobInboundTransaction>(t, 138, "ForwardRemoteJobCmd", arrival());
    // Commands of other clusters, and the outcome of their checkpoints from the step's job manager.
    serve<ScheddRemoteCmdInboundTransaction>(t, 142, "ScheddRemoteCmd", lifecycle());
    t.allowOverLink(142);
    serve<ScheddRemoteCkptUpdateInboundTransaction>(t, 146, "RemoteCkptUpdate", lifecycle());
    t.allowOverLink(146);
    // A user's command for another cluster, relayed from here (never over a link).
    serve<RemoteCmdInboundTransaction>(t, 135, "RemoteCmd", lifecycle());
    // Another cluster's query of this cluster's multicluster configuration, from the job manager relaying it.
    serve<QueryMClusterCmdInboundTransaction>(t, 141, "QueryMClusterCmd");
    serve<RESDnotifyInboundTransaction>(t, 193, "RESD_Notify", links());
    serve<JobIdleInboundTransaction>(t, 205, "JobIdle", lifecycle());
    serve<SchedulerRegistrationInboundTransaction>(t, 210, "SchedulerRegistrationCmd", registrations());
    serve<JobControlSignalInboundTransaction>(t, 220, "JobControlSigCmd", lifecycle());
    serve<JobControlResumeInboundTransaction>(t, 221, "JobControlResumeCmd", lifecycle());
    serve<JobControlPreemptInboundTransaction>(t, 222, "JobControlPreempt", lifecycle());
    serve<FenceScheddInboundTransaction>(t, 320, "FenceSchedd", links());
    // Reservation requests of clients, and the central manager's upkeep of the reservations and bindings.
    serve<MakeReservationInboundTransaction>(t, 123, "MakeReservationCmd", *this);
    serve<ChangeReservationInboundTransaction>(t, 124, "ChangeReservationCmd", *this);
    serve<RemoveReservationInboundTransaction>(t, 125, "RemoveReservationCmd", *this);
    serve<SendAllReservationsInboundTransaction>(t, 131, "SendAllReservationsCmd", *this);
    serve<JobBindInboundTransaction>(t, 126, "JobBindCmd", *this);
}
