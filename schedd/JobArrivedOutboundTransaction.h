// JobArrivedOutboundTransaction (7): the report of a new job to the negotiator: the job, the ending
// integer, and the negotiator's acknowledgement. Retried by its queue up to the retry limit; after that
// the negotiator is asked to reset (22) through the links to the managers.
#pragma once

#include "kzrapi/base/Ref.h"
#include "kzrapi/net/TransAction.h"
#include "schedd/ScheddJob.h"

class KwJob;
class ManagerLinks;

class JobArrivedOutboundTransaction : public OutboundTransAction {
public:
    JobArrivedOutboundTransaction(int code, ScheddJob* job, ManagerLinks* links);

    void do_command() override;
    int reInit(int) override;

    int retryCount = 0;
    int retryLimit = 5;

private:
    Ref<ScheddJob> job_;
    KwJob* kw_job_;
    ManagerLinks* links_;
};
