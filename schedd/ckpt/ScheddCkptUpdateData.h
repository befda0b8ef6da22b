// ScheddCkptUpdateData: a checkpoint's progress as the execution daemon of the step's primary node
// reports it (CkptUpdate, 93: ScheddCkptUpdateInboundTransaction), applied to the step under its write
// lock by CkptUpdateData::processData:
//   - a request (event 0): answered 1 when the step may be checkpointed, else 0;
//   - a start (1): the step is marked checkpointing and the negotiator hears of it (93); a repeated start
//     changes nothing and tells nobody;
//   - a failed start (4) and an end (2, 3): the waiting requester hears the outcome (93 to its host's
//     "API" port), the negotiator hears of it, the order is forgotten, a success marks that a checkpoint
//     of the step exists (its next start is a restart), a checkpoint and hold puts the step on user hold,
//     and what waited for the checkpoint is carried out: a terminate, a vacate or the deferred completion.
//     An end with no checkpoint under way changes nothing and tells nobody.
#pragma once

#include "kzrapi/model/CkptParms.h"

class KwStep;
class ScheddStep;
class StepLifecycle;

class ScheddCkptUpdateData : public CkptUpdateData {
public:
    explicit ScheddCkptUpdateData(StepLifecycle& lifecycle) : lifecycle_(lifecycle) {}
    const char* type_name() const override { return "ScheddCkptUpdateData"; }

    int processCkptStart(Step* step) override;
    int processCkptEnd(Step* step) override;
    int processCkptStartFail(Step* step) override;
    int requestCkpt(Step* step) override;

    // Finds the step, applies the update under the step's write lock and releases the step.
    void runProcessData();
    // The step the update applies to, set by runProcessData (the caller of processData keeps it alive).
    void step(ScheddStep* s) { step_ = s; }
    // 1 when the sender waits for the response (a request).
    int replyFlag() const { return reply_flag_; }

private:
    // The outcome to the requester waiting on the step (requester port 0 or more).
    void tellRequester(KwStep* kw);
    // The outcome to the negotiator.
    void tellNegotiator();
    // Carries out what waited for the checkpoint's end: terminate, vacate, or the deferred completion.
    void afterCkpt(KwStep* kw, bool api_ending);

    StepLifecycle& lifecycle_;
    ScheddStep* step_ = nullptr;
    int reply_flag_ = 0;
};
