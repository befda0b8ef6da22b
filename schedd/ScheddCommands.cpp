// The job manager's command table: every code it serves, in code order, with the name registered for it,
// its class and the component the class is handed (its Component type, checked here).
#include "kzrapi/net/CommandTable.h"
#include "schedd/CMnotifyInboundTransaction.h"
#include "schedd/ClearJobQueueKeyInboundTransaction.h"
#include "schedd/ControlAccountingCommand.h"
#include "schedd/DaemonControlTransactions.h"
#include "schedd/EnableNegotiatorQueueInboundTransaction.h"
#include "schedd/GetHistoryInboundTransaction.h"
#include "schedd/GetJobidInboundTransaction.h"
#include "schedd/JobArrivedInboundTransaction.h"
#include "schedd/JobStartInboundTransaction.h"
#include "schedd/KwDaemon.h"
#include "schedd/QueryInboundTransaction.h"
#include "schedd/RESDnotifyInboundTransaction.h"
#include "schedd/SchedulerRegistrationInboundTransaction.h"
#include "schedd/SendAllJobsInboundTransaction.h"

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
    serve<JobStartInboundTransaction>(t, 3, "JobStart");
    serve<SendAllJobsInboundTransaction>(t, 25, "SendAllJobs", links());
    serve<GetJobidInboundTransaction>(t, 30, "GetJobid", arrival());
    serve<QueryInboundTransaction>(t, 31, "Query", localQueries());
    serve<JobArrivedInboundTransaction>(t, 34, "JobArrived", arrival());
    serve<DrainInboundTransaction>(t, 45, "DrainSchedd", drain());
    serve<ResumeInboundTransaction>(t, 46, "ResumeSchedd", drain());
    serve<FlushInboundTransaction>(t, 47, "FlushSchedd", drain());
    serve<GetHistoryInboundTransaction>(t, 49, "GetHistory", history());
    serve<CMnotifyInboundTransaction>(t, 67, "CM_Notify", links());
    serve<JobStartInboundTransaction>(t, 110, "ScaleAcrossDispatch");
    serve<ControlAccountingCommand>(t, 113, "ControlAccounting", history());
    serve<EnableNegotiatorQueueInboundTransaction>(t, 118, "EnableNegotiatorQueue", links());
    serve<ControlReservationAccountingCommand>(t, 145, "ControlReservationAccounting", history());
    serve<ClearJobQueueKeyInboundTransaction>(t, 152, "ClearJobQueueKeyCmd", store());
    serve<SendAllJobsInboundTransaction>(t, 181, "RemoteSendAllJobs", links());
    serve<EnableNegotiatorQueueInboundTransaction>(t, 182, "RemoteEnableNegotiatorQueue", links());
    serve<RESDnotifyInboundTransaction>(t, 193, "RESD_Notify", links());
    serve<SchedulerRegistrationInboundTransaction>(t, 210, "SchedulerRegistrationCmd", registrations());
}
