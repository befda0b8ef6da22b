// Status: the state of a step on one machine, as that machine's execution daemon reports it and the job
// manager records it: the machine's state code (and the one before it), the exit status of the step's
// tasks there, the start time, the node's SMT state, the machine's messages with their level, the mark of
// a report not yet applied, and the machine's dispatch usage.
//
// A step holds one Status per machine as the attribute of the machine's association in its
// AttributedList<KzMachine, Status>. The Status holds one reference on its DispatchUsage, which the step's
// MachineUsage of that machine shares.
//
// Wire forms (kzrapi/stream/WIRE.md): tagged items 34001 to 34009 (the dispatch usage only when one is
// attached); the fast form is positional.
#pragma once

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/Context.h"
#include "kzrapi/lib/Vector.h"

class DispatchUsage;

// Where a Status writes its own state as it changes (a step's status file on an execution node): each
// call answers 0 when the state was recorded and 2 when it could not be written.
class StatusRecorder {
public:
    virtual ~StatusRecorder() = default;
    virtual int recordState(int code) = 0;
    virtual int recordStartTime(long long seconds) = 0;
};

// Type code of a Status on the wire.

// Specification numbers of a Status's items.
enum StatusSpecification : int {
    KZ_STATUS_STATE = 34001,
    KZ_STATUS_PREVIOUS_STATE = 34002,
    KZ_STATUS_FLAG = 34003,
    KZ_STATUS_EXIT_STATUS = 34004,
    KZ_STATUS_START_TIME = 34005,
    KZ_STATUS_SMT_STATE = 34006,
    KZ_STATUS_MESSAGE_LEVEL = 34007,
    KZ_STATUS_MESSAGES = 34008,
    KZ_STATUS_DISPATCH_USAGE = 34009,
};

class Status : public Context {
public:
    // A step's state on one machine. Codes without a name here (5, 6, 7, 9, 17, 19, 20) are used by number;
    // stateName gives STATE_ENDED as its number ("16"), as the logs and the job query have always shown it.
    enum state_code : int {
        STATE_IDLE = 0,
        STATE_PENDING = 1,
        STATE_STARTING = 2,
        STATE_SOME_RUNNING = 3,
        STATE_RUNNING = 4,
        STATE_REMOVE_PENDING = 8,
        STATE_VACATE_PENDING = 10,
        STATE_COMPLETED = 11,
        STATE_REJECTED = 12,
        STATE_REMOVED = 13,
        STATE_VACATED = 14,
        STATE_REQUEUE = 15,
        // The step ended on the machine: the job manager removes the step.
        STATE_ENDED = 16,
        STATE_PREEMPTED = 18,
    };

    Status();
    ~Status() override;

    int sub_type() const override { return KZ_STATUS; }
    const char* type_name() const override { return "Status"; }

    state_code state() const { return state_; }
    // Sets the state; 0, or 2 when the status has a recorder that could not write it.
    int state(state_code code);
    int state(int code) { return state(static_cast<state_code>(code)); }
    state_code prevState() const { return prev_state_; }
    void prevState(state_code code) { prev_state_ = code; }

    // The name of the state ("RUNNING"), or of any code; a code without a name gives its decimal text.
    const char* stateName() const { return stateName(state_); }
    static const char* stateName(int code);

    // Neither live nor on its way: every code but the live ones (1 to 7, 18, 19, 20) and those of an order in
    // flight to the machine (8 remove pending, 10 vacate pending), whose machine still holds the step and
    // is still to report.
    bool isTerminated() const;

    // The mark that a report for this machine still has to be applied (set by a machine failure notice,
    // cleared by the status command).
    int flag() const { return flag_; }
    void flag(int value) { flag_ = value; }

    int exitStatus() const { return exit_status_; }
    void exitStatus(int value) { exit_status_ = value; }

    // Seconds since the epoch; 0 when not started. Answers 0, or 2 when the recorder could not write it.
    long long startTime() const { return start_time_; }
    int startTime(long long seconds);

    // The recorder of the state (not owned; null when none). Copies and decodes leave it alone.
    StatusRecorder* recorder() const { return recorder_; }
    void recorder(StatusRecorder* r) { recorder_ = r; }

    int smtState() const { return smt_state_; }
    void smtState(int value) { smt_state_ = value; }

    // The machine's messages, in the order given; the level is the highest level given with one.
    const Vector<string>& messages() const { return messages_; }
    int msgLevel() const { return msg_level_; }
    void setMessage(const string& text, int level);
    // Drops the messages; the level returns to 0.
    void clearMessages();

    // The dispatch usage, or null. Attaching takes a reference on the new one and releases the old one; a
    // decode fills the one attached (and attaches a new one when it carries a usage and none is attached).
    DispatchUsage* dispatchUsage() const { return usage_.get(); }
    void dispatchUsage(DispatchUsage* usage);

    // Copies everything but the dispatch usage from the other status.
    void update(Status& other);

    int encode(KzStream& stream) override;
    int decode(KZ_Specification specification, KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int do_insert(KZ_Specification specification, Element* value) override;
    int routeFastPath(KzStream& stream) override;

private:
    state_code state_ = STATE_IDLE;
    state_code prev_state_ = STATE_IDLE;
    int flag_ = 0;
    int exit_status_ = 0;
    long long start_time_ = 0;
    int smt_state_ = 0;
    int msg_level_ = 0;
    Vector<string> messages_;
    Ref<DispatchUsage> usage_;
    StatusRecorder* recorder_ = nullptr;
};

// A new Status, for the context factory.
Context* make_status();

// Installs the Status maker in the context factory. Daemons call it at start-up, before they install their
// own makers.
void register_status_allocators();
