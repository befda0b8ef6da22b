// JobControlSignalInboundTransaction (220 "JobControlSigCmd"): a user's or scheduler's cancel, vacate, hold
// or signal of a step or of every step of a job. Wire (XDR): id (string: a step, or a job for all its
// steps), user name (string, not used: the canceller recorded is the authenticated sender), terminate type
// (int: 0 remove, 1 vacate, 2 user hold and vacate, 3 system hold and vacate, 4 signal), verify user name
// (string: when not empty, the job's owner must be that user), signal (int), signal from user (int,
// non-zero: the signal field is meant). Answers, each one XDR int in a record of its own: -1 a field did
// not arrive or the id is empty; -2 no such job, no step, or no id at all; -3 the sender may not control
// the job (only the owner, an administrator's command or the job's registered scheduler may; a system hold
// only an administrator), which ends the command; else one answer per step: 1, -4 a signal request
// without its signal, -2 from the first step not found on.
#pragma once

#include "kzrapi/net/TransAction.h"

class StepLifecycle;

class JobControlSignalInboundTransaction : public InboundTransAction {
public:
    using Component = StepLifecycle;
    JobControlSignalInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(220, stream, peer) {}

    void do_command() override;

private:
    // One answer record; false when it could not be written.
    bool reply(int value);
};
