// DrainControl: whether the job manager takes new work. Drained (or draining while steps are still active)
// it hands out no job numbers and keeps idle steps back from their clusters; flushed (or flushing) it lets
// its active steps end. The master's DrainSchedd, ResumeSchedd and FlushSchedd set the state, and the spool
// drains the job manager itself when its file system fails and resumes it when it recovers. The state is
// reported to the central manager with the machine record.
#pragma once

#include <atomic>
#include <functional>

class IntervalTimer;
class OutboundTransAction;
class SemaphoreConfig;
class StepCounters;

class DrainControl {
public:
    // The drain states.
    enum DrainState { DRAIN_NONE = 0, DRAINED = 1, DRAINING = 2, FLUSHED = 3, FLUSHING = 4 };

    // counters: whether steps are still active; context_timer: woken at every change, so that the managers
    // hear of it; config_lock: the frame's configuration lock, which the commands hold for writing.
    DrainControl(StepCounters& counters, IntervalTimer& context_timer, SemaphoreConfig& config_lock)
        : counters_(counters), context_timer_(context_timer), config_lock_(config_lock) {}
    DrainControl(const DrainControl&) = delete;
    DrainControl& operator=(const DrainControl&) = delete;

    // Drained, or draining while steps are active. from_spool_error: the spool's own drain (a drain
    // ordered before the spool failed outlives its recovery).
    void drainCommand(bool from_spool_error);
    // What a drain does to the steps before the state changes (the scale-across withdrawal); set once by
    // the daemon object.
    void onDrain(std::function<void()> hook) { on_drain_ = std::move(hook); }
    void resumeCommand();
    // Flushed, or flushing while steps are active.
    void flushCommand();
    // Steps running, pending, starting or being removed.
    bool hasActiveSteps();
    // A drain under way has ended once no step is active: drained, and the context timer woken.
    void checkDrainEnd();

    int drainState() const { return drain_state_.load(); }
    void drainState(int s) { drain_state_.store(s); }
    bool drainedOrDraining() const {
        int d = drainState();
        return d == DRAINED || d == DRAINING;
    }
    // Whether the drain in force was ordered before the spool failed (so its recovery keeps it).
    bool drainedBeforeSpoolError() const { return drained_before_spool_error_; }

    // Queues a drain (45) or resume (46) to this job manager itself, on the in-process queue of its own
    // machine: the queue's result; 0 (t dropped) when the process has no machine record.
    static int queueToSelf(OutboundTransAction* t);

    SemaphoreConfig& configLock() { return config_lock_; }

private:
    StepCounters& counters_;
    std::function<void()> on_drain_;
    IntervalTimer& context_timer_;
    SemaphoreConfig& config_lock_;
    std::atomic<int> drain_state_{DRAIN_NONE};
    bool drained_before_spool_error_ = false;
};
