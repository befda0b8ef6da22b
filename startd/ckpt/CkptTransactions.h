// The execution daemon's checkpoint orders (CkptOrder, 94) and updates (CkptUpdate, 93).
//
// Orders come from the job manager of the step's job (root, job-manager kind, on the job's job manager
// host: the connection's proved identity); updates from the step's own starter (root, the starter's pid
// over the Unix socket) or from the master of the step's master host. Anything else is refused and
// changes nothing. An accepted order marks the step checkpointing, sets the checkpoint's time limits and
// either goes on to the master (a step checkpointed through a virtual master address) or stops the
// interval and waits for the starter's updates: the start starts the limit timers, the end restarts the
// interval; both go on to the job manager. Refusals go back to the requester as a start error (event 4).
#pragma once

#include "kzrapi/model/CkptParms.h"
#include "kzrapi/net/CkptTransactions.h"
#include "startd/InboundStartd.h"

class StartdStep;
class StarterTable;

class StartdCkptParms : public CkptParms {
public:
    explicit StartdCkptParms(int cmd_type = 0) : CkptParms(cmd_type) {}
    // The order could not be delivered: a checkpoint-and-flush order vacates the step, any other order is
    // reported to its requester with 8393-839 and the interval starts again.
    void ckptOrderFailure() override;
    // A new update of event 4 with the message, to the machine named by the order's host.
    void sendStartError(const string& message);
};

class StartdCkptUpdateData : public CkptUpdateData {
public:
    enum Processed : int { NONE = 0, START = 1, END = 2 };
    int processCkptStart(Step* step) override;
    int processCkptEnd(Step* step) override;
    int processCkptStartFail(Step* step) override;
    // A request is granted (response 1).
    int requestCkpt(Step*) override {
        response(1);
        return 1;
    }
    int processed() const { return processed_; }
    // The end of a checkpoint and flush reaches the job manager a second after the end, so that the
    // starter's vacate is under way: the relay waits here, and the caller sends it with the step's lock
    // released (sendDeferredRelay).
    void sendDeferredRelay(StartdStep& step);

private:
    int processed_ = NONE;
    Ref<CkptUpdateData> deferred_relay_;
};

class StartdCkptOrderInboundTransaction : public InboundStartd {
public:
    using Component = StarterTable;
    StartdCkptOrderInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundStartd(CkptOrderOutboundTransaction::kOrderCode, stream, peer) {}
    void do_command() override;
};

class StartdCkptUpdateInboundTransaction : public InboundStartd {
public:
    using Component = StarterTable;
    StartdCkptUpdateInboundTransaction(NetRecordStream* stream, Machine* peer)
        : InboundStartd(CkptUpdateOutboundTransaction::kUpdateCode, stream, peer) {}
    void do_command() override;
};

// The order's limits over the step's own limit: with the order's override integer 1 its non-zero values
// replace them; otherwise its positive values replace them where they are not above the class's limit
// (class_hard, class_soft; -1 unlimited).
void apply_ckpt_order_limits(CkptTimeLimit& limit, const CkptParms& order, long long class_hard,
                             long long class_soft);

// The update to the step's job manager on the step's lane (the caller holds the step lock).
void send_ckpt_update_to_schedd(StartdStep& step, CkptUpdateData* update);
// Checkpoint abort (order kind 6) to the master of the step's master host (the step lock held). A soft
// checkpoint time limit that passed sends it with its limit (limit_passed: mark 1, the step's checkpoint
// limit), a kill without (mark 0). False, logged, when the master host has no machine and nothing was queued.
bool send_ckpt_abort(StartdStep& step, bool limit_passed);
// Checkpoint-and-flush (order kind 5) to the step's job manager, which sends it back as an order.
void send_ckpt_and_flush(StartdStep& step);
