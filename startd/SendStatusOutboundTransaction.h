// SendStatusOutboundTransaction: a step's status on this node to the step's job manager (JobStatus, 63).
// Body: the step id, the dispatch time (as a 32-bit int) and the Status; the job manager answers an int:
// 0 or above accepted, 99 accepted with a request for the node's number of networks (one int follows), below
// 0 the job manager does not know the step.
//
// A failed attempt is retried while the step is in the starter table, and a terminated status as long as the
// step's status file is still on the node (in the execute directory or, once the step has ended, in its
// terminated directory): a final status is never given up while the job manager is away.
#pragma once

#include <memory>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/kzstring.h"
#include "kzrapi/model/Status.h"
#include "kzrapi/net/TransAction.h"

class SendStatusOutboundTransaction : public OutboundTransAction {
public:
    // Takes the status over (may be null: then nothing is sent).
    SendStatusOutboundTransaction(const string& step_id, long long dispatch_time, Status* status);
    ~SendStatusOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempts) override;
    // Runs without the framework's control lock: it touches nothing the lock guards, and the end of a step
    // (its clean-up) holds that lock on another thread for a while.
    void set_thread_control() override;

    // 1 when the step left the starter table for this status: the transaction then holds its share of the
    // active-starter count until it is destroyed.
    void stepRemoved(int v) { step_removed_ = v; }
    int acknowledgement() const { return ack_; }

private:
    string step_id_;
    Ref<Status> status_;
    int ack_ = 0;
    long long dispatch_time_;
    int step_removed_ = 0;
};
