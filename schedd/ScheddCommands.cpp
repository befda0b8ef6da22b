// The job manager's command table: every code it serves, with the name registered for it, its class, the
// component the class is handed (its Component type, checked here) and its sender rule
// (kzrapi/net/SenderRule.h; on the identity the connection proved). The frame adds its own default entries
// before these: ProtocolReset (36), ControlLogs (111), ControlSavelogs (112) and Dumplogs (170).
//
// Rules that are a class's own (own(...)) depend on the request or on the daemon's state (the step's
// machines, the job's owner and registered scheduler, the cluster a link proved): the class checks them in
// its commandFilter or, where a refused sender gets an answer of the transaction, in its work.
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
#include "schedd/multicluster/DistributeJobInboundTransaction.h"
#include "schedd/multicluster/SendJobMapInboundTransaction.h"
#include "schedd/multicluster/RefetchJobsInboundTx.h"
#include "schedd/multicluster/RemoteCMContactInboundTransaction.h"
#include "schedd/multicluster/ForwardRemoteJobInboundTransaction.h"
#include "schedd/multicluster/RemoteJobInboundTransaction.h"
#include "schedd/multicluster/RemoteReturnInboundTransaction.h"
#include "schedd/multicluster/MoveJobInboundTransaction.h"
#include "schedd/multicluster/RemoveMovedJobInboundTransaction.h"
#include "schedd/multicluster/RemoveDuplicateRemoteJobInboundTransaction.h"
#include "schedd/multicluster/CopyOutputFilesInboundTx.h"
#include "schedd/multicluster/RemoteMailInboundTransaction.h"
#include "schedd/multicluster/ForwardMailInboundTransaction.h"
#include "schedd/multicluster/SendCredentialsInboundTransaction.h"
#include "schedd/multicluster/ScheddRemoteCmdInboundTransaction.h"
#include "schedd/multicluster/QueryMClusterCmdInboundTransaction.h"
#include "schedd/multicluster/RemoteCmdInboundTransaction.h"
#include "schedd/reservations/ReservationRequests.h"
#include "schedd/reservations/ReservationTransactions.h"

