// SchedulerRegistrationOutboundTransaction: transaction 210 "SchedulerRegistrationCmd" to a job manager:
// the registrations it is to deliver job events to, and what to do with them: 0 replace all its
// registrations by these, 1 add these, 2 remove these. The body: the list by the ContextList fast form (the
// list chooses the older form for peers below protocol 200), the action as an XDR int, end of record; no
// answer is read. The list takes a reference on every registration put into it and owns none.
//
// A failed attempt is tried again (the base's retry rule): the job manager gets its list once it answers.
#pragma once

#include "kzrapi/model/SchedulerRegistration.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/model/ContextList.h"

class SchedulerRegistrationOutboundTransaction : public OutboundTransAction {
public:
    enum Action { REPLACE_ALL = 0, ADD = 1, REMOVE = 2 };

    SchedulerRegistrationOutboundTransaction();

    void addSchedulerRegistration(SchedulerRegistration* registration);
    void action(int a) { action_ = a; }
    int action() const { return action_; }
    int count() const { return list_.count(); }

    void do_command() override;
    void set_thread_control() override;

private:
    ContextList<SchedulerRegistration> list_;
    int action_ = ADD;
};
