// KzUserCommand: the base of the inbound transactions that a user's command sends (queries, scheduler
// registration). Who the requester is comes from the connection: the uid its credential proved and that
// uid's name on this host. The user name and uid a command writes into its parameters are its own claim;
// they never decide anything.
#pragma once

#include "kzrapi/net/TransAction.h"

class CmdParms;

class KzUserCommand : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;

    // Takes the requester from the connection (a parameters' claim that differs is logged). 0; -1 when the
    // connection proved no user or the user has no account on this host (nothing is taken then).
    int initialize_for_usercommand(CmdParms* parms);

    // The requester's name (empty until initialize_for_usercommand accepted it).
    const string& userName() const { return user_name_; }
    int userUid() const { return uid_; }

protected:
    string user_name_;
    int uid_ = -1;
};
