// JobIdleInboundTransaction (205 "JobIdle"): the owner returns rejected, vacated or held steps to idle so
// that they are scheduled again. Wire (XDR): id (string: a step, or a job for all its steps), user name
// (string, not used: the sender is the authenticated one). Answer, one XDR int and the end of the record:
// 1 every step named is idle; -2 the sender may not control the job (the owner, an administrator's command
// or the job's registered scheduler may); -3 a step is in a state that cannot be made idle, or it could not
// be written to the job queue (it is left as it was); -4 the id is none, or the job or a step is not held.
// A refusal ends the command; the steps handled before it stay idle. No answer when a field did not arrive.
#pragma once

#include "kzrapi/net/TransAction.h"

class StepLifecycle;

class JobIdleInboundTransaction : public InboundTransAction {
public:
    using Component = StepLifecycle;
    JobIdleInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(205, stream, peer) {}

    void do_command() override;
};
