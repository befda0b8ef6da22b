// EventQueueDisabledInboundTransaction: transaction 225 "EventQueueDisabled": a daemon (uid 0) tells the
// resource manager that its event queue for a registered scheduler has been disabled. The body: the
// SchedulerRegistration by its fast form; no answer. The resource manager tries once per registration to
// re-establish contact (rmdSchedulerRegistrationManager::reestablishContact).
#pragma once

#include "kzrapi/model/SchedulerRegistration.h"
#include "kzrapi/net/TransAction.h"

struct ResMgrComponents;
class EventQueueDisabledInboundTransaction : public InboundTransAction {
public:
    using Component = ResMgrComponents;
    EventQueueDisabledInboundTransaction(NetRecordStream* stream, Machine* peer);
    void do_command() override;

private:
    SchedulerRegistration registration_;
};
