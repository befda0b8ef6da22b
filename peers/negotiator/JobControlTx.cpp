/*
 * Turns a user's request for a job or step into orders for the job managers that hold the steps.
 * The request's do_command reads it, finds the steps and calls job_control_step for each, which
 * checks the sender's rights and the step's state, builds one order and queues it. The order's own
 * do_command runs later, sends its body through the shared send() and then updates the scheduler's
 * copy, except for JobTerminate, which changes nothing there. A code of 1 to the user therefore
 * means queued, not carried out. Each order keeps a reference to the scheduler, which has to
 * outlive it.
 */
#include "peers/negotiator/JobControlTx.h"

#include <climits>
#include <functional>
#include <vector>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/file/FairShareHashtable.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/net/CommandTable.h"
#include "kzrapi/net/MachineQueue.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/security/PeerIdentity.h"
#include "peers/negotiator/Negotiator.h"
#include "peers/negotiator/Scheduler.h"

namespace {

constexpr const char* kLabel = "JobControlTx";
// The request bits of a modification's kind word: both wall-clock limits, and the execution daemon told.
constexpr int kModifyHard = 0x10000;
constexpr int kModifySoft = 0x100000;
constexpr int kModifyTellStartd = 0x1000;
// The kinds, 3 and 20, lie below the lowest request bit, 0x1000, so kind and bits can be joined by
// "or" in one word.
constexpr int kModifyExtend = 3;
constexpr int kModifyStartDate = 20;

// Root, or a user of KELDA_ADMIN; a daemon's connection is no administrator's command.
bool administrator(const PeerIdentity& who) {
    return !PeerIdentity::isDaemonKind(who.kind()) && who.isConfiguredAdministrator();
}

// A step whose removal is still pending counts as ended too, so it gets no further hold, extension
// or cancel.
bool ended(int state) {
    return state == Step::STATE_COMPLETED || state == Step::STATE_REMOVED ||
           state == Step::STATE_REMOVE_PENDING || state == Step::STATE_NOT_RUN;
}

// a + minutes, an unlimited limit left unlimited and the sum held at the end of the range.
long long lengthened(long long limit, long long minutes) {
    if (limit < 0) {
        return limit;
    }
    // The range is checked before multiplying, since overflow of a signed number is undefined. A
    // limit of 3600 with 30 minutes gives 5400.
    long long seconds = minutes > LLONG_MAX / 60   ? LLONG_MAX
                        : minutes < LLONG_MIN / 60 ? LLONG_MIN
                                                   : minutes * 60;
    if (seconds > 0 && limit > LLONG_MAX - seconds) {
        return LLONG_MAX;
    }
    // Cannot overflow downwards, as limit is at least 0 here. Negative minutes shorten the limit,
    // down to 0 at the least: 3600 with -90 minutes would be -1800 and becomes 0. A negative
    // result would otherwise read as unlimited.
    long long sum = limit + seconds;
    return sum < 0 ? 0 : sum;
}

// Takes over t: the caller must not use the order after this call, whatever the result.
bool queue_to_schedd(const std::string& host, OutboundTransAction* t) {
    Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(host.c_str(), 1), kLabel);
    // A host that is not found and a machine that is no KzMachine both give null here and are
    // refused alike.
    auto* km = dynamic_cast<KzMachine*>(m.get());
    if (km == nullptr) {
        // Holds the order just long enough to release it, since no queue will take it.
        Ref<OutboundTransAction> refused(t, kLabel);
        return false;
    }
    return km->queues().queueSchedd(t) != 0;
}

}  // namespace

