/*
 * Jobs queue under m_ and workers take them in order of arrival, while the counters workers_,
 * idle_ and starting_ decide whether more threads are needed. submit() signals the starter thread
 * on a shortfall, or starts one worker itself when there is no starter. Threads are created and
 * jobs run with m_ released, so neither holds up the queue.
 */
#include "kzrapi/thread/WorkerPool.h"

#include <chrono>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/thread/Thread.h"

WorkerPool::WorkerPool(const char* name, int keep, int idle_seconds)
    : name_(name != nullptr ? name : "WorkerPool"),
      keep_(keep > 0 ? keep : 0),
      idle_seconds_(idle_seconds > 0 ? idle_seconds : 1) {
    // The kept workers are started by the pool's starter thread, off the maker's path.
    const std::string starter = name_ + " starter";
    int rc = Thread::start(Thread::default_attrs, &WorkerPool::starterMain, this, 0, starter.c_str());
    std::lock_guard<std::mutex> lk(m_);
    starter_running_ = rc >= 0;
}

bool WorkerPool::submit(std::function<void()> job, const std::string& label) {
    bool start_here = false;
    {
        std::lock_guard<std::mutex> lk(m_);
        jobs_.push_back(Job{std::move(job), label});
        if (idle_ > 0) {
            work_.notify_one();
        }
        if (shortfall() > 0) {
            if (starter_running_) {
                starter_.notify_one();
            } else {
                // Without its starter thread the pool starts a worker here (as a thread per job would).
                ++starting_;
                start_here = true;
            }
        }
    }
    if (!start_here) {
        return true;
    }
    if (Thread::start(Thread::default_attrs, &WorkerPool::workerMain, this, 0, name_.c_str()) >= 0) {
        return true;
    }
    std::lock_guard<std::mutex> lk(m_);
    --starting_;
    // A worker that runs or is being started can still take the job, so it stays queued and counts
    // as accepted.
    if (workers_ + starting_ > 0) {
        return true;
    }
    jobs_.pop_back();
    return false;
}

int WorkerPool::shortfall() const {
    // With keep_ 2, two workers, one of them idle, and three jobs, kept is 0 and waiting is 2, so
    // two more are wanted. The result is zero or negative when there are enough.
    const int kept = keep_ - workers_ - starting_;
    const int waiting = static_cast<int>(jobs_.size()) - idle_ - starting_;
    return kept > waiting ? kept : waiting;
}

int WorkerPool::workers() const {
    std::lock_guard<std::mutex> lk(m_);
    return workers_;
}

int WorkerPool::waiting() const {
    std::lock_guard<std::mutex> lk(m_);
    return static_cast<int>(jobs_.size());
}

int WorkerPool::started() const {
    std::lock_guard<std::mutex> lk(m_);
    return started_;
}

void WorkerPool::workerMain(void* self) {
    static_cast<WorkerPool*>(self)->work();
}

void WorkerPool::starterMain(void* self) {
    static_cast<WorkerPool*>(self)->startWorkers();
}

void WorkerPool::work() {
    std::unique_lock<std::mutex> lk(m_);
    --starting_;
    ++workers_;
    ++started_;
    for (;;) {
        while (jobs_.empty()) {
            ++idle_;
            bool came =
                work_.wait_for(lk, std::chrono::seconds(idle_seconds_), [this] { return !jobs_.empty(); });
            --idle_;
            // Tested and lowered under m_: with keep_ 2 and three workers timing out, the first
            // leaves and the other two wait again.
            if (!came && workers_ > keep_) {
                --workers_;
                return;
            }
        }
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        // This worker is busy now: what still waits gets workers of its own.
        if (shortfall() > 0) {
            starter_.notify_one();
        }
        lk.unlock();
        dprintf_set_thread_name(job.label.c_str());
        job.run();
        // Otherwise the captures would be destroyed at the end of the loop body, with m_ held, and
        // a destructor that calls submit() would deadlock.
        job.run = nullptr;
        Thread::loseControl();
        dprintf_set_thread_name(name_.c_str());
        lk.lock();
    }
}

void WorkerPool::startWorkers() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
        starter_.wait(lk, [this] { return shortfall() > 0; });
        // One worker per round: the raised starting_ lowers the shortfall by one, and the loop
        // starts more until none is left.
        ++starting_;
        lk.unlock();
        int rc = Thread::start(Thread::default_attrs, &WorkerPool::workerMain, this, 0, name_.c_str());
        lk.lock();
        if (rc < 0) {
            --starting_;
            // Tried again a second later (or when more work comes); the workers that run go on meanwhile.
            starter_.wait_for(lk, std::chrono::seconds(1));
        }
    }
}
