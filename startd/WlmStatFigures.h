// The workload figures of one step on this node (the statistics query, 97): measured over the processes of
// the step's starter. Where the process-tracking module keeps the starter in a cgroup of its own (the
// cgroup v2 directory job.<starter pid>), its members are the step's processes and the cgroup's own
// accounting is read where the host keeps it: cpu.stat's usage_usec, memory.current and memory.peak. Any
// figure the cgroup does not give, and every figure of a step without such a cgroup, is summed over the
// starter's process tree from /proc (utime, stime and the times of reaped children; VmRSS, VmHWM, VmSize,
// VmPeak, HugetlbPages). Units as WlmStat's.
#pragma once

#include <string>
#include <vector>

#include "kzrapi/model/WlmStat.h"

namespace wlm_figures {

// The cgroup v2 mount point of this host ("" when none).
std::string cgroup2_mount();

// The cgroup v2 directory that holds only the starter's step (<mount><path> when the starter's v2 path
// ends in job.<starter pid>); "" when there is none.
std::string step_cgroup(int starter_pid);

// Measures the step of starter_pid: the CPU snapshot over sample_ms milliseconds. False when the starter
// is gone.
bool measure(int starter_pid, WlmStat& out, int sample_ms = 100);

}  // namespace wlm_figures
