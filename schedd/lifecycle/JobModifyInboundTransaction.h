// JobModifyInboundTransaction (35 "JobModify"): the central manager's modification of steps. Only the
// central manager may send it. Wire (XDR): one KzModifyParms Element (kzrapi/stream/WIRE.md) naming the
// steps and the changes; nothing is answered.
//
// Each change is a kind word: the kind number with request bits or-ed in, which once seen hold for the rest
// of the request: HARD (change the hard wall-clock limit), SOFT (the soft one) and TELL_STARTD (the central
// manager's scheduler needs the execution daemon of the step's primary machine told of a wall-clock change).
// The kinds: 1 ConsumableCpus and 2 ConsumableMemory of the step's tasks (int64), 3 lengthen the wall-clock
// limits by minutes (int64), 4 class (text; the class stanza's priority comes with it) and 5 account
// (text), 6 preemptable (int), 7 the step's block value (int; the one it replaces is kept, the step marked
// BLOCK_VALUE_MODIFIED), the block request by 8 size (int), 9 shape ("AxBxC") or 11 name (text), each
// clearing the other two, 10 the block option (int), 12 bit 0x10 of the step variables' flags (int), 14 the
// tasks' and 15 the nodes' resource requirements (texts of "name(count)" entries), 16 cluster option
// (text), 20 start date (int), 21 set the wall-clock limits to seconds (int64).
// Each step is changed under its lock and written to the job queue; a limit change for the execution daemon
// goes out after that, on the machine's queue.
#pragma once

#include "kzrapi/net/TransAction.h"

class StepLifecycle;

class JobModifyInboundTransaction : public InboundTransAction {
public:
    using Component = StepLifecycle;
    static constexpr int TELL_STARTD = 0x1000;
    static constexpr int HARD = 0x10000;
    static constexpr int SOFT = 0x100000;

    JobModifyInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundTransAction(35, stream, peer) {}

    void do_command() override;
};
