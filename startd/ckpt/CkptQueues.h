// The execution daemon's checkpoint timers, held by the starter table: the interval queue (when the next
// periodic checkpoint of a step that checkpoints at intervals is due) and the soft and hard checkpoint
// time limit queues (how long one checkpoint may take). Each holds StartdSteps (by a reference on the
// step's job) in the order of their time, ties by step id.
//
// A due interval orders the step's starter to checkpoint (CkptOrder, 94) and marks the step
// checkpointing; a passed limit is reported as a reached limit (StartdStep's redline_cpu, types 4 and 5,
// "CHECKPOINT TIME"). Their process() runs on the timer thread without the control lock and takes the
// step's write lock, as the limit timer does: the control lock comes after every daemon lock.
#pragma once

#include "kzrapi/model/TimeDelayQueue.h"

// The orders of the queues: the earlier time first, equal times by the step ids' string order.
int ckptIntervalCompare(Context* left, Context* right);
int ckptSoftDateCompare(Context* left, Context* right);
int ckptHardDateCompare(Context* left, Context* right);

class CkptIntervalQueue : public TimeDelayQueue {
public:
    CkptIntervalQueue() : TimeDelayQueue(ckptIntervalCompare, "CkptIntervalQueue") {}
    ~CkptIntervalQueue() override { stop(); }
    int lock_needed() override { return 0; }
    int get_timestamp(Context* element) override;
    int process(Context* element) override;
};

class CkptSoftLimitQueue : public TimeDelayQueue {
public:
    CkptSoftLimitQueue() : TimeDelayQueue(ckptSoftDateCompare, "CkptSoftLimitQueue") {}
    ~CkptSoftLimitQueue() override { stop(); }
    int lock_needed() override { return 0; }
    int get_timestamp(Context* element) override;
    int process(Context* element) override;
};

class CkptHardLimitQueue : public TimeDelayQueue {
public:
    CkptHardLimitQueue() : TimeDelayQueue(ckptHardDateCompare, "CkptHardLimitQueue") {}
    ~CkptHardLimitQueue() override { stop(); }
    int lock_needed() override { return 0; }
    int get_timestamp(Context* element) override;
    int process(Context* element) override;
};

struct CkptQueues {
    CkptIntervalQueue interval;
    CkptSoftLimitQueue soft;
    CkptHardLimitQueue hard;
};
