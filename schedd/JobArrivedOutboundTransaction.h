// JobArrivedOutboundTransaction (7): the report of a new job to the negotiator: the job, the ending
// integer, and the negotiator's acknowledgement. Retried by its queue up to the retry limit; after that
// the negotiator is asked to reset (22).
#pragma once

#include "kzrapi/net/TransAction.h"

class KwJob;
class ScheddJob;

class JobArrivedOutboundTransaction : public OutboundTransAction {
public:
    JobArrivedOutboundTransaction(int code, ScheddJob* job);
    ~JobArrivedOutboundTransaction() override;

    void do_command() override;
    int reInit(int) override;

    int retryCount = 0;
    int retryLimit = 5;

private:
    ScheddJob* job_;
    KwJob* kw_job_;
};
