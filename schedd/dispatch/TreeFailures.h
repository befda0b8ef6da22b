// What a failure report of a tree order leads to on the job manager's side, shared by the payloads that
// reject their step on a failed machine.
#pragma once

#include <functional>

#include "kzrapi/base/kzstring.h"

class HierarchicalData;
class ScheddStep;
class StepLifecycle;

// Rejects the step on the first machine of the report that surely did not get the order (one whose
// failure code lacks HIC_ERR_NO_ACK), with the reason `reason` gives for the error text and the machine's
// name: at most one rejection per report. Machines the job manager does not know are logged and passed
// over. The rejection is lifecycle's. Called without the step's lock.
void reject_on_first_failed_machine(
    StepLifecycle& lifecycle, const HierarchicalData& report, const string& step_id, ScheddStep* step,
    const char* label, const std::function<string(const string& error, const string& machine)>& reason);
