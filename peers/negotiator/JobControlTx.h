// The users' job control requests that go through the central manager, and the orders they become for the
// steps' job managers.
//
//   240 JobControlRequest (from a user's command or program, kzjob): action (int: 1 release, 2 priority,
//     3 extend the wall-clock limits, 4 cancel, 5 start date), id (string: a step, or a job for each of its
//     steps), value (XDR 64-bit int: for a release 1 a system hold, 0 a user hold; the priority; the minutes
//     to extend by; 0 for a cancel; the start date in seconds since the epoch, 0 for none); end of record.
//     The sender is the identity its connection proved: the job's owner (uid and user name of the job's
//     credential, as its job manager reported the job) or an administrator (root or a user of KELDA_ADMIN,
//     not a daemon). The release of a system hold, an extension and a cancel are an administrator's only.
//     Answered per step, each a record of the step id (string) and a code (int): 1 the order went to the
//     step's job manager; -2 no job or step of that id is known (the id as the step id); -3 the sender may
//     not; -4 the step is not held (a release), has no wall-clock limit (an extension), the date is outside 0
//     to 2^31-1 (a start date) or the step has ended; -5 no queue to its job manager. -1 alone when the
//     request could not be read.
//
// The orders, on the job manager's queue: 4 JobFlags (step id, flags, the three hold times), 5 JobPrio (step
// id, priority), 35 JobModify (a KzModifyParms: kind 3 with both wall-clock bits and the bit that has the
// execution daemon told, the minutes; or kind 20, the start date) and 133 JobTerminate (step id, the
// administrator as canceller, type 0). The scheduler's copy of the step takes the new flags and priority
// when the job manager answers 1 (a released step is placed again), the new limits or start date once the
// modification is sent (the scheduler places no step before its start date); any other answer keeps the
// old value. Logged "Job control: ORDER for step ID answered A by HOST."
#pragma once

#include "kzrapi/net/TransAction.h"
#include "peers/negotiator/NegotiatorTx.h"
#include "peers/negotiator/Scheduler.h"

class Negotiator;

constexpr int NEG_JOB_CONTROL_REQUEST = 240;
constexpr int NEG_SEND_FAIR_SHARE_DATA = 153;

// SendFairShareData (153), from a job manager (a daemon): its fair-share table (kzrapi/file/
// FairShareHashtable.h wire form) and the end of the record; answered with the negotiator's fair-share
// interval (0: fair share is off). A table that cannot be read is not answered. Logged "Fair share data
// TABLE with N entries from HOST."
class SendFairShareDataInboundTransaction : public CollectorInboundTransaction {
public:
    SendFairShareDataInboundTransaction(NetRecordStream* s, Machine* m)
        : CollectorInboundTransaction(NEG_SEND_FAIR_SHARE_DATA, s, m) {}
    void do_command() override;
};

// Who asks for a change of steps: the proved sender of a request (240), or the user that a job manager of
// this cluster names for a command of another cluster, mapped to this cluster's account. name is the one
// logged and named as canceller; uid and account are compared with the job's credential.
struct JobControlRequester {
    string name;
    int uid = -1;
    string account;
    bool admin = false;
};

// The action's name in the log ("release", "priority" ...).
const char* job_control_action_name(int action);

// The order for one step of a request (action, value as in JobControlRequest) on behalf of who, queued to
// the step's job manager: 1 queued, -3 who may not, -4 nothing to do (not held, no limit, a bad date,
// ended), -5 no queue to its job manager, -1 an unknown action.
int job_control_step(Scheduler& scheduler, int action, long long value, const Scheduler::StepView& v,
                     const JobControlRequester& who);

// Fills the negotiator's command table with the request and the fair-share data.
void register_job_control_commands(Negotiator& negotiator);

class JobControlRequestInboundTransaction : public InboundTransAction {
public:
    // HOLD (value 1 a system hold, 0 a user hold) and USER_CANCEL (the owner's or an administrator's, the
    // user named as canceller) come from commands of other clusters (40, 39) or here.
    enum Action : int {
        RELEASE = 1,
        PRIORITY = 2,
        EXTEND = 3,
        CANCEL = 4,
        START_DATE = 5,
        HOLD = 6,
        USER_CANCEL = 7,
    };

    JobControlRequestInboundTransaction(NetRecordStream* s, Machine* m)
        : InboundTransAction(NEG_JOB_CONTROL_REQUEST, s, m) {}
    // Any authenticated sender; who may do what is decided per step.
    int commandFilter() override;
    void do_command() override;
};

// The base of the orders to a step's job manager: the step, the scheduler to tell, one int answer read
// (none for JobModify).
class ScheddStepOrderOutboundTransaction : public OutboundTransAction {
protected:
    ScheddStepOrderOutboundTransaction(int code, const char* name, Scheduler& scheduler,
                                       const string& step_id);
    // Writes the body; reads and logs the answer (answer() is then the job manager's code).
    bool send(const std::function<bool(KzStream&)>& body, bool answered);
    int answer() const { return answer_; }

    Scheduler& scheduler_;
    string step_id_;

private:
    const char* name_;
    int answer_ = 0;
};

class JobFlagsOrderOutboundTransaction : public ScheddStepOrderOutboundTransaction {
public:
    JobFlagsOrderOutboundTransaction(Scheduler& scheduler, const string& step_id, int flags,
                                     const long long times[3]);
    void do_command() override;

private:
    int flags_;
    long long times_[3];
};

class JobPrioOrderOutboundTransaction : public ScheddStepOrderOutboundTransaction {
public:
    JobPrioOrderOutboundTransaction(Scheduler& scheduler, const string& step_id, int priority)
        : ScheddStepOrderOutboundTransaction(5, "JobPrio", scheduler, step_id), priority_(priority) {}
    void do_command() override;

private:
    int priority_;
};

class JobModifyOrderOutboundTransaction : public ScheddStepOrderOutboundTransaction {
public:
    // Lengthens both wall-clock limits by minutes; the copy's limits become hard and soft once it is sent.
    JobModifyOrderOutboundTransaction(Scheduler& scheduler, const string& step_id, long long minutes,
                                      long long hard, long long soft)
        : ScheddStepOrderOutboundTransaction(35, "JobModify", scheduler, step_id),
          minutes_(minutes),
          hard_(hard),
          soft_(soft) {}
    // Sets the step's start date (seconds since the epoch, 0 none); the copy takes it once it is sent.
    static JobModifyOrderOutboundTransaction* startDate(Scheduler& scheduler, const string& step_id,
                                                        int date);
    void do_command() override;

private:
    long long minutes_;
    long long hard_;
    long long soft_;
    // A start date order (kind 20) of date_ instead of an extension.
    bool start_date_ = false;
    int date_ = 0;
};

class JobTerminateOrderOutboundTransaction : public ScheddStepOrderOutboundTransaction {
public:
    JobTerminateOrderOutboundTransaction(Scheduler& scheduler, const string& step_id, const string& canceller)
        : ScheddStepOrderOutboundTransaction(133, "JobTerminate", scheduler, step_id),
          canceller_(canceller) {}
    void do_command() override;

private:
    string canceller_;
};
