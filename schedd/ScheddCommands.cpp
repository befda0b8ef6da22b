// The job manager's command table: every code it serves, the name registered for it and its class.
#include "kzrapi/net/CommandTable.h"
#include "schedd/EnableNegotiatorQueueInboundTransaction.h"
#include "schedd/JobStartInboundTransaction.h"
#include "schedd/KwDaemon.h"
#include "schedd/QueryInboundTransaction.h"
#include "schedd/SchedulerRegistrationInboundTransaction.h"
#include "schedd/SendAllJobsInboundTransaction.h"

void KwDaemon::registerCommands() {
    CommandTable& t = commandTable();
    t.set(3, "JobStart", CommandDriver<JobStartInboundTransaction>::run);
    t.set(25, "SendAllJobs", CommandDriver<SendAllJobsInboundTransaction>::run);
    t.set(110, "ScaleAcrossDispatch", CommandDriver<JobStartInboundTransaction>::run);
    t.set(118, "EnableNegotiatorQueue", CommandDriver<EnableNegotiatorQueueInboundTransaction>::run);
    t.set(181, "RemoteSendAllJobs", CommandDriver<SendAllJobsInboundTransaction>::run);
    t.set(182, "RemoteEnableNegotiatorQueue", CommandDriver<EnableNegotiatorQueueInboundTransaction>::run);
    t.set(31, "Query", CommandDriver<QueryInboundTransaction>::run, &local_queries_);
    t.set(210, "SchedulerRegistrationCmd", CommandDriver<SchedulerRegistrationInboundTransaction>::run,
          &registrations_);
    registerArrivalCommands(t);
    registerManagerCommands(t);
    registerHistoryCommands(t);
}
