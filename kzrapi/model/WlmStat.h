// WlmStat: the workload figures of one running step on one machine, as the execution daemon measures them
// for the workload statistics query (97) and kzrq -w prints them. Units: CPU snapshot in percent of one CPU
// over the daemon's short sampling interval, CPU total in milliseconds of user and system time; every memory
// figure in kilobytes (real memory: resident set or the step's cgroup's memory.current and memory.peak;
// virtual memory: the summed address spaces; large pages: huge-page memory in use).
#pragma once

class KzStream;

class WlmStat {
public:
    int cpuSnapshot = 0;
    long long cpuTotal = 0;
    int realSnapshot = 0;
    long long realHighWater = 0;
    long long virtualSnapshot = 0;
    long long virtualHighWater = 0;
    int largePageSnapshot = 0;

    // The seven figures in the order above (int, int64, int, int64, int64, int64, int); false when the
    // stream failed.
    bool route(KzStream& s);
};
