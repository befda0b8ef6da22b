// The negotiator's changes of a queued step's priority and flags; only the central manager may send them.
//
// JobPrioInboundTransaction (5 "JobPrio"). Wire (XDR): step id (string), new priority (int).
// JobFlagsInboundTransaction (4 "JobFlags"). Wire: step id (string), new flags word (int), then from a peer
// of protocol version 160 or higher the user hold time and the last hold time (ints, seconds), and from 161
// or higher the last system hold time (int); they are read only for a step found and not finished.
//
// Answer of both, one XDR int and the end of the record: 1 the step has the new value, stored in the job
// queue (or it is gone or finished: it is reported removed, 8, and keeps its values); -1 the new value
// could not be stored (the step keeps its old one). No answer when a field did not arrive. A flags change
// that holds or releases an idle step is announced to the registered schedulers (Hold or Idle).
#pragma once

#include "kzrapi/net/TransAction.h"

class StepLifecycle;

class JobPrioInboundTransaction : public InboundTransAction {
public:
    using Component = StepLifecycle;
    JobPrioInboundTransaction(NetRecordStream* stream, Machine* peer) : InboundTransAction(5, stream, peer) {}

    void do_command() override;
};

class JobFlagsInboundTransaction : public InboundTransAction {
public:
    using Component = StepLifecycle;
    JobFlagsInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(4, stream, peer) {}

    void do_command() override;
};
