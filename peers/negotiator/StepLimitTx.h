// The wall-clock limits of running steps. An execution daemon whose timer for a step's wall-clock limit
// expired reports it (StepLimit, 90: step id, kind 2 hard or 3 soft; answered with int 1); the central
// manager answers with the step limit order to the execution daemon of the sender's host (90: step id,
// limit type, the same number as the kind; the daemon answers int 1 when it holds the step, else 0), which
// tells the step's starter that the limit was reached.
//
// Logged: "Step limit KIND for step ID from HOST." and "Step limit order TYPE for step ID answered A by
// HOST."
#pragma once

#include "kzrapi/net/TransAction.h"
#include "peers/negotiator/NegotiatorTx.h"

constexpr int NEG_STEP_LIMIT = 90;

class StepLimitInboundTransaction : public CollectorInboundTransaction {
public:
    StepLimitInboundTransaction(NetRecordStream* s, Machine* m)
        : CollectorInboundTransaction(NEG_STEP_LIMIT, s, m) {}
    void do_command() override;
};

class StepLimitOrderOutboundTransaction : public OutboundTransAction {
public:
    StepLimitOrderOutboundTransaction(const string& step_id, int type);
    void do_command() override;

private:
    string step_id_;
    int type_;
};
