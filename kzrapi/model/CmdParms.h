// The parameter records that commands send to the daemons: CmdParms, the common part, and the kinds built
// on it: CtlParms (the control command of the master, transaction 71) and QueryParms (the queries of the
// resource manager and the job manager).
//
// Each travels as a Context in the tagged form (type, items, 0); the items and their numbers are in
// kzrapi/stream/WIRE.md, "Command parameters". The user name and uid a command writes into its parameters
// are its own claim: a receiver that decides who may do what uses the identity the connection proved
// (PeerIdentity), never these fields.
#pragma once

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/Context.h"
#include "kzrapi/model/RemoteCmdParms.h"
#include "kzrapi/lib/Vector.h"

#include <vector>

// Item numbers.
constexpr KZ_Specification KZ_CMDPARMS_TYPE = 45001;
constexpr KZ_Specification KZ_CMDPARMS_CODE = 45002;
constexpr KZ_Specification KZ_CMDPARMS_USER = 45003;
constexpr KZ_Specification KZ_CMDPARMS_UID = 45004;
// The routing of a command between clusters (a RemoteCmdParms; left out when the command has none).
constexpr KZ_Specification KZ_CMDPARMS_REMOTE = 45005;
constexpr KZ_Specification KZ_CTLPARMS_CONTROL = 45101;
constexpr KZ_Specification KZ_CTLPARMS_WORDS = 45102;
constexpr KZ_Specification KZ_QUERYPARMS_FLAGS = 43001;
constexpr KZ_Specification KZ_QUERYPARMS_SECOND = 43002;
// The ten name lists: 43011 to 43020.
constexpr KZ_Specification KZ_QUERYPARMS_LIST = 43011;
// The four ints (-1 when not set): 43021 to 43024; then the fifth (0) and the attribute list.
constexpr KZ_Specification KZ_QUERYPARMS_INT = 43021;
constexpr KZ_Specification KZ_QUERYPARMS_FIFTH = 43025;
constexpr KZ_Specification KZ_QUERYPARMS_ATTRIBUTES = 43026;
constexpr KZ_Specification KZ_HOLDPARMS_KIND = 44001;
constexpr KZ_Specification KZ_HOLDPARMS_TIME = 44002;
// The four name lists: 44011 to 44014.
constexpr KZ_Specification KZ_HOLDPARMS_LIST = 44011;
// A release instead of a hold (int 1; left out for a hold).
constexpr KZ_Specification KZ_HOLDPARMS_RELEASE = 44003;
// The three name lists of a cancel: 46011 to 46013.
constexpr KZ_Specification KZ_CANCELPARMS_LIST = 46011;
constexpr KZ_Specification KZ_PRIOPARMS_VALUE = 47001;
constexpr KZ_Specification KZ_PRIOPARMS_IDS = 47002;
constexpr KZ_Specification KZ_MODIFYPARMS_STEPS = 45201;
constexpr KZ_Specification KZ_MODIFYPARMS_KIND = 45202;
constexpr KZ_Specification KZ_MODIFYPARMS_VALUE = 45203;

class CmdParms : public Context {
public:
    // Command types: 0 a user's command, 2 a hold, 3 an order of an execution daemon.
    explicit CmdParms(int cmd_type = 0) : cmd_type_(cmd_type) {}

