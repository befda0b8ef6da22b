// Reading a job manager's history file (one XDR record per finished step, the step's job holding that step
// alone): for the end-to-end tests and the demo.
#pragma once

#include <string>
#include <vector>

namespace road {

struct HistoryMachine {
    std::string name;
    std::string state;
    int exit_status = 0;
    std::vector<std::string> messages;
};

struct HistoryRecord {
    std::string job_id;
    std::string step_id;
    std::string step_name;
    std::string owner;
    std::string state;
    int completion_code = 0;
    // CPU seconds (user and system) of the step's tasks, summed over its machines and dispatches.
    double job_cpu_seconds = 0;
    std::vector<HistoryMachine> machines;
};

// Every record of the file; empty when it is missing. ok is false when a record could not be read. A record
// names its machines by key and a received machine list names only machines the reader knows: this host's
// machine is made known first (gethostname, as the one-node clusters of the road name it).
std::vector<HistoryRecord> read_history(const std::string& path, bool* ok = nullptr);

// One record as lines of text.
std::string describe(const HistoryRecord& record);

}  // namespace road