int job_control_step(Scheduler& scheduler, int action, long long value, const Scheduler::StepView& v,
                     const JobControlRequester& who) {
    using T = JobControlRequestInboundTransaction;
    const string step(v.id.c_str());
    // Both uid and account name must match. A uid of -1, the default of JobControlRequester, or a
    // step without an owner name matches nobody.
    const bool owner =
        who.uid >= 0 && who.uid == v.owner_uid && !v.owner_name.empty() && v.owner_name == who.account.data();
    // For an owner this leaves the priority, the start date, USER_CANCEL, and setting or releasing
    // a user hold.
    const bool admin_only = action == T::EXTEND || action == T::CANCEL ||
                            (action == T::RELEASE && value == 1) || (action == T::HOLD && value == 1);
    int code = 1;
    OutboundTransAction* order = nullptr;
    // Rights are checked before the state, so a sender without them gets -3 even for an ended
    // step.
    if ((!owner && !who.admin) || (admin_only && !who.admin)) {
        dprintfx(D_ALWAYS, "Job control: %s may not %s step %s.\n", who.name.data(),
                 job_control_action_name(action), step.data());
        code = -3;
    } else if (ended(v.state) && action != T::PRIORITY) {
        // A priority order is let through for an ended step; the other actions stop here.
        code = -4;
    } else if (action == T::RELEASE) {
        // A value of 1 clears the system hold together with the HOLD_MASK bits. Any other value
        // clears the user hold alone, so a step under both holds stays under its system hold.
        const int mask = value == 1 ? (Step::SYSTEM_HOLD | Step::HOLD_MASK) : Step::USER_HOLD;
        if ((v.flags & mask) == 0) {
            code = -4;
        } else {
            order = new JobFlagsOrderOutboundTransaction(scheduler, step, v.flags & ~mask, v.hold_times);
        }
    } else if (action == T::HOLD) {
        const int bit = value == 1 ? Step::SYSTEM_HOLD : Step::USER_HOLD;
        // Refusing a hold that is already set also keeps its original time from being overwritten.
        if ((v.flags & bit) != 0) {
            code = -4;
        } else {
            long long times[3] = {v.hold_times[0], v.hold_times[1], v.hold_times[2]};
            // Slot 0 is the time of the user hold, slot 2 that of the system hold, and slot 1 is
            // set for either. A user hold at 1000 on {0, 0, 500} gives {1000, 1000, 500}.
            times[value == 1 ? 2 : 0] = kz_time();
            times[1] = kz_time();
            order = new JobFlagsOrderOutboundTransaction(scheduler, step, v.flags | bit, times);
        }
    } else if (action == T::PRIORITY) {
        // Held to the range of an int, as a plain cast of a larger value would change it, possibly
        // even its sign.
        const int priority = value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
        order = new JobPrioOrderOutboundTransaction(scheduler, step, priority);
    } else if (action == T::EXTEND) {
        // One finite limit is enough. With hard -1 and soft 3600, 10 minutes give -1 and 4200, the
        // unlimited one staying as it is.
        if (v.wall_hard < 0 && v.wall_soft < 0) {
            code = -4;
        } else {
            order = new JobModifyOrderOutboundTransaction(
                scheduler, step, value, lengthened(v.wall_hard, value), lengthened(v.wall_soft, value));
        }
    } else if (action == T::CANCEL || action == T::USER_CANCEL) {
        // Both cancels give the same order; they differ only in who may ask, as decided by
        // admin_only above.
        order = new JobTerminateOrderOutboundTransaction(scheduler, step, who.name);
    } else if (action == T::START_DATE) {
        // The job manager keeps a start date of 32 bits.
        if (value < 0 || value > INT_MAX) {
            code = -4;
        } else {
            order = JobModifyOrderOutboundTransaction::startDate(scheduler, step, static_cast<int>(value));
        }
    } else {
        code = -1;
    }
    // Without an order the code chosen above stands; with one, 1 stands unless the queueing fails.
    if (order != nullptr && !queue_to_schedd(v.host, order)) {
        dprintfx(D_ALWAYS, "Job control: no queue to the job manager on %s for step %s.\n", v.host.c_str(),
                 step.data());
        code = -5;
    }
    return code;
}

const char* job_control_action_name(int action) {
    switch (action) {
        case JobControlRequestInboundTransaction::RELEASE:
            return "release";
        case JobControlRequestInboundTransaction::PRIORITY:
            return "priority";
        case JobControlRequestInboundTransaction::EXTEND:
            return "extend";
        case JobControlRequestInboundTransaction::CANCEL:
            return "cancel";
        case JobControlRequestInboundTransaction::START_DATE:
            return "start date";
        case JobControlRequestInboundTransaction::HOLD:
            return "hold";
        case JobControlRequestInboundTransaction::USER_CANCEL:
            return "cancel";
        // Reached in practice, because the request's action is logged before anything has checked
        // it.
        default:
            return "unknown";
    }
}

