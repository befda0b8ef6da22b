// RmEventOutboundTransaction: transaction 203 "RmApiEvent", one resource-manager event delivered to the
// host and port of one scheduler registration (SchedulerRegistrationManager.h). The body: int the event's
// type, then the event in its fast form (RmEvent.h), end of record; the receiver answers int 0 and ends the
// record. The transaction holds a reference on the event and on the registration.
//
// A failed attempt is tried again until SchedulerRegistrationManager::max_delivery_attempts attempts have
// failed; then the registration's event queue is disabled and the registry told.
#pragma once

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/RmEvent.h"
#include "kzrapi/model/SchedulerRegistration.h"
#include "kzrapi/net/TransAction.h"

class SchedulerRegistrationManager;

class RmEventOutboundTransaction : public OutboundTransAction {
public:
    RmEventOutboundTransaction(RmEvent* event, SchedulerRegistration* registration,
                               SchedulerRegistrationManager* registry);

    void do_command() override;
    int reInit(int attempts) override;
    void set_thread_control() override;

    RmEvent* event() const { return event_.get(); }

private:
    Ref<RmEvent> event_;
    Ref<SchedulerRegistration> registration_;
    SchedulerRegistrationManager* registry_;
};
