// RmRegistrationInboundTransaction: transaction 202 "RegisterScheduler": an external scheduler registers
// with the resource manager to receive its events, or takes its registration back. The body: a routed
// RmRegistrationParms, then the SchedulerRegistration by its fast form; the answer one int and the end of
// record:
//   0 accepted;
//   1 the requester has no account on this host (the identity the connection proved);
//   2 the requester is not an administrator (KELDA_ADMIN, or root);
//   3 unregistration of an id that is not registered (or whose file could not be read or written);
//   4 the registration could not be recorded in the spool file: nothing changed;
//   5 the request could not be read.
// An accepted registration gets the machine list (AllMachines event); every accepted change goes to the
// connected job managers (210, add or remove).
#pragma once

#include "kzrapi/net/KzUserCommand.h"

struct ResMgrComponents;
class RmRegistrationInboundTransaction : public KzUserCommand {
public:
    using Component = ResMgrComponents;
    enum Reply {
        ACCEPTED = 0,
        NOT_VALID = 1,
        NOT_ADMINISTRATOR = 2,
        NOT_REGISTERED = 3,
        NOT_STORED = 4,
        UNREADABLE = 5
    };

    RmRegistrationInboundTransaction(NetRecordStream* stream, Machine* peer);
    void do_command() override;
};
