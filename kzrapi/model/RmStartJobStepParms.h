// RmStartJobStepParms: an external scheduler's order to start a step on the resources it chose
// (RmJobStepStartCmd 217 to the job manager): the step id, the start flag (non-zero: the step's framework
// flag becomes 1) and the resource assignment: one machine entry per machine (its name, its task count and,
// optionally, one task entry per task with the task id and the CPU numbers the task is bound to), the
// network entries (one per adapter window), and a class text (taken by steps of job type 4).
//
// Tagged form (type 320, a CmdParms of command type 0): the CmdParms items, then 320001 step id (string),
// 320002 start flag (int), 320003 machine names (array), 320004 task count per machine (int vector),
// 320005 task entries per machine (int vector: 0 or the machine's task count), 320006 task ids of every
// entry in order (int vector), 320007 CPU count per task entry (int vector), 320008 the CPU numbers of every
// task entry in order (int vector), 320009 network values (array of decimal texts, 64-bit), 320010 16-bit
// values (int vector), 320011 adapter names (array), 320012 shared flags (int vector), 320013 window modes
// (int vector), 320014 class text (string). The assignment is absent (null) until 320003 arrives;
// verify_content refuses parameters whose counts do not add up.
#pragma once

#include <memory>
#include <vector>

#include "kzrapi/model/CmdParms.h"

constexpr int KZ_RM_START_JOB_STEP_PARMS = KZ_RM_START_JOB_STEP_PARMS_TYPE;

struct RmTaskEntry {
    int taskId = 0;
    std::vector<unsigned int> cpus;
};

struct RmMachineEntry {
    string name;
    int taskCount = 0;
    // Empty, or one entry per task.
    std::vector<RmTaskEntry> tasks;
};

struct RmNetworkEntry {
    long long network = 0;
    int value16 = 0;
    string adapter;
    int shared = 0;
    int windowMode = 0;
};

struct RmResourceAssignment {
    std::vector<RmMachineEntry> machines;
    std::vector<RmNetworkEntry> networks;
    string classText;
};

class RmStartJobStepParms : public CmdParms {
public:
    RmStartJobStepParms() : CmdParms(0) {}
    int sub_type() const override { return KZ_RM_START_JOB_STEP_PARMS; }
    const char* type_name() const override { return "RmStartJobStepParms"; }

    using Context::fetch;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;
    // 0 when the machine, task and network items do not match in number (or a CPU count is negative).
    int verify_content() override;

    const string& stepId() const { return step_id_; }
    void stepId(const string& v) { step_id_ = v; }
    int startFlag() const { return start_flag_; }
    void startFlag(int v) { start_flag_ = v; }
    // Null until an assignment was set or decoded.
    RmResourceAssignment* assignment() const { return assignment_.get(); }
    RmResourceAssignment& makeAssignment();
    // Drops the assignment.
    void freeResource() { assignment_.reset(); }

protected:
    int encodeOwn(KzStream& stream) override;

private:
    // The flat vectors of the tagged form, filled as items arrive; verify_content builds the assignment.
    struct Received {
        Vector<string> names{0, 5};
        Vector<int> taskCounts{0, 5};
        Vector<int> entryCounts{0, 5};
        Vector<int> taskIds{0, 5};
        Vector<int> cpuCounts{0, 5};
        Vector<int> cpus{0, 5};
        Vector<string> networks{0, 5};
        Vector<int> values16{0, 5};
        Vector<string> adapters{0, 5};
        Vector<int> shared{0, 5};
        Vector<int> windowModes{0, 5};
        string classText;
        bool machines = false;
    };
    Received flat() const;

    string step_id_;
    int start_flag_ = 0;
    std::unique_ptr<RmResourceAssignment> assignment_;
    Received received_;
};
