// StatusUpdateInboundTransaction (63 "JobStatus"): an execution daemon reports a machine's status for a
// step. Wire: step id (XDR string), the step's dispatch time as the execution daemon knows it (XDR int, 0
// when it does not), the machine's Status (routed Element); the job manager answers one int: -1 refused, 1
// accepted, 99 accepted and send the number of networks, after which the execution daemon sends one more
// record holding that number.
//
// The report must come from an authenticated execution daemon (root) whose host is the reporting machine,
// a machine of the step: the entry's rule refuses other kinds of sender, and a machine that is not the step's
// is refused. Every test that can refuse the report (unknown step, no Status for the machine, a terminated
// one, a stale dispatch time, a transition the state check forbids) runs before the acknowledgement, so
// that an accepted report is always applied.
#pragma once

#include "kzrapi/net/TransAction.h"

class StepLifecycle;

class StatusUpdateInboundTransaction : public InboundTransAction {
public:
    // The step lifecycle applies the status.
    using Component = StepLifecycle;
    StatusUpdateInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(63, stream, peer) {}

    // Works without the framework's global control: the step's write lock orders it against every other
    // operation on the step.
    void set_thread_control() override;
    void do_command() override;
};
