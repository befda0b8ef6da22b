// A user's or scheduler's preempt and resume of a step or of every step of a job.
//
// JobControlResumeInboundTransaction (221 "JobControlResumeCmd"). Wire (XDR): id (string), user name
// (string, not used: the sender is the authenticated one). Answer, one XDR int and the end of the record:
// 1 every step named is being resumed; -2 the id is none, or the job or a step is not held; -3 the sender
// may not control the job; -4 a step is Idle, Complete Pending, Remove Pending, Vacate Pending, Completed or
// Removed, or could not be stored (it stays as it was).
//
// JobControlPreemptInboundTransaction (222 "JobControlPreempt"). Wire: id (string), preempting step id
// (string), adapter preemptable (int). Answer: 1 every step named is being preempted; -2 the id is none, or
// the job or a step is not held; -3 the sender may not control the job, or a step cannot be preempted (its
// state, its kind, its preemptable flag, the cluster's preemption support or process tracking) or could not
// be stored.
//
// Who may: the job's owner, an administrator's command or the job's registered scheduler. A refusal ends
// the request; the steps handled before it keep their new state. No answer when a field did not arrive.
#pragma once

#include "kzrapi/net/TransAction.h"

class StepLifecycle;

class JobControlResumeInboundTransaction : public InboundTransAction {
public:
    using Component = StepLifecycle;
    JobControlResumeInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(221, stream, peer) {}

    void do_command() override;
};

class JobControlPreemptInboundTransaction : public InboundTransAction {
public:
    using Component = StepLifecycle;
    JobControlPreemptInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(222, stream, peer) {}

    void do_command() override;
};