    using Context::fetch;
    int encode(KzStream& stream) override;
    int decode(KZ_Specification specification, KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;

    int cmdType() const { return cmd_type_; }
    // A receiver that does not honour the type the sender wrote (an execution daemon's order from anyone
    // else) takes the order as a user's.
    void cmdType(int v) { cmd_type_ = v; }
    // The transaction code under which the parameters travel next.
    int cmdCode() const { return cmd_code_; }
    void cmdCode(int code) { cmd_code_ = code; }
    // The requesting user as the command states it (see above).
    const string& userName() const { return user_name_; }
    void userName(const string& name) { user_name_ = name; }
    int uid() const { return uid_; }
    void uid(int v) { uid_ = v; }
    // The routing of a command from or to another cluster (null for a command of this cluster); remote()
    // takes a reference on the new one and releases the one held.
    RemoteCmdParms* remote() const { return remote_.get(); }
    void remote(RemoteCmdParms* r) { remote_.reset(r, "void CmdParms::remote(RemoteCmdParms*)"); }

protected:
    // The items of a subclass, after the common ones.
    virtual int encodeOwn(KzStream&) { return 1; }

private:
    int cmd_type_;
    int cmd_code_ = 0;
    string user_name_;
    int uid_ = -1;
    Ref<RemoteCmdParms> remote_;
};

// The parameters of a control command: the control code (the master's sub-code of transaction 71) and the
// words that go with it (a class list, an event name, "jobmgr").
class CtlParms : public CmdParms {
public:
    // Control codes the command itself acts on; every other one is the master's sub-code.
    enum Code : int {
        CTL_START = 0,
        CTL_STOP = 1,
        CTL_RECYCLE = 2,
        CTL_RECONFIG = 3,
        CTL_DRAIN = 4,
        CTL_DRAIN_STARTD = 5,
        CTL_DRAIN_SCHEDD = 6,
        CTL_DRAIN_CLASS = 7,
        CTL_FLUSH = 8,
        CTL_SUSPEND = 10,
        CTL_RESUME = 11,
        CTL_RESUME_STARTD = 12,
        CTL_RESUME_SCHEDD = 13,
        CTL_RESUME_CLASS = 14,
        CTL_CAPTURE = 15,
        CTL_VERSION = 16,
        CTL_DUMPLOGS = 19,
        CTL_CKCONFIG = 20,
        CTL_RMSHM = 21,
    };

    explicit CtlParms(int cmd_type = 0) : CmdParms(cmd_type) {}
    int sub_type() const override { return KZ_CTL_PARMS; }
    const char* type_name() const override { return "CtlParms"; }

    using Context::fetch;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;

    int controlCode() const { return control_; }
    void controlCode(int code) { control_ = code; }
    Vector<string>& words() { return words_; }

    // Sets the control code and the words from kzrctl's command line: the keyword at argv[index] and the
    // words after it. 0 done; -1 the keyword is not one of kzrctl's; -2 capture without an event name.
    int setResmgrCtlParms(int argc, char** argv, int index);

protected:
    int encodeOwn(KzStream& stream) override;

private:
    int control_ = -1;
    Vector<string> words_{0, 5};
};

// The parameters of a query: its flags (0x1 all, 0x2 by job ids, 0x4 by step ids, 0x8 by owners ...), ten
// name lists (user names, host names, a third, class names, step ids, job ids, four more), four ints (-1
// when not set), a fifth int and the attribute identifiers asked for.
class QueryParms : public CmdParms {
public:
    enum Flag : int {
        Q_ALL = 0x1,
        Q_JOB_IDS = 0x2,
        Q_STEP_IDS = 0x4,
        Q_OWNERS = 0x8,
        Q_HOSTS = 0x10,
        // By the process ids of L_PROCESS_IDS (the execution daemon's job query).
        Q_PROCESS_IDS = 0x400,
        // Another cluster's query for the query program's text report (kzrq -s) on the steps of L_STEPS
        // and L_JOBS, made by the inbound job manager.
        Q_STEP_REPORT = 0x1000,
        // The answer's jobs in their positional form (Job::routeFastPath), each after an int 1 and the last
        // followed by an int 0, before the ending integer; without it each job is a tagged Element. Half
        // the bytes of the tagged form, and no item-by-item dispatch to decode them.
        Q_POSITIONAL_ANSWER = 0x10000000,
        // The answer's steps in the standard listing's order (Step::listingOrder, highest first, then the
        // earlier submitted job), each step in a job record of its own (a job of several chosen steps comes
        // once per step); without it each job comes once with all its chosen steps.
        Q_SORTED_ANSWER = 0x20000000,
    };
    enum List : int { L_USERS, L_HOSTS, L_THIRD, L_CLASSES, L_STEPS, L_JOBS, L_PROCESS_IDS, L_LISTS = 10 };

    explicit QueryParms(int cmd_type = 0);
    int sub_type() const override { return KZ_QUERY_PARMS; }
    const char* type_name() const override { return "QueryParms"; }

    using Context::fetch;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;

