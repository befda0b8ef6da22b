// What the execution daemon keeps of a step's checkpoints (StartdStep::ckpt(); StepCheckpoint.cpp holds the
// step's checkpoint operations). Times are seconds since the epoch, 32-bit as the status file keeps them.
// The checkpointing flag itself is the framework step's (Step::checkpointing).
#pragma once

#include <atomic>

#include "kzrapi/model/CkptParms.h"

struct StepCkptState {
    // The step's checkpoint setting that asks for checkpoints at intervals.
    static constexpr int kAtIntervals = 5;

    // The current interval (0 until the first one starts), the time of the next one, and what was left of
    // it when the interval was suspended.
    int interval = 0;
    int next_interval_time = 0;
    int interval_left = 0;
    // The reasons the interval is held (StartdStep::HoldReason), and whether an interval waits for the
    // last of them to go (interval_left seconds from then).
    int interval_holds = 0;
    bool interval_waiting = false;
    // The deadlines of the running checkpoint (0: no timer).
    int hard_deadline = 0;
    int soft_deadline = 0;
    // The second checkpoint mark (set by the job manager's protocol, cleared when a start fails).
    int second_mark = 0;
    // The step's checkpoint time limit (kind 19) as it applies to the running or next checkpoint.
    CkptTimeLimit limit;
    // The step's latest checkpoint as its status file keeps it (StatusFile::CKPT_START_TIME and after):
    // written under the step lock, read with the status lock by the repeat after each status.
    std::atomic<int> last_start{0};
    std::atomic<int> last_end{0};
    std::atomic<int> last_rc{0};
};

// now + seconds, saturating at the largest 32-bit time.
int ckpt_deadline(long long now, long long seconds);
// The interval after current (0: none yet) between the configured minimum and maximum.
int next_ckpt_interval(int current, int minimum, int maximum);