void register_job_control_commands(Negotiator& negotiator) {
    CommandTable& t = negotiator.commandTable();
    t.set(NEG_JOB_CONTROL_REQUEST, "JobControlRequest",
          CommandDriver<JobControlRequestInboundTransaction>::run, &negotiator);
    t.set(NEG_SEND_FAIR_SHARE_DATA, "SendFairShareData",
          CommandDriver<SendFairShareDataInboundTransaction>::run, &negotiator);
}

void SendFairShareDataInboundTransaction::do_command() {
    logReceived();
    FairShareHashtable table;
    if (!table.routeTable(*stream_)) {
        dprintfx(D_ALWAYS, "Cannot read the fair share data from %s.\n", senderHost().data());
        // Returns without an answer, so the job manager is not told an interval for a table that
        // was not read.
        status = 0;
        return;
    }
    dprintfx(D_ALWAYS, "Fair share data %s with %d entries from %s.\n", table.name().data(), table.size(),
             senderHost().data());
    answer(negotiator().fairShareInterval());
}

int JobControlRequestInboundTransaction::commandFilter() {
    // 0 lets the command run. Users must get through as well as daemons, so only the proof of
    // identity counts here.
    return PeerIdentity::of(*stream_).authenticated() ? 0 : 1;
}

void JobControlRequestInboundTransaction::do_command() {
    Scheduler& scheduler = static_cast<Negotiator*>(data())->scheduler();
    const PeerIdentity who = PeerIdentity::of(*stream_);
    // The substitute name is for logs and the canceller only. The requester's account stays empty
    // for such a sender, who then never passes as an owner.
    const string user = !who.userName().empty() ? who.userName() : string("uid ") + to_string(who.uid());
    int action = 0;
    string id;
    long long value = 0;
    auto reply = [this](const string& step, int code) {
        // route takes a reference to something it may also write, so the const name is copied
        // first.
        string s = step;
        return stream_->route(s) && stream_->route(code) && stream_->endofrecord(1);
    };
    // The reads stop at the first failure and must keep the order of the wire: action, id, value.
    // An empty id is treated like an unreadable request.
    if (!stream_->route(action) || !stream_->route(id) || !stream_->route(value) || id.empty()) {
        dprintfx(D_ALWAYS, "Job control: cannot read the request of %s from %s.\n", user.data(),
                 who.host().data());
        stream_->encode();
        status = reply(id, -1);
        return;
    }
    dprintfx(D_ALWAYS, "Job control: %s of %s (%lld) by %s on %s.\n", job_control_action_name(action),
             id.data(), value, user.data(), who.host().data());
    const bool admin = administrator(who);
    std::vector<Scheduler::StepView> steps = scheduler.stepsOf(id.data());
    // Turns the stream round once for all the replies below, the -2 included.
    stream_->encode();
    if (steps.empty()) {
        dprintfx(D_ALWAYS, "Job control: no job or step %s is known.\n", id.data());
        status = reply(id, -2);
        return;
    }
    const JobControlRequester requester{user, who.uid(), who.userName(), admin};
    for (const Scheduler::StepView& v : steps) {
        const string step(v.id.c_str());
        const int code = job_control_step(scheduler, action, value, v, requester);
        // The order was queued before its reply, so a lost connection does not take it back; the
        // steps after this one get no order.
        if (!(status = reply(step, code))) {
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// The orders

ScheddStepOrderOutboundTransaction::ScheddStepOrderOutboundTransaction(int code, const char* name,
                                                                       Scheduler& scheduler,
                                                                       const string& step_id)
    : OutboundTransAction(code, SOCKET_STREAM), scheduler_(scheduler), step_id_(step_id), name_(name) {
    destination_kind = KIND_SCHEDD;
}

// True means the exchange worked, not that the job manager agreed: callers that need its consent
// compare answer() with 1.
bool ScheddStepOrderOutboundTransaction::send(const std::function<bool(KzStream&)>& body, bool answered) {
    stream_->encode();
    if (!(status = body(*stream_) && stream_->endofrecord(1))) {
        return false;
    }
    MachineQueue* q = queue();
    // The queue's host by value: the name must outlive the log lines.
    const string destination = q != nullptr ? q->host() : string();
    const char* host = destination.data();
    if (!answered) {
        dprintfx(D_ALWAYS, "Job control: %s for step %s sent to %s.\n", name_, step_id_.data(), host);
        return true;
    }
    stream_->decode();
    // skiprecord moves on to the answer's record before the code is read.
    if (!(status = stream_->skiprecord() && stream_->route(answer_))) {
        return false;
    }
    dprintfx(D_ALWAYS, "Job control: %s for step %s answered %d by %s.\n", name_, step_id_.data(), answer_,
             host);
    return true;
}

JobFlagsOrderOutboundTransaction::JobFlagsOrderOutboundTransaction(Scheduler& scheduler,
                                                                   const string& step_id, int flags,
                                                                   const long long times[3])
    : ScheddStepOrderOutboundTransaction(4, "JobFlags", scheduler, step_id), flags_(flags) {
    // Copied because the caller's array, a local of job_control_step for a hold, is gone by the
    // time the order runs.
    for (int i = 0; i < 3; ++i) {
        times_[i] = times[i];
    }
}

void JobFlagsOrderOutboundTransaction::do_command() {
    // The wire carries the times as 32-bit ints, so they are held to 0 to INT_MAX; the scheduler's
    // copy below gets them in full width.
    auto as_int = [](long long t) { return t > INT_MAX ? INT_MAX : t < 0 ? 0 : static_cast<int>(t); };
    if (send(
            [&](KzStream& s) {
                string id = step_id_;
                int flags = flags_;
                int t0 = as_int(times_[0]);
                int t1 = as_int(times_[1]);
                int t2 = as_int(times_[2]);
                return s.route(id) && s.route(flags) && s.route(t0) && s.route(t1) && s.route(t2);
            },
            true) &&
        answer() == 1) {
        // Reached only after an answer of 1, so a refused or failed order leaves the scheduler's
        // copy as it was.
        scheduler_.flagsStored(step_id_.data(), flags_, times_);
    }
}

void JobPrioOrderOutboundTransaction::do_command() {
    if (send(
            [&](KzStream& s) {
                string id = step_id_;
                int priority = priority_;
                return s.route(id) && s.route(priority);
            },
            true) &&
        answer() == 1) {
        scheduler_.priorityStored(step_id_.data(), priority_);
    }
}

JobModifyOrderOutboundTransaction* JobModifyOrderOutboundTransaction::startDate(Scheduler& scheduler,
                                                                                const string& step_id,
                                                                                int date) {
    // The 0 and the two -1 are placeholders: with start_date_ set, do_command reads neither the
    // minutes nor the limits. The caller has to keep date within 0 to INT_MAX.
    auto* t = new JobModifyOrderOutboundTransaction(scheduler, step_id, 0, -1, -1);
    t->start_date_ = true;
    t->date_ = date;
    return t;
}

void JobModifyOrderOutboundTransaction::do_command() {
    KzModifyParms parms;
    parms.cmdCode(35);
    parms.stepIds().insert(step_id_);
    if (start_date_) {
        parms.addInt(kModifyStartDate, date_);
    } else {
        // Sends the minutes to add, in the kind word 0x111003. The new limits in seconds are not
        // sent; they serve only the scheduler's copy.
        parms.addInt64(kModifyExtend | kModifyHard | kModifySoft | kModifyTellStartd, minutes_);
    }
    if (!send(
            [&](KzStream& s) {
                // route needs a pointer variable it can refer to, of the base type; parms lives
                // until send returns.
                Element* e = &parms;
                return s.route(e) != 0;
            },
            false)) {
        return;
    }
    // No answer is read for this order, so a complete send is what counts as stored.
    if (start_date_) {
        scheduler_.startDateStored(step_id_.data(), date_);
    } else {
        scheduler_.limitsStored(step_id_.data(), hard_, soft_);
    }
}

void JobTerminateOrderOutboundTransaction::do_command() {
    // The result is not used: send logs the answer, and the scheduler's copy of the step is left
    // alone.
    send(
        [&](KzStream& s) {
            string id = step_id_;
            string canceller = canceller_;
            int type = 0;
            return s.route(id) && s.route(canceller) && s.route(type);
        },
        true);
}