    int flags() const { return flags_; }
    void flags(int f) { flags_ = f; }
    Vector<string>& list(int which) { return lists_[which]; }
    int value(int which) const { return ints_[which]; }
    void value(int which, int v) { ints_[which] = v; }
    Vector<int>& attributes() { return attributes_; }

protected:
    int encodeOwn(KzStream& stream) override;

private:
    int flags_ = 0;
    int second_ = 0;
    Vector<string> lists_[L_LISTS];
    int ints_[4] = {-1, -1, -1, -1};
    int fifth_ = 0;
    Vector<int> attributes_{0, 5};
};

// The parameters of a hold that the job manager asks the negotiator for (command type 2, command code 58):
// the hold kind, the time of the request and four name lists, of which the third carries step ids and the
// fourth job ids.
class KzHoldParms : public CmdParms {
public:
    // Hold kinds.
    enum KzHoldType : int { HOLD_USER = 0, HOLD_SYSTEM = 1, HOLD_BOTH = 2, HOLD_JOB_MOVED = 3 };
    enum List : int { L_FIRST, L_SECOND, L_STEPS, L_JOBS, L_LISTS };

    KzHoldParms() : CmdParms(2) {}
    int sub_type() const override { return KZ_HOLD_PARMS; }
    const char* type_name() const override { return "KzHoldParms"; }

    using Context::fetch;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;

    int holdType() const { return hold_type_; }
    void holdType(int v) { hold_type_ = v; }
    // 1: release the hold of the hold type instead (a user's command of another cluster), 0 a hold.
    int release() const { return release_; }
    void release(int v) { release_ = v; }
    long long requestTime() const { return request_time_; }
    void requestTime(long long v) { request_time_ = v; }
    Vector<string>& list(int which) { return lists_[which]; }

protected:
    int encodeOwn(KzStream& stream) override;

private:
    int hold_type_ = HOLD_USER;
    long long request_time_ = 0;
    int release_ = 0;
    Vector<string> lists_[L_LISTS];
};

// The parameters of a user's cancel of steps or jobs sent through the central manager (a command of
// another cluster: CancelCmd, 39): three name lists, the user names, the host names and the job or step
// ids.
class KzCancelParms : public CmdParms {
public:
    enum List : int { L_USERS, L_HOSTS, L_IDS, L_LISTS };

    KzCancelParms() : CmdParms(0) {}
    int sub_type() const override { return KZ_CANCEL_PARMS; }
    const char* type_name() const override { return "KzCancelParms"; }

    using Context::fetch;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;

    Vector<string>& list(int which) { return lists_[which]; }

protected:
    int encodeOwn(KzStream& stream) override;

private:
    Vector<string> lists_[L_LISTS];
};

// The parameters of a user's change of the priority of steps or jobs sent through the central manager (a
// command of another cluster: PrioCmd, 38): the new priority and the job or step ids.
class KzPrioParms : public CmdParms {
public:
    KzPrioParms() : CmdParms(0) {}
    int sub_type() const override { return KZ_PRIO_PARMS; }
    const char* type_name() const override { return "KzPrioParms"; }

    using Context::fetch;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;

    int priority() const { return priority_; }
    void priority(int v) { priority_ = v; }
    Vector<string>& ids() { return ids_; }

protected:
    int encodeOwn(KzStream& stream) override;

private:
    int priority_ = 0;
    Vector<string> ids_;
};

// The parameters of a modification of steps that the central manager forwards to the job manager
// (JobModify, 35): the steps to change and the changes, each a kind word and its value (an int, a 64-bit
// int or a text, as the kind says). A kind word is the kind number with request bits or-ed in (the job
// manager's JobModifyInboundTransaction names them).
class KzModifyParms : public CmdParms {
public:
    struct Value {
        // KZ_INTEGER, KZ_INTEGER64 or KZ_STRING; KZ_NULL_TYPE when the change has no value.
        int type = KZ_NULL_TYPE;
        long long number = 0;
        string text;
    };

    KzModifyParms() : CmdParms(0) {}
    int sub_type() const override { return KZ_MODIFY_PARMS; }
    const char* type_name() const override { return "KzModifyParms"; }

    using Context::fetch;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;

    Vector<string>& stepIds() { return steps_; }
    int changes() const { return static_cast<int>(kinds_.size()); }
    int kind(int i) const { return kinds_[static_cast<size_t>(i)]; }
    // The value of change i (type KZ_NULL_TYPE when it has none).
    const Value& value(int i) const;
    void addInt(int kind, int value);
    void addInt64(int kind, long long value);
    void addText(int kind, const string& value);

protected:
    int encodeOwn(KzStream& stream) override;

private:
    Vector<string> steps_;
    std::vector<int> kinds_;
    std::vector<Value> values_;
    // The change whose kind or value fetch answers while the changes are encoded.
    size_t routing_ = 0;
};

// Installs the makers of the parameter records in the context factory.
void register_parms_allocators();
