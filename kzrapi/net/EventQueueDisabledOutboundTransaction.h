// EventQueueDisabledOutboundTransaction: transaction 225 "EventQueueDisabled" to the resource manager, sent
// by a daemon whose event queue for a registered scheduler has been disabled. The body: the registration in
// its fast form, end of record; no answer.
#pragma once

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/SchedulerRegistration.h"
#include "kzrapi/net/TransAction.h"

class EventQueueDisabledOutboundTransaction : public OutboundTransAction {
public:
    explicit EventQueueDisabledOutboundTransaction(SchedulerRegistration* registration);

    void do_command() override;
    void set_thread_control() override;

private:
    Ref<SchedulerRegistration> registration_;
};
