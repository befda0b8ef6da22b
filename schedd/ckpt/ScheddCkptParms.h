// ScheddCkptParms: a checkpoint order as the job manager holds it, from its arrival (CkptOrder, 94:
// ScheddCkptOrderInboundTransaction) until it is sent to the execution daemon of the step's first machine
// (startCkpt) or refused (sendStartError). An order that cannot be delivered comes back through
// ckptOrderFailure.
//
// The order's requester host is the host the order's connection proved (never the body's), its requester
// port the body's origin port: -1 when nobody waits for the outcome. Outcomes go to that host's "API" port
// as CkptUpdate (93) with event 4 (a refused or failed start) or the events the execution daemon reports
// (ScheddCkptUpdateData).
#pragma once

#include "kzrapi/model/CkptParms.h"

class ScheddStep;
class StepLifecycle;

class ScheddCkptParms : public CkptParms {
public:
    ScheddCkptParms(StepLifecycle& lifecycle, int cmd_type = 0)
        : CkptParms(cmd_type), lifecycle_(lifecycle) {}
    const char* type_name() const override { return "ScheddCkptParms"; }

    // The order kinds the job manager takes beside those of CkptParms.
    static constexpr int CKPT_AND_CANCEL = 2;
    static constexpr int CKPT_AND_HOLD = 3;
    // The seconds a checkpoint may stay silent when neither the order nor the step has a hard checkpoint
    // time limit: then it ends as a failed start.
    static constexpr int kCkptSilenceBound = 3600;
    // The name of an order kind for the logs.
    static const char* kindName(int kind);

    // Queues the order (94) on the execution daemon of the step's first machine and records that machine,
    // then the accounting order 215 to all its machines; a step without machines gets nothing and forgets
    // the order. A checkpoint that has not ended within
    // the hard checkpoint time limit (the order's, else the step's, else kCkptSilenceBound) ends as a failed
    // start (event 4 to the requester, the completion that waited applied). The caller holds the step's
    // write lock.
    void startCkpt(ScheddStep* step);
    // Tells a waiting requester (port 0 or more) that the checkpoint could not be started: 93 with event 4
    // and text as its message, to the requester host's "API" port; for a command of another cluster whose
    // answer flag is 1, 146 with the routing to the inbound job manager that handed the order on.
    void sendStartError(const string& text);
    // The order could not be delivered after its retries: a checkpoint and flush of an execution daemon
    // vacates the step, a waiting requester hears error 14 and the step forgets the order.
    void ckptOrderFailure() override;

    // The host the order came from (the proved host of its sender).
    const string& requesterHost() const { return requester_host_; }
    void requesterHost(const string& v) { requester_host_ = v; }
    // 1 when the requester was an administrator (not the owner).
    int administrator() const { return administrator_; }
    void administrator(int v) { administrator_ = v; }
    // The machine whose execution daemon was sent the order.
    const string& queuedTo() const { return queued_to_; }

private:
    // The failed delivery, the step's write lock held.
    void orderFailed(ScheddStep* step);

    StepLifecycle& lifecycle_;
    string requester_host_;
    int administrator_ = 0;
    string queued_to_;
};

// The catalog text of a refused or failed order (number as in the order's error table): the program
// name first, then the step id and the further words.
string ckpt_order_error(int number, const string& step_id, const string& word1 = string(),
                        const string& word2 = string());

// The checkpoint accounting order down the tree to every machine of the step, in the order of its machine
// table: 215 at a checkpoint's start, 216 at its end; the execution daemons record the event in the step's
// accounting. The caller holds the step's write lock.
void send_ckpt_accounting(StepLifecycle& lifecycle, ScheddStep* step, int command);

// Queues a RemoteCkptUpdate (146) holding update (with its routing) on the job manager of host, a machine
// of this cluster's configuration; false (logged by the caller) when there is none or the queue refused it.
bool queue_remote_ckpt_update(const string& host, CkptUpdateData* update);

// Queues a CkptUpdate (93) holding update on the "API" port of host at port; false (logged by the caller)
// when host has no machine object or the queue refused it.
bool queue_ckpt_update_to_api(const string& host, int port, CkptUpdateData* update);
