// WorkerPool: framework threads that run short jobs one after another, so that work that comes in bursts
// (a restarted execution daemon's ping to every starter at once) does not pay a thread's creation per job.
//
// submit() only queues the job and never creates a thread itself: an idle worker takes it at once. When
// more jobs wait than workers are idle, the pool's own starter thread starts more workers, so a job never
// waits behind jobs that block for long (a peer that does not answer). Workers beyond the kept number
// end after idleSeconds without work; the kept ones (started by that thread when the pool is made)
// stay. Each job runs
// without the control lock and gives it up if it took it; during a job the thread's log name is the
// job's label.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

class WorkerPool {
public:
    // A pool named name (its threads' names) that keeps `keep` workers, started at once by its starter
    // thread.
    WorkerPool(const char* name, int keep, int idle_seconds = 10);
    // The pool lives as long as its process: its threads are the framework's detached threads.
    ~WorkerPool() = delete;
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues job, run by a worker under the log name label; false when the pool cannot take it (no
    // worker runs and none can be started).
    bool submit(std::function<void()> job, const std::string& label);

    // For tests and logs: workers now, jobs waiting, threads started in all.
    int workers() const;
    int waiting() const;
    int started() const;

private:
    struct Job {
        std::function<void()> run;
        std::string label;
    };
    static void workerMain(void* self);
    static void starterMain(void* self);
    void work();
    void startWorkers();
    // Workers wanted beyond those that run or are being started (caller holds m_).
    int shortfall() const;

    const std::string name_;
    const int keep_;
    const int idle_seconds_;
    mutable std::mutex m_;
    std::condition_variable work_;     // a job came (workers wait)
    std::condition_variable starter_;  // workers are wanted (the starter thread waits)
    std::deque<Job> jobs_;
    int workers_ = 0;
    int idle_ = 0;
    int starting_ = 0;
    int started_ = 0;
    bool starter_running_ = false;
};
