// The payloads of the tree messages: the start order of a step (JobStartOrder), a job order for a step
// (HierJobCmd) and the master-port notice of a parallel step (HierMasterPort).
//
// Each daemon installs its own subclass through the class's allocator hook (_allocFcn), so that every
// payload the framework decodes in that program (the tree receiver HierarchicalMessageIn, the failure
// receiver HierarchicalFailureIn) is the daemon's class, whose deliver and reportFailure then run. A hook
// is a function object, so that it can hand the payloads it makes the daemon's components they act on
// (a failure report needs the step store and the step lifecycle); a daemon that installs one with
// captured references empties it (nullptr) before those go. Empty or the defaults, the hooks make the
// framework's own classes. Hooks are set at start-up, before any tree thread runs.
//
// Wire form: the tagged Context form (the sub_type, the items below, int 0); see kzrapi/stream/WIRE.md,
// "Tree messages". Items the classes do not know are read and dropped, so a subclass may add its own
// (the job manager's start order adds 111004 and 111005).
#pragma once

#include <functional>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/kzstring.h"
#include "kzrapi/net/HierarchicalData.h"
#include "kzrapi/lib/Vector.h"

class Job;

// Type codes of the payloads (their sub_type on the wire).

// Specification numbers of the payloads' items.
constexpr KZ_Specification KZ_JOB_START_ORDER_STEP_ID = 111001;
constexpr KZ_Specification KZ_JOB_START_ORDER_FLAG = 111002;
constexpr KZ_Specification KZ_JOB_START_ORDER_JOB = 111003;
// The two scale-across buffers a job manager's start order may add: each an XDR opaque byte string (not an
// Element) after its tag. The base reads and drops them, so that every receiver can read past them; the
// execution daemon's subclass applies them to its job.
constexpr KZ_Specification KZ_JOB_START_ORDER_BUFFER_1 = 111004;
constexpr KZ_Specification KZ_JOB_START_ORDER_BUFFER_2 = 111005;
constexpr KZ_Specification KZ_HIER_JOB_CMD_STEP_ID = 112001;
constexpr KZ_Specification KZ_HIER_JOB_CMD_COMMAND = 112002;
constexpr KZ_Specification KZ_HIER_JOB_CMD_DISPATCH_TIME = 112003;
constexpr KZ_Specification KZ_HIER_JOB_CMD_MACHINE_LIST = 112004;
constexpr KZ_Specification KZ_HIER_JOB_CMD_VALUE_PRESENT = 112005;
constexpr KZ_Specification KZ_HIER_JOB_CMD_VALUE = 112006;
constexpr KZ_Specification KZ_HIER_JOB_CMD_PREEMPT = 112007;
constexpr KZ_Specification KZ_HIER_MASTER_PORT_STEP_ID = 113001;
constexpr KZ_Specification KZ_HIER_MASTER_PORT_PORT = 113002;
constexpr KZ_Specification KZ_HIER_MASTER_PORT_HOST = 113003;

// The start order of a step: the step's job (one reference held), the step id, and the sender's flag
// (the job manager sends 1; the framework carries it to every node and gives it no meaning of its own).
class JobStartOrder : public HierarchicalData {
public:
    explicit JobStartOrder(int flag = 0);
    ~JobStartOrder() override;

    int sub_type() const override { return KZ_JOB_START_ORDER; }
    const char* type_name() const override { return "JobStartOrder"; }

    // Releases the reference held on the previous job (label "void JobStartOrder::setJob(Job*)"), keeps
    // job and takes a reference on it with the same label when it is not null.
    void setJob(Job* job);
    Job* job() const { return job_.get(); }
    const string& stepId() const { return step_id_; }
    void stepId(const string& id) { step_id_ = id; }
    int flag() const { return flag_; }
    void flag(int value) { flag_ = value; }

    using Context::fetch;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int encode(KzStream& stream) override;
    int decode(KZ_Specification specification, KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;

    // Makes the start orders the framework decodes; the argument is the flag (decoding passes 0 and then
    // reads the sender's).
    static std::function<JobStartOrder*(int flag)> _allocFcn;
    static JobStartOrder* allocJobStartOrder(int flag);

private:
    Ref<Job> job_;
    string step_id_;
    int flag_;
};

// A job order for a step: the order code (remove, verify, vacate ... as the job manager numbers them),
// the step's dispatch time (0: unknown), an optional list of machine names (owned, null when none), an
// optional value (present only when value_present is 1), and the preempt flag of a preempt order.
class HierJobCmd : public HierarchicalData {
public:
    HierJobCmd() = default;
    ~HierJobCmd() override;

    int sub_type() const override { return KZ_HIER_JOB_CMD; }
    const char* type_name() const override { return "HierJobCmd"; }

    const string& stepId() const { return step_id_; }
    void stepId(const string& id) { step_id_ = id; }
    int command() const { return command_; }
    void command(int code) { command_ = code; }
    long long dispatchTime() const { return dispatch_time_; }
    void dispatchTime(long long seconds) { dispatch_time_ = seconds; }
    // The machine list (not null only when one was given); machineList(list) takes list over and
    // deletes the previous one.
    Vector<string>* machineList() const { return machine_list_; }
    void machineList(Vector<string>* list);
    int valuePresent() const { return value_present_; }
    int value() const { return value_; }
    // Sets the value and marks it present; clearValue() marks it absent (and the value 0).
    void value(int v) {
        value_ = v;
        value_present_ = 1;
    }
    void clearValue() {
        value_ = 0;
        value_present_ = 0;
    }
    int preempt() const { return preempt_; }
    void preempt(int flag) { preempt_ = flag; }

    using Context::fetch;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int encode(KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;

    static std::function<HierJobCmd*()> _allocFcn;
    static HierJobCmd* allocHierJobCmd();

private:
    string step_id_;
    int command_ = 0;
    long long dispatch_time_ = 0;
    Vector<string>* machine_list_ = nullptr;
    int value_present_ = 0;
    int value_ = 0;
    int preempt_ = 0;
};

// The master-port notice of a parallel step: the step id, the port the master task listens on, and the
// master task's machine.
class HierMasterPort : public HierarchicalData {
public:
    HierMasterPort() = default;
    HierMasterPort(const string& step_id, int port, const string& host);
    ~HierMasterPort() override;

    int sub_type() const override { return KZ_HIER_MASTER_PORT; }
    const char* type_name() const override { return "HierMasterPort"; }

    const string& stepId() const { return step_id_; }
    void stepId(const string& id) { step_id_ = id; }
    int masterPort() const { return master_port_; }
    void masterPort(int port) { master_port_ = port; }
    const string& masterHost() const { return master_host_; }
    void masterHost(const string& host) { master_host_ = host; }

    using Context::fetch;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int encode(KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;

    static std::function<HierMasterPort*()> _allocFcn;
    static HierMasterPort* allocHierMasterPort();

private:
    string step_id_;
    int master_port_ = 0;
    string master_host_;
};

// The payload of a type code read from the wire, made through the allocator hook of its class (149, 150,
// 151) or, for any other type, by the context factory when its maker makes a HierarchicalData. Null for
// a type that makes no payload.
HierarchicalData* allocate_tree_payload(int type);
