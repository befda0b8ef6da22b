// The job manager's interval timers: the context timer (the machine reports and the spool check, every
// SCHEDD_INTERVAL seconds), the queue compression timer (compresses queue files with too much empty space
// and adapts its own interval), and the checkpoint clean-up timer (every CKPT_CLEANUP_INTERVAL seconds).
#pragma once

#include <vector>

#include "kzrapi/thread/IntervalTimer.h"

class JobQueue;
class KwDaemon;

// Runs for its owner, the daemon: the orphan check of the frame, the machine reports to the managers and the
// spool check.
class ContextTimer : public IntervalTimer {
public:
    explicit ContextTimer(KwDaemon& owner) : IntervalTimer(1, "ContextTimer"), owner_(owner) {}
    ~ContextTimer() override { stop(); }
    void IntervalAction() override;

private:
    KwDaemon& owner_;
};

class JobQueueTimer : public IntervalTimer {
public:
    // The threshold is a percentage of empty space, clamped to 10..90.
    explicit JobQueueTimer(int threshold);
    ~JobQueueTimer() override { stop(); }
    void IntervalAction() override;

    // The queue files the timer examines, in the order they were added; the timer does not own them.
    void addQueue(JobQueue* queue) { queues_.push_back(queue); }
    void forgetQueues() { queues_.clear(); }
    int threshold() const { return threshold_; }
    // Sets the threshold as it stands (no clamp): the daemon's reset to 50.
    void setThreshold(int t) { threshold_ = t; }

private:
    int threshold_;
    std::vector<JobQueue*> queues_;
};

class CkptCleanupTimer : public IntervalTimer {
public:
    CkptCleanupTimer() : IntervalTimer(0, "CkptCleanupTimer") {}
    ~CkptCleanupTimer() override { stop(); }
    // The run of the checkpoint clean-up program comes with the checkpoint clean-up; until then the timer
    // only keeps its interval.
};
