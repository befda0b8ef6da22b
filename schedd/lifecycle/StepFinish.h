// StepFinish: the end of a step, a step of its own. The step lifecycle hands it every step that has entered
// an end state (Completed, Removed, Not Run: StepLifecycle::enterEndState), and the restart every stored
// step that ended before the job manager stopped (restoredSteps). For each such step:
//   - its record goes to the history file once (when accounting is on), and the step is written to the
//     job queue file as recorded;
//   - a parallel step of an external scheduler gives back its job key;
//   - the step counts once among the finished steps of its job (an API job's steps only once the job is
//     completing); when it is the last, the job ends on a thread of its own (stepsHaveTerminated): its
//     spool files go (a job of an external scheduler keeps them), its unrecorded steps are recorded, and
//     a job of the built-in scheduler leaves the job queue file and the trees.
//
// The component has no lock of its own: every operation on a step runs with the caller holding the step's
// write lock (ScheddStep::Lock); the job's end takes the job's lock. Its counter is atomic; the count of
// job ends under way has a lock of its own, taken by nothing else.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

class History;
class JobKeys;
class JobStore;
class ScheddJob;
class ScheddStep;
class Spool;

class ManagerLinks;
class ReservationQueue;
class StepFinish {
public:
    StepFinish(JobStore& store, History& history, JobKeys& keys, Spool& spool)
        : store_(store), history_(history), keys_(keys), spool_(spool) {}
    StepFinish(const StepFinish&) = delete;
    StepFinish& operator=(const StepFinish&) = delete;

    // Whether a step state (a Step::state_code) is one of the end states.
    static bool endState(int state);
    // Hands over the managers and the place of the reservation queue (the daemon, once).
    void attachReservations(ManagerLinks& links, ReservationQueue* const& reservations) {
        links_ = &links;
        reservations_ = &reservations;
    }

    // Hands the cluster output files of a job from another cluster back to its submitting cluster (the
    // daemon, once): true when a transfer took the job, which then ends the job itself.
    void attachOutputReturn(std::function<bool(ScheddJob*)> output_return) {
        output_return_ = std::move(output_return);
    }

    // The step has entered its end state (again, when it was requeued into the state it was in): the
    // history record, the job key, the count in its job. A step not in an end state is left alone.
    void stepEnded(ScheddStep* step);
    // Counts the ended step among its job's finished steps unless it was counted already; the job ends when
    // no step is left.
    void countInJob(ScheddStep* step);
    // Every step of the trees that is in an end state after the restart (each under its write lock): each
    // ends as above, so a job whose steps had all ended ends now.
    void restoredSteps();

    // The job's end on a thread of its own: the thread's number, or < 0 when it could not be started (-1
    // for a null job).
    int startStepsTerminatedThread(ScheddJob* job);
    // What runs on that thread once every step of the job has ended.
    void stepsHaveTerminated(ScheddJob* job);
    // The number of jobs whose end has run (for the tests).
    int stepsHaveTerminatedRuns() const { return steps_terminated_runs_.load(); }
    // The job ends whose threads have started and not yet finished.
    int jobTerminationsRunning();
    // Waits up to limit_ms for the job ends begun on their threads to finish (the shutdown, before the job
    // queue file closes, so that a job whose steps have all ended leaves the file): the number still
    // running at the end, 0 when all finished.
    int waitForJobTerminations(int limit_ms);

private:
    static void stepsTerminatedThread(void* self, void* job);

    std::function<bool(ScheddJob*)> output_return_;
    JobStore& store_;
    History& history_;
    JobKeys& keys_;
    Spool& spool_;
    // The daemon's managers and its reservation queue's place (the queue is null until it is open): a job
    // of a recurring reservation goes back idle through them. Without them every finished job ends.
    ManagerLinks* links_ = nullptr;
    ReservationQueue* const* reservations_ = nullptr;
    std::atomic<int> steps_terminated_runs_{0};
    std::mutex terminations_lock_;
    std::condition_variable terminations_done_;
    int terminations_running_ = 0;  // guarded by terminations_lock_
};
