// CMCompletionOutboundTransaction (10, or 178 to a step cluster's negotiator): the report that a step
// completed, with its completion code (the wait status of its job). Its wire is the status report's with
// the code (XDR int) after the dispatch time.
#pragma once

#include "schedd/lifecycle/JobStatusOutboundTransaction.h"

class CMCompletionOutboundTransaction : public JobStatusOutboundTransaction {
public:
    CMCompletionOutboundTransaction(int code, KwStep& step, int completion);

    int completion() const { return completion_; }

protected:
    const char* logName() const override { return "CMCompletionOutTx"; }
    int routeOwnField() override;

private:
    int completion_;
};
