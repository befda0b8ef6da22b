// The execution daemon's transactions with the starters that are not on the main road of a step: the
// ready report of a prestarted starter (AvailableStarter, 129), the job pushed to it once it is handed a
// step (JobStep, 128), and the connections handed over to a step's starter (PassOpenSocketStartd 76,
// SpawnParallelTaskManager 130, SpawnMpichParallelTaskCmd 167): the daemon gives the connection's
// descriptor to the step's starter on its "_pos_sun" socket (the code as 4 raw bytes, then the descriptor
// with SCM_RIGHTS and 2 data bytes) and stops serving it; the starter's task manager speaks on it from then
// on. 76 is answered 1 before the hand-over; an unknown step is answered -8.
//
// Senders: 129 only from the starter it names, a root process whose pid, as the kernel gives it for the
// Unix socket, is the pid in the body: no process can announce another as ready. 76 and 130 only from a
// starter of the step: on this host its own starter (the pid the kernel gives for the Unix socket), from
// elsewhere a root starter on one of the step's machines or of its neighbours in the step's tree (130 comes
// from the starter of the step's first machine, which starts the step's tasks on every other machine). 167
// only from the step's owner (or root).
#pragma once

#include "kzrapi/net/TransAction.h"
#include "startd/InboundStartd.h"
#include "startd/StartdStep.h"

class StarterTable;

class AvailableStarterInboundTransaction : public InboundStartd {
public:
    using Component = StarterTable;
    AvailableStarterInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundStartd(129, stream, peer) {}
    void do_command() override;
};

// The three hand-overs: the same road, told apart by their code.
class HandOverCommand : public InboundUserCmd {
public:
    using Component = StarterTable;
    HandOverCommand(int code, NetRecordStream* stream, Machine* peer) : InboundUserCmd(code, stream, peer) {}
    void do_command() override;
};

class PassOpenSocketCommand : public HandOverCommand {
public:
    PassOpenSocketCommand(NetRecordStream* stream, Machine* peer) : HandOverCommand(76, stream, peer) {}
};

class SpawnParallelTaskManagerInboundTransaction : public HandOverCommand {
public:
    SpawnParallelTaskManagerInboundTransaction(NetRecordStream* stream, Machine* peer)
        : HandOverCommand(130, stream, peer) {}
};

class SpawnMpichParallelTaskInboundTransaction : public HandOverCommand {
public:
    SpawnMpichParallelTaskInboundTransaction(NetRecordStream* stream, Machine* peer)
        : HandOverCommand(167, stream, peer) {}
};

// SendMasterPort (163) to the step's starter: the master task's port (int) and host (string), relayed from
// the job manager's master-port tree message. No answer is read.
class SendMasterPortOutboundTransaction : public OutboundTransAction {
public:
    SendMasterPortOutboundTransaction(int port, const string& host);
    void do_command() override;
    int reInit(int attempts) override;

private:
    int port_;
    string host_;
};

// JobStep to a prestarted starter: the step's job, encoded under the step lock; the starter's int
// acknowledgement sets JOB_ACKNOWLEDGED. At most kRetryLimit retries, none while the daemon shuts down.
class JobStepOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kRetryLimit = 3;
    explicit JobStepOutboundTransaction(StartdStep* step);
    void do_command() override;
    int reInit(int attempts) override;
    int retryCount() const { return retry_count_; }

private:
    StepRef step_;
    int retry_count_ = 0;
};
