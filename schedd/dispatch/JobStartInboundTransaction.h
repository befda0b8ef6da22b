// JobStartInboundTransaction: JobStart (3) and ScaleAcrossDispatch (110), the start order of a step from
// the central manager; only the central manager may send it. The order's work is the dispatch component's
// (Dispatch::jobStartCommand), which the command table entry hands the transaction.
#pragma once

#include "kzrapi/net/TransAction.h"

class Dispatch;

class JobStartInboundTransaction : public InboundTransAction {
public:
    // Dispatch starts the step.
    using Component = Dispatch;
    JobStartInboundTransaction(NetRecordStream* stream, Machine* peer);
    // Works without the framework's global control: the step's write lock orders the start against every
    // other operation on the step, and the trees, the job queue and the queues to the managers have locks of
    // their own. Concurrent starts then share the job queue's syncs (its group commit).
    void set_thread_control() override;
    void do_command() override;
};
