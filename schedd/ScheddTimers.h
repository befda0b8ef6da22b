// The job manager's interval timers: the context timer (the machine reports and the spool check, every
// SCHEDD_INTERVAL seconds), the queue compression timer (compresses queue files with too much empty space
// and adapts its own interval), and the checkpoint clean-up timer (every CKPT_CLEANUP_INTERVAL seconds).
#pragma once

#include <mutex>
#include <vector>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/thread/IntervalTimer.h"

class JobQueue;
class Step;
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

// The checkpoint clean-up (schedd/ckpt/CkptCleanupTimer.cpp). recordCkptFileName appends, at the end of
// every checkpointable step, a line "<owner uid> <checkpoint file>" to <spool>/ckpt_file_list (mode 0600,
// the job manager's); a path with a control character or a ".." component is not recorded (logged). Every
// CKPT_CLEANUP_INTERVAL seconds IntervalAction moves the list aside to a hand-over file, gives that file to
// the administrator account (KeldaUserid) and runs CKPT_CLEANUP_PROGRAM (the part from its first "/"; no
// shell) as that account with the hand-over file and the interval as its arguments; whatever lines the
// program leaves in the file go back into the list (copyList). No pass runs when the administrator account
// does not exist or is root: the program never runs as root.
class CkptCleanupTimer : public IntervalTimer {
public:
    CkptCleanupTimer() : IntervalTimer(0, "CkptCleanupTimer") {}
    ~CkptCleanupTimer() override { stop(); }
    // The spool directory, the program and the interval (seconds; 0 or less: no clean-up, nothing recorded).
    void configure(const string& spool, const string& program, int interval);
    void IntervalAction() override;
    // Appends the step's checkpoint file to the list (a step that does not checkpoint: nothing).
    void recordCkptFileName(const Step& step);
    // Appends what the temporary file holds to the list; false when a file could not be opened or copied.
    bool copyList(const string& list, const string& temporary);
    string listPath() const;

private:
    std::mutex lock_;  // ckpt_cleanup_lock: the list file
    std::mutex config_lock_;
    string spool_;
    string program_;
    int interval_ = 0;
};
