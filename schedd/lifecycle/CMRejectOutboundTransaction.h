// CMRejectOutboundTransaction (11, or 174 to a step cluster's negotiator): the report that a step was
// rejected, with the machine that rejected it (empty when the job manager itself refused the start). Its
// wire is the status report's with the machine's name (XDR string) after the dispatch time.
#pragma once

#include "schedd/lifecycle/JobStatusOutboundTransaction.h"

class CMRejectOutboundTransaction : public JobStatusOutboundTransaction {
public:
    CMRejectOutboundTransaction(int code, KwStep& step, const string& reject_machine);

    const string& rejectMachine() const { return reject_machine_; }

protected:
    const char* logName() const override { return "CMRejectOutTx"; }
    int routeOwnField() override;

private:
    string reject_machine_;
};
