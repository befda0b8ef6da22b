// The checkpoint records: the order to checkpoint a step (CkptParms, transaction 94), its form for the
// master that runs the owner's checkpoint program (PolyfoldCkptParms), and the report of a checkpoint's
// progress (CkptUpdateData, transaction 93).
//
// Each travels as a Context in the tagged form; the items are in kzrapi/stream/WIRE.md, "Checkpoint orders
// and updates". The host and the owner's credential an order carries are the sender's claim: a receiver
// checks the sender on the identity its connection proved.
#pragma once

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/Credential.h"

class Step;

// A checkpoint time limit: hard and soft seconds (-1 when unset) and its name.
struct CkptTimeLimit {
    static constexpr int kResource = 19;
    string name{"CHECKPOINT TIME"};
    long long hard = -1;
    long long soft = -1;
};

class CkptParms : public CmdParms {
public:
    // Order kinds.
    enum Kind : int { CKPT = 1, CKPT_AND_FLUSH = 5, CKPT_ABORT = 6 };
    // Command types: 0 an interval order of the execution daemon or a received order, 3 an order the
    // execution daemon raises itself.
    explicit CkptParms(int cmd_type = 0) : CmdParms(cmd_type) {}
    int sub_type() const override { return KZ_CKPT_PARMS; }
    const char* type_name() const override { return "CkptParms"; }

    using Context::fetch;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;

    // The protection of the parameters before they are sent: the command code and the sender's uid are
    // stamped, so that the receiver logs what the sender meant (it decides on the proved identity).
    void protect(int code);

    const string& stepId() const { return step_id_; }
    void stepId(const string& v) { step_id_ = v; }
    // The host of the daemon that sent or raised the order.
    const string& host() const { return host_; }
    void host(const string& v) { host_ = v; }
    // The first of the two integers (-1 when built by the execution daemon).
    int originPort() const { return origin_port_; }
    void originPort(int v) { origin_port_ = v; }
    // 1: the order's limits apply as they are; otherwise the class's limits bound them.
    int limitsAsGiven() const { return limits_as_given_; }
    void limitsAsGiven(int v) { limits_as_given_ = v; }
    CkptTimeLimit& limit() { return limit_; }
    const CkptTimeLimit& limit() const { return limit_; }
    int kind() const { return kind_; }
    void kind(int v) { kind_ = v; }
    // 1 the step goes on after the checkpoint, 0 it is vacated (checkpoint and flush).
    int continueStep() const { return continue_; }
    void continueStep(int v) { continue_ = v; }

    // An order of a command of another cluster (remote() set): 1 its outcome goes back to that command
    // (RemoteCkptUpdate, 146), 0 the command was answered when the order was handed on.
    int remoteAnswer() const { return remote_answer_; }
    void remoteAnswer(int v) { remote_answer_ = v; }

    // The framework's call when the order could not be delivered (after its last retry).
    virtual void ckptOrderFailure() {}

    // Copies the order's fields of other (not the command code).
    void assignOrder(const CkptParms& other);

protected:
    int encodeOwn(KzStream& stream) override;

private:
    string step_id_;
    string host_;
    int origin_port_ = -1;
    int limits_as_given_ = 0;
    CkptTimeLimit limit_;
    int kind_ = CKPT;
    int continue_ = 1;
    int remote_answer_ = 1;
};

// The order as the execution daemon sends it to the master of the step's master host: the order, the
// step's PolyFold job id, the checkpoint directory, the limit mark (1 when the order aborts a checkpoint
// because a limit was passed), a second limit and the job owner's credential.
class PolyfoldCkptParms : public CkptParms {
public:
    explicit PolyfoldCkptParms(int cmd_type = 0) : CkptParms(cmd_type) {}
    // Copies the order's fields of parms.
    explicit PolyfoldCkptParms(const CkptParms& parms);
    int sub_type() const override { return KZ_POLYFOLD_CKPT_PARMS; }
    const char* type_name() const override { return "PolyfoldCkptParms"; }

