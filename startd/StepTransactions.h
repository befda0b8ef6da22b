// The transactions of a step's road through the execution daemon: the start order from the job manager
// (JobStart, 3), the starter's requests and reports (SendJobStep 88, JobStatus 63, UserTasksTerminated 117),
// and the job manager's order to start the executable (InitiateExec 64), which is relayed to the starter.
//
// Senders: a start order only from a daemon on the host of the step's job manager; 88, 63 and 117 for a
// step only from that step's own starter (the root process whose pid, as the kernel gives it for the Unix
// socket, is the step's starter pid); 64 only from the step's job manager host. A request refused on its
// sender is answered as one for an unknown step.
#pragma once

#include "kzrapi/net/TransAction.h"
#include "startd/InboundStartd.h"
#include "startd/StartdStep.h"

class StarterTable;

class JobStartInboundTransaction : public InboundStartd {
public:
    using Component = StarterTable;
    JobStartInboundTransaction(NetRecordStream* stream, Machine* peer) : InboundStartd(3, stream, peer) {}
    void do_command() override;
};

class SendJobStepInboundTransaction : public InboundStartd {
public:
    using Component = StarterTable;
    SendJobStepInboundTransaction(NetRecordStream* stream, Machine* peer) : InboundStartd(88, stream, peer) {}
    void do_command() override;
};

class StatusUpdateInboundTransaction : public InboundUserCmd {
public:
    using Component = StarterTable;
    StatusUpdateInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundUserCmd(63, stream, peer) {}
    // Without the framework's control lock: the step's own locks guard what it changes, and the end of a
    // step that it may run (clean-up, log merge) must not hold up the daemon's other transactions.
    void set_thread_control() override;
    void do_command() override;
};

class UserTasksTerminatedInboundTransaction : public InboundStartd {
public:
    using Component = StarterTable;
    UserTasksTerminatedInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundStartd(117, stream, peer) {}
    void do_command() override;
};

class InitiateExecInboundCommand : public InboundStartd {
public:
    using Component = StarterTable;
    InitiateExecInboundCommand(NetRecordStream* stream, Machine* peer) : InboundStartd(64, stream, peer) {}
    void do_command() override;
};

// InitiateExec to the starter: no body, no answer. A step whose starter cannot be told is ended.
class InitiateExecOutboundTransaction : public OutboundTransAction {
public:
    explicit InitiateExecOutboundTransaction(StartdStep* step);
    void do_command() override;
    int reInit(int attempts) override;

private:
    StepRef step_;
};

// Whether the stream comes from the starter of the step (see above).
bool from_starter_of(const NetRecordStream& stream, const StartdStep& step);
