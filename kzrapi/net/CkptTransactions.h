// The transactions of checkpoint orders (94, CkptOrder) and checkpoint updates (93, CkptUpdate).
//
// Wire (kzrapi/stream/WIRE.md, "Checkpoint orders and updates"): 94 carries one CkptParms Element (a
// PolyfoldCkptParms to a master) and the end of the record; it is not answered. 93 carries one
// CkptUpdateData Element and the end of the record; an update of the request event (0) is answered with
// one XDR int (the receiver's response) and the end of that record, other updates are not answered.
//
// Retries: an order is tried at most kOrderRetries more times after a failed attempt, an update
// kUpdateRetries more times (the queue's delays lie between the attempts); then
// the order's ckptOrderFailure() is called (an update is only logged) and the transaction is dropped.
#pragma once

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/CkptParms.h"
#include "kzrapi/net/KzUserCommand.h"
#include "kzrapi/net/TransAction.h"

class CkptOrderOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kOrderCode = 94;
    static constexpr int kOrderRetries = 3;
    // Takes a reference on parms.
    CkptOrderOutboundTransaction(CkptParms* parms, int source, int destination);
    void do_command() override;
    int reInit(int attempts) override;
    CkptParms* parms() const { return parms_.get(); }

private:
    Ref<CkptParms> parms_;
};

class CkptUpdateOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kUpdateCode = 93;
    static constexpr int kUpdateRetries = 5;
    // Takes a reference on update.
    CkptUpdateOutboundTransaction(CkptUpdateData* update, int source, int destination);
    void do_command() override;
    int reInit(int attempts) override;
    CkptUpdateData* update() const { return update_.get(); }
    // The answer to a request (-1 until one came).
    int response() const { return response_; }

private:
    Ref<CkptUpdateData> update_;
    int response_ = -1;
};

// A checkpoint update for the command of another cluster that ordered the checkpoint (146
// RemoteCkptUpdate), from the job manager of the step to the inbound job manager that handed the order on:
// the CkptUpdateData Element (with its routing) and the end of the record, answered with one XDR int (1
// received) in a record of its own. Tried at most kRetries more times after a failed attempt, then
// dropped (logged).
class RemoteCkptUpdateOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kCode = 146;
    static constexpr int kRetries = 3;
    // Takes a reference on update; from the job manager to a job manager.
    explicit RemoteCkptUpdateOutboundTransaction(CkptUpdateData* update);
    void do_command() override;
    int reInit(int attempts) override;
    // The acknowledgement received (-1 until one came).
    int ack() const { return ack_; }

private:
    Ref<CkptUpdateData> update_;
    int ack_ = -1;
};

// The inbound sides: receiveData reads the body into the object given (1 read, 0 not).
class CkptOrderInboundTransaction : public KzUserCommand {
public:
    CkptOrderInboundTransaction(NetRecordStream* stream, Machine* peer)
        : KzUserCommand(CkptOrderOutboundTransaction::kOrderCode, stream, peer) {}
    int receiveData(CkptParms& parms);
};

class CkptUpdateInboundTransaction : public InboundTransAction {
public:
    // code: 93, or 146 for the update of another cluster's command.
    CkptUpdateInboundTransaction(NetRecordStream* stream, Machine* peer,
                                 int code = CkptUpdateOutboundTransaction::kUpdateCode)
        : InboundTransAction(code, stream, peer) {}
    int receiveData(CkptUpdateData& update);
    // Answers a request with the response (int and end of record).
    int sendResponse(int response);
};
