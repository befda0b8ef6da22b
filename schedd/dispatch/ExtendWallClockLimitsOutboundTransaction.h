// ExtendWallClockLimitsOutboundTransaction (35): the extension of a step's wall-clock limits, to the
// execution daemon of the step's primary machine. Body: step id (XDR string), the seconds (XDR 64-bit int),
// the hard and the soft increment (XDR ints); nothing is answered. Retried until delivered or cancelled.
#pragma once

#include "schedd/dispatch/StartdStepTransaction.h"

class ExtendWallClockLimitsOutboundTransaction : public StartdStepTransaction {
public:
    ExtendWallClockLimitsOutboundTransaction(ScheddStep* step, const string& host, long long seconds,
                                             int hard, int soft, Dispatch& dispatch);

    void do_command() override;

private:
    string host_;
    long long seconds_;
    int hard_;
    int soft_;
};