void KwDaemon::registerCommands() {
    CommandTable& t = commandTable();
    const SenderRule cm = SenderRule::centralManager();
    const SenderRule startd = SenderRule::daemon(KIND_STARTD);
    const SenderRule resmgr = SenderRule::daemon(KIND_RESOURCE_MANAGER);
    const SenderRule local_master = SenderRule::localDaemon(KIND_MASTER);
    const SenderRule job_manager = SenderRule::linkOrDaemon(KIND_SCHEDD);
    const SenderRule job_controller =
        SenderRule::own("the job's owner, an administrator's command or the job's registered scheduler");
    const SenderRule step_machine = SenderRule::own("a daemon of a machine of the step");
    const SenderRule administrator_answered =
        SenderRule::own("an administrator (refused with the transaction's answer)");
    const SenderRule proved_cluster =
        SenderRule::own("a job manager of a configured cluster its link proved");
    t.serve<MachineFailureInboundTransaction>(2, "MachineFailure", lifecycle(), cm);
    t.serve<JobStartInboundTransaction>(3, "JobStart", dispatch(), cm);
    t.serve<JobFlagsInboundTransaction>(4, "JobFlags", lifecycle(), cm);
    t.serve<JobPrioInboundTransaction>(5, "JobPrio", lifecycle(), cm);
    t.serve<JobRemoveInboundTransaction>(6, "JobRemove", lifecycle(), cm);
    t.serve<SendAllJobsInboundTransaction>(25, "SendAllJobs", links(), cm);
    t.serve<GetJobidInboundTransaction>(30, "GetJobid", arrival(), SenderRule::anyPeer());
    t.serve<QueryInboundTransaction>(31, "Query", localQueries(), SenderRule::anyPeer());
    t.serve<JobArrivedInboundTransaction>(34, "JobArrived", arrival(), SenderRule::anyPeer());
    t.serve<JobModifyInboundTransaction>(35, "JobModify", lifecycle(), cm);
    t.serve<DrainInboundTransaction>(45, "DrainSchedd", drain(), SenderRule::administratorCommand());
    t.serve<ResumeInboundTransaction>(46, "ResumeSchedd", drain(), SenderRule::administratorCommand());
    t.serve<FlushInboundTransaction>(47, "FlushSchedd", drain(), SenderRule::administratorCommand());
    t.serve<GetHistoryInboundTransaction>(49, "GetHistory", history(), administrator_answered);
    t.serve<SendExecutableInboundTransaction>(59, "SendExecutable", dispatch(), step_machine);
    t.serve<AcctUpdateInboundTransaction>(60, "AcctUpdate", lifecycle(), startd);
    t.serve<StatusUpdateInboundTransaction>(63, "JobStatus", lifecycle(), startd);
    t.serve<JobNotrunInboundTransaction>(65, "JobNotRun", lifecycle(), cm);
    t.serve<CompleteJobInboundTransaction>(
        89, "CompleteJob", lifecycle(),
        SenderRule::own("an administrator, the job's owner or its registered scheduler"));
    t.serve<JobDeleteInboundTransaction>(
        204, "DeleteJob", lifecycle(),
        SenderRule::own("the job's owner, an administrator or its registered scheduler"));
    t.serve<RmStartJobStepInboundTransaction>(217, "RmJobStepStartCmd", dispatch(),
                                              SenderRule::own("an administrator or a registered scheduler"));
    t.serve<CMnotifyInboundTransaction>(67, "CM_Notify", links(), local_master);
    t.serve<ControlInboundTransaction>(
        71, "Purge", dispatch(),
        SenderRule::own("root on this host or an administrator's command (checked after the answer)"));
    t.serve<JobCheckInboundTransaction>(72, "JobCheck", lifecycle(), job_controller);
    t.serve<SendJobStepInboundTransaction>(88, "SendJobStep", dispatch(), step_machine);
    t.serve<ScheddCkptUpdateInboundTransaction>(
        93, "CkptUpdate", lifecycle(), SenderRule::own("the execution daemon of the step's primary node"));
    t.serve<ScheddCkptOrderInboundTransaction>(
        94, "CkptOrder", lifecycle(),
        SenderRule::own("the job's controllers; an execution daemon for its own checkpoint; a job manager "
                        "for another cluster's order"));
    t.serve<JobPreemptInboundTransaction>(95, "JobPreempt", lifecycle(), cm);
    t.serve<JobResumeInboundTransaction>(96, "JobResume", lifecycle(), cm);
    // The job manager is the root of every tree it sends: it takes only the failure reports.
    t.set(HierarchicalCommunique::kFailureCode, "HierarchicalFailureCmd",
          CommandDriver<HierarchicalFailureIn>::run, nullptr,
          SenderRule::own("a daemon (refused with the transaction's answer)"));
    t.serve<JobStartInboundTransaction>(110, "ScaleAcrossDispatch", dispatch(), cm);
    t.serve<ControlAccountingCommand>(113, "ControlAccounting", history(), SenderRule::administrator());
    t.serve<EnableNegotiatorQueueInboundTransaction>(118, "EnableNegotiatorQueue", links(),
                                                     SenderRule::anyPeer());
    t.serve<JobTerminateInboundTransaction>(133, "JobTerminate", lifecycle(), cm);
    t.serve<ControlReservationAccountingCommand>(145, "ControlReservationAccounting", history(),
                                                 SenderRule::administrator());
    t.serve<ClearJobQueueKeyInboundTransaction>(152, "ClearJobQueueKeyCmd", store(),
                                                SenderRule::administrator());
    t.serve<FairShareOrderInboundTransaction>(155, "FairShareOrderCmd", fairShareTable(), cm);
    t.serve<MoveSpoolJobsInboundTransaction>(156, "MoveSpoolJobsCmd", *this, administrator_answered);
    t.serve<HierarchicalStatusUpdateInboundTransaction>(158, "HierarchicalStatusCmd", lifecycle(), startd);
    t.serve<HierarchicalAcctUpdateInboundTransaction>(160, "HierarchicalAcctCmd", lifecycle(), startd);
    t.serve<MpichReadyInboundTransaction>(164, "MpichReadyCmd", dispatch(), step_machine);
    t.serve<MpichTerminateStepInboundTransaction>(
        166, "MpichTerminateStepCmd", lifecycle(),
        SenderRule::own("root or the job's owner on a machine of the step"));
    // 181: a central manager's daemon; which cluster's it is, is checked against the name it sends.
    t.serve<SendAllJobsInboundTransaction>(
        181, "RemoteSendAllJobs", links(),
        SenderRule::daemon(KIND_CENTRAL_MANAGER)
            .refusalLine("RemoteSendAllJobs from ", " is refused: only a central manager sends it."));
    t.serve<EnableNegotiatorQueueInboundTransaction>(182, "RemoteEnableNegotiatorQueue", links(),
                                                     SenderRule::anyPeer());
    t.serve<ClusterFailureInboundTransaction>(187, "ClusterFailure", lifecycle(), cm);
    t.set(116, "RefetchJobsTx", CommandDriver<RefetchJobsInboundTx>::run, nullptr, cm);
    // Another cluster's job managers ask which central manager serves this cluster over the links.
    t.serve<RemoteCMContactInboundTransaction>(322, "RemoteCMContact", links(), proved_cluster);
    t.allowOverLink(322);
    // Jobs from other clusters and the answers about jobs sent to them come over the links.
    t.serve<RemoteJobInboundTransaction>(
        137, "RemoteJobCmd", arrival(),
        SenderRule::own("a job manager of another cluster over its link, or of this cluster"));
    t.allowOverLink(137);
    t.serve<RemoteReturnInboundTransaction>(
        136, "RemoteReturnCmd", arrival(),
        job_manager.refusalLine("RemoteReturnInboundTransaction: Return data from ",
                                " is refused: only job managers send it."));
    t.allowOverLink(136);
    // Moves of this cluster's jobs to other clusters, their outcome, and duplicates there.
    t.serve<MoveJobInboundTransaction>(143, "MoveJobCmd", *this, cm);
    t.serve<DistributeJobInboundTransaction>(173, "DistributeJobCmd", *this, cm);
    t.serve<SendJobMapInboundTransaction>(108, "SendJobMapCmd", *this, cm);
    t.serve<RemoveMovedJobInboundTransaction>(
        144, "RemoveMovedJobCmd", *this,
        job_manager.refusalLine("RemoveMovedJobCmd from ", " is refused: only job managers send it."));
    t.allowOverLink(144);
    t.serve<RemoveDuplicateRemoteJobInboundTransaction>(
        148, "RemoveDuplicateRemoteJobCmd", *this,
        SenderRule::own("a job manager or the configured central manager"));
    // Mail for users of this cluster from other clusters, and mail to pass on to another cluster.
    t.serve<RemoteMailInboundTransaction>(
        139, "RemoteMailCmd", *this,
        job_manager.refusalLine("RemoteMailCmd from ", " is refused: only job managers send it."));
    t.allowOverLink(139);
    t.serve<ForwardMailInboundTransaction>(
        149, "ForwardMailCmd", *this,
        job_manager.refusalLine("ForwardMailCmd from ", " is refused: only job managers send it."));
    t.allowOverLink(149);
    // The output files of this cluster's jobs that ran on another cluster.
    t.serve<CopyOutputFilesInboundTx>(58, "CopyOutputFilesCmd", *this, proved_cluster);
    t.allowOverLink(58);
    // The credential of a step's job for a daemon that runs the step.
    t.serve<SendCredentialsInboundTransaction>(
        81, "SendCredentials", store(),
        SenderRule::anyDaemon().refusalLine("SEND_CREDENTIALS: ",
                                            " is refused: only a daemon of a machine of the step asks."));
    // A job for another cluster handed on to an outbound job manager, inside this cluster only.
    t.serve<ForwardRemoteJobInboundTransaction>(
        138, "ForwardRemoteJobCmd", arrival(),
        SenderRule::own("a job manager on a host of this cluster's machine list"));
    // Commands of other clusters, and the outcome of their checkpoints from the step's job manager.
    t.serve<ScheddRemoteCmdInboundTransaction>(142, "ScheddRemoteCmd", lifecycle(), proved_cluster);
    t.allowOverLink(142);
    t.serve<ScheddRemoteCkptUpdateInboundTransaction>(
        146, "RemoteCkptUpdate", lifecycle(),
        job_manager.refusalLine("(ZIDORA) ScheddRemoteCkptUpdateInbound: A remote checkpoint update from ",
                                " is refused: it comes only from a job manager."));
    t.allowOverLink(146);
    // A user's command for another cluster, relayed from here (never over a link).
    t.serve<RemoteCmdInboundTransaction>(135, "RemoteCmd", lifecycle(),
                                         SenderRule::own("a sender of this cluster with a proved host"));
    // Another cluster's query of this cluster's multicluster configuration, from the job manager relaying it.
    t.set(141, "QueryMClusterCmd", CommandDriver<QueryMClusterCmdInboundTransaction>::run, nullptr,
          SenderRule::daemon(KIND_SCHEDD)
              .refusalLine("(ZIDORA)QueryMClusterCmd: The query from ",
                           " is refused: only a job manager of this cluster asks it."));
    t.serve<RESDnotifyInboundTransaction>(193, "RESD_Notify", links(), local_master);
    t.serve<JobIdleInboundTransaction>(205, "JobIdle", lifecycle(), job_controller);
    t.serve<SchedulerRegistrationInboundTransaction>(210, "SchedulerRegistrationCmd", registrations(),
                                                     resmgr);
    t.serve<JobControlSignalInboundTransaction>(220, "JobControlSigCmd", lifecycle(), job_controller);
    t.serve<JobControlResumeInboundTransaction>(221, "JobControlResumeCmd", lifecycle(), job_controller);
    t.serve<JobControlPreemptInboundTransaction>(222, "JobControlPreempt", lifecycle(), job_controller);
    t.serve<FenceScheddInboundTransaction>(320, "FenceSchedd", links(), resmgr);
    // Reservation requests of clients, and the central manager's upkeep of the reservations and bindings.
    t.serve<MakeReservationInboundTransaction>(123, "MakeReservationCmd", *this, SenderRule::anyPeer());
    t.serve<ChangeReservationInboundTransaction>(124, "ChangeReservationCmd", *this, cm);
    t.serve<RemoveReservationInboundTransaction>(125, "RemoveReservationCmd", *this, cm);
    t.serve<SendAllReservationsInboundTransaction>(131, "SendAllReservationsCmd", *this, cm);
    t.serve<JobBindInboundTransaction>(126, "JobBindCmd", *this, cm);
}
