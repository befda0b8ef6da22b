// ScheddHoldOutboundTransaction: the job manager's hold request to the negotiator (transaction 40): hold
// the steps the parameters name (a step rejected too often). Holds live at the negotiator; the job manager's
// own state does not change with the hold.
//
// Wire: the KzHoldParms Element, end of record; one XDR int read back (its value is not examined). A
// failed attempt is sent again up to 5 times, then given up.
#pragma once

#include "kzrapi/base/Ref.h"
#include "kzrapi/net/TransAction.h"

class KzHoldParms;

class ScheddHoldOutboundTransaction : public OutboundTransAction {
public:
    // Takes a reference on the parameters.
    explicit ScheddHoldOutboundTransaction(KzHoldParms* parms);

    void do_command() override;
    int reInit(int) override;

    KzHoldParms* parms() const { return parms_.get(); }
    int retryCount = 0;
    int retryLimit = 5;

private:
    // The first step id of the parameters (empty for a hold of a whole job).
    string stepName() const;

    Ref<KzHoldParms> parms_;
};
