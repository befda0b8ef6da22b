// SchedulerRegistrationInboundTransaction: transaction 210 "SchedulerRegistrationCmd", the resource
// manager's list of scheduler registrations for this job manager (from the resource manager only: an
// authenticated daemon of that kind). The body: the list by the ContextList fast form, then the action
// (0 replace all, 1 add, 2 remove); no answer. A list or action that cannot be read changes nothing.
#pragma once

#include "kzrapi/model/SchedulerRegistration.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/model/ContextList.h"

class ScheddRegistrations;

class SchedulerRegistrationInboundTransaction : public InboundTransAction {
public:
    // The registrations it changes.
    using Component = ScheddRegistrations;
    SchedulerRegistrationInboundTransaction(NetRecordStream* stream, Machine* peer);
    void do_command() override;

private:
    ContextList<SchedulerRegistration> list_;
    int action_ = 0;
};