    using Context::fetch;
    int decode(KZ_Specification specification, KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;

    const string& polyfoldJobId() const { return polyfold_job_id_; }
    void polyfoldJobId(const string& v) { polyfold_job_id_ = v; }
    const string& ckptDirectory() const { return ckpt_directory_; }
    void ckptDirectory(const string& v) { ckpt_directory_ = v; }
    int limitMark() const { return limit_mark_; }
    void limitMark(int v) { limit_mark_ = v; }
    CkptTimeLimit& secondLimit() { return second_limit_; }
    // The job owner's credential (null when none came); credential() takes a reference on the new one and
    // releases the one held.
    Credential* credential() const { return credential_.get(); }
    void credential(Credential* c);

protected:
    int encodeOwn(KzStream& stream) override;

private:
    string polyfold_job_id_;
    string ckpt_directory_;
    int limit_mark_ = 0;
    CkptTimeLimit second_limit_;
    Ref<Credential> credential_;
};

// A checkpoint's progress, from the starter or the master to the execution daemon and from it to the job
// manager.
class CkptUpdateData : public Context {
public:
    // Events: 0 a request that expects an int reply, 1 started, 2 ended and the step is vacated, 3 ended,
    // 4 failed to start (or the order failed).
    enum Event : int { REQUEST = 0, STARTED = 1, ENDED_VACATE = 2, ENDED = 3, START_FAILED = 4 };
    // The result code of an update that is to be passed on to the starter.
    static constexpr int kForStarter = 1035181;

    CkptUpdateData() = default;
    int sub_type() const override { return KZ_CKPT_UPDATE; }
    const char* type_name() const override { return "CkptUpdateData"; }

    using Context::fetch;
    int encode(KzStream& stream) override;
    int decode(KZ_Specification specification, KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;

    // The name of the event for the logs.
    const char* eventName() const;
    static const char* eventName(int event);

    // Calls the handler of the event: requestCkpt, processCkptStart, processCkptEnd (2 and 3) or
    // processCkptStartFail; an unknown event is logged and left. Answers the handler's result.
    int processData(Step* step);
    // The framework's part of the handlers, which the receivers' overrides call first: the start marks the
    // step checkpointing (1: the step was checkpointing already), the end clears it.
    virtual int processCkptStart(Step* step);
    virtual int processCkptEnd(Step* step);
    virtual int processCkptStartFail(Step* step);
    virtual int requestCkpt(Step*) { return 1; }

    const string& stepId() const { return step_id_; }
    void stepId(const string& v) { step_id_ = v; }
    int event() const { return event_; }
    void event(int v) { event_ = v; }
    long long startTime() const { return start_time_; }
    void startTime(long long v) { start_time_ = v; }
    long long endTime() const { return end_time_; }
    void endTime(long long v) { end_time_ = v; }
    int returnCode() const { return return_code_; }
    void returnCode(int v) { return_code_ = v; }
    // The seconds of wall clock the step's limit lost while it checkpointed (or a like figure).
    int wallClock() const { return wall_clock_; }
    void wallClock(int v) { wall_clock_ = v; }
    const string& message() const { return message_; }
    void appendMessage(const string& text) { message_ += text; }
    void message(const string& text) { message_ = text; }
    int response() const { return response_; }
    void response(int v) { response_ = v; }
    // The routing of the command of another cluster the update answers (null for a requester of this
    // cluster); remote() takes a reference on the new one and releases the one held.
    RemoteCmdParms* remote() const { return remote_.get(); }
    void remote(RemoteCmdParms* r) { remote_.reset(r, "void CkptUpdateData::remote(RemoteCmdParms*)"); }

    // Copies the fields of other but its routing.
    void assign(const CkptUpdateData& other);

private:
    string step_id_;
    int event_ = STARTED;
    long long start_time_ = 0;
    long long end_time_ = 0;
    int return_code_ = 0;
    int wall_clock_ = 0;
    string message_;
    int response_ = 0;
    Ref<RemoteCmdParms> remote_;
};

// The tag of the most recent checkpoint file of a directory: 0 when <directory>/ckpt_0 is the newer of
// <directory>/ckpt_0 and <directory>/ckpt_1, else 1 (also when neither is there), so the next checkpoint
// goes to the other file and the newest one is never overwritten.
int getPolyfoldCkptTag(const string& directory);

// Installs the makers of the checkpoint records in the context factory.
void register_ckpt_allocators();
