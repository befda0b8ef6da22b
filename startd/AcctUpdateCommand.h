// AcctUpdateCommand: a step's usage on this node to the step's job manager (AcctUpdate, 60). Body: the step
// id and a Status holding the step's state and a copy of its dispatch usage; the job manager answers an
// int, -1 when it does not know the step. Sent every accounting interval for a running step (never
// repeated: the next interval sends fresh totals) and once with the final status, queued before it on the
// same queue and retried until delivered, so that the history record holds the step's usage.
#pragma once

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/kzstring.h"
#include "kzrapi/model/Status.h"
#include "kzrapi/net/TransAction.h"

class AcctUpdateCommand : public OutboundTransAction {
public:
    // Takes the status over (null: nothing is sent).
    AcctUpdateCommand(const string& step_id, Status* status);

    void do_command() override;
    int reInit(int attempts) override;
    void set_thread_control() override;
    int acknowledgement() const { return ack_; }

    // A usage report of the step's Status: its state and a fresh copy of usage.
    static Status* report(const Status& status, const DispatchUsage& usage);

private:
    string step_id_;
    Ref<Status> status_;
    int ack_ = -1;
};
