// The body of an execution daemon's machine report (transaction 20) as its receivers (the collector, the
// resource manager) read it: one counted byte string holding an in-memory record stream (record marks
// included) with the machine's machine group instance and then the machine, each routed as an Element;
// the machine carries the attributes its daemon sent (the standard set and those that changed), not its
// name, which is the first machine of the instance.
#pragma once

#include <vector>

#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/KzMachineGroup.h"
#include "kzrapi/stream/datum.h"

struct MachineContextReport {
    MachineContextReport() = default;
    ~MachineContextReport();
    MachineContextReport(const MachineContextReport&) = delete;
    MachineContextReport& operator=(const MachineContextReport&) = delete;

    // Both with a reference held by the report (null until decoded).
    KzMachineGroupInstance* instance = nullptr;
    KzMachine* machine = nullptr;
    // The ids of the machine's attributes, in the order they came.
    std::vector<int> attributes;
};

// Decodes the bytes of the body into report. 1, or 0 when they do not hold an instance and a machine that it
// names (what was decoded is released then).
int decode_machine_context(const datum& body, MachineContextReport& report);
