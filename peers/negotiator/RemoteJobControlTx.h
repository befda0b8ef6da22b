// The commands of other clusters' users that an inbound job manager of this cluster carries out through
// the central manager, on behalf of the user it mapped to this cluster's account (the parameters' user
// name and uid): the job control checks of JobControlRequest apply to that user (the job's owner, or a
// user of KELDA_ADMIN that is not root). Only a job manager of this cluster (a daemon's credential of kind
// job manager) sends them; each allowed step becomes the same order to its job manager as a request's.
//
//   38 PrioCmd: a KzPrioParms element (the priority, the job or step ids); end of record. Answered one int
//      in a record of its own: 1 every step's order went to its job manager, else the first step's code
//      that did not (JobControlRequest's codes; -2 none of the ids is known, -1 unreadable).
//   39 CancelCmd: a KzCancelParms element (the ids in its third list); answered as 38.
//   40 Hold with a routing (CmdParms::remote): a KzHoldParms element (hold or release, user or system,
//      the step ids in its third list, job ids in its fourth); answered as 38. A hold without a routing is
//      the job manager's own (SchedulerTx.h).
//   35 JobModify: a KzModifyParms element (the step ids; a change of kind 3, the minutes to lengthen both
//      wall-clock limits by, or kind 20, the start date); end of record. Answered one int in a record of
//      its own: 0 every step's order went on, else -1; after -1 a second record: the steps' codes (an
//      element of ints), the step ids (an element of strings) and the texts of the refusals (an element of
//      strings); end of record.
#pragma once

#include "kzrapi/model/CmdParms.h"
#include "peers/negotiator/JobControlTx.h"

class KzHoldParms;

// A job manager of this cluster (the filter of the four).
class RemoteJobControlInboundTransaction : public CollectorInboundTransaction {
public:
    RemoteJobControlInboundTransaction(int code, NetRecordStream* s, Machine* m)
        : CollectorInboundTransaction(code, s, m) {}
    int commandFilter() override;

protected:
    // The user the parameters name, as the job manager mapped it.
    static JobControlRequester requester(const CmdParms& parms);
    // The orders for every step of the ids; the codes, per step, in codes (with the step ids in steps).
    void control(int action, long long value, const Vector<string>& ids, const JobControlRequester& who,
                 std::vector<int>& codes, std::vector<string>& steps);
    // The answer of 38, 39 and 40: 1 when every step's order went on, else the first other code.
    static int summary(const std::vector<int>& codes);
    // The hold or release of a command of another cluster (40 with a routing), answered.
    void remoteHold(KzHoldParms& parms);
};

// 38 and 39.
class UserCmdInboundTransaction : public RemoteJobControlInboundTransaction {
public:
    UserCmdInboundTransaction(int code, NetRecordStream* s, Machine* m)
        : RemoteJobControlInboundTransaction(code, s, m) {}
    void do_command() override;
};

template <int Code>
class UserCmdOf : public UserCmdInboundTransaction {
public:
    UserCmdOf(NetRecordStream* s, Machine* m) : UserCmdInboundTransaction(Code, s, m) {}
};

// 35.
class ModifyCmdInboundTransaction : public RemoteJobControlInboundTransaction {
public:
    ModifyCmdInboundTransaction(NetRecordStream* s, Machine* m)
        : RemoteJobControlInboundTransaction(35, s, m) {}
    void do_command() override;
};

// Fills the negotiator's command table with 38, 39 and 35.
void register_remote_job_control_commands(Negotiator& negotiator);
