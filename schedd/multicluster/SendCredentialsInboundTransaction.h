// SendCredentialsInboundTransaction (81 "SendCredentials"): a daemon that runs a step asks for the
// credential of the step's job. A credential that needs a proxy process (Credential::PROXY) gets one for
// the step first (ScheddStep::startProxy: the first request starts it, later ones find it). Only a root
// daemon on one of the step's machines is answered: the credential names the job's owner.
//
// Wire: the step id (string). Answer: the credential as an element, end of record; nothing when the step
// is unknown, the sender is not on a machine of the step, or no proxy could be started.
#pragma once

#include "kzrapi/base/kzstring.h"
#include "kzrapi/net/TransAction.h"

class JobStore;

class SendCredentialsInboundTransaction : public InboundTransAction {
public:
    using Component = JobStore;
    SendCredentialsInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(81, stream, peer) {}

    void do_command() override;

private:
    string stepId_;
};
