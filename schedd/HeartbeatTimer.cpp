#include "schedd/HeartbeatTimer.h"

#include <algorithm>
#include <deque>
#include <memory>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/thread/Thread.h"
#include "kzrapi/thread/Timer.h"
#include "schedd/KwJob.h"
#include "schedd/ScheddJob.h"

namespace {

std::mutex g_hooks;
HeartbeatTimer::Completer g_completer;
HeartbeatTimer::Probe g_probe;
std::atomic<int> g_first_interval_ms{60000};

const char* kWorkerLabel = "HeartbeatTimer::worker";

// A connection with the handshake, ended at once.
bool connect_and_leave(const string& host, int port) {
    string reason;
    std::unique_ptr<ClientStream> s(Connection::openStream(host.data(), port, nullptr, &reason));
    if (s == nullptr) {
        return false;
    }
    unsigned int eot = kz_route_word(KIND_SCHEDD, KIND_API, 0);
    s->encode();
    s->set_command(eot);
    if (s->route(eot)) {
        s->endofrecord(1);
    }
    return true;
}

// The checks that are due, taken in turn by at most kCheckers threads that all timers share. A tick only
// hands its check over: no tick makes a thread of its own, so that the timers of many API jobs falling
// due together (as they do after a restart, every job's timer starting at once) neither keep the timer
// thread busy making threads nor press their connections and credentials on the daemon all at once. A
// checker stays while checks wait and ends when none is left. The pool is as large as a check of an
// unreachable host is long (three connection time-outs): a few such hosts leave the others' checks
// running.
constexpr int kCheckers = 64;

std::mutex g_checks;
std::deque<HeartbeatTimer*> g_due;
int g_checkers = 0;

}  // namespace

void HeartbeatTimer::setCompleter(Completer completer) {
    std::lock_guard<std::mutex> lock(g_hooks);
    g_completer = std::move(completer);
}

void HeartbeatTimer::setProbe(Probe probe) {
    std::lock_guard<std::mutex> lock(g_hooks);
    g_probe = std::move(probe);
}

int HeartbeatTimer::firstIntervalMs() {
    return g_first_interval_ms.load();
}

void HeartbeatTimer::firstIntervalMs(int ms) {
    g_first_interval_ms.store(ms);
}

bool HeartbeatTimer::installed() {
    std::lock_guard<std::mutex> lock(g_hooks);
    return static_cast<bool>(g_completer);
}

HeartbeatTimer::HeartbeatTimer(ScheddJob* job) : IntervalTimer(0, "HeartbeatTimer"), job_(job) {
    if (job == nullptr) {
        dprintfx(D_ALWAYS,
                 "heartbeatAPI: NULL ScheddJob received as input. Heartbeating will not take place.\n");
        return;
    }
    KwJob* j = job->job();
    if (j == nullptr) {
        dprintfx(D_ALWAYS,
                 "heartbeatAPI: Unable to obtain job from ScheddJob. Heartbeating will not take place.\n");
        return;
    }
    host_ = j->submitHost();
    Ref<Machine> m = Ref<Machine>::adopt(Machine::get_machine(host_.data()), "HeartbeatTimer");
    has_machine_ = static_cast<bool>(m);
    if (!has_machine_) {
        dprintfx(
            D_ALWAYS,
            "heartbeatAPI: Unable to obtain machine for %s. Heartbeating will not take place for job %s.\n",
            host_.data(), j->id().data());
    }
    job_id_ = j->id();
    api_port_ = j->apiPort();
    submitted_ = j->submitTime();
}

HeartbeatTimer::~HeartbeatTimer() {
    stop();
    // A worker that still runs holds a job reference, so the record (and this timer) outlive it; the worker
    // may itself be the one releasing the last reference, after it has finished with this timer.
    std::unique_lock<std::mutex> lock(m_);
    idle_.wait(lock, [this] { return !checking_; });
}

void HeartbeatTimer::start() {
    update_interval(firstIntervalMs());
}

int HeartbeatTimer::attempts() const {
    std::lock_guard<std::mutex> lock(m_);
    return attempt_;
}

void HeartbeatTimer::IntervalAction() {
    if (interval() == 0) {
        return;
    }
    if (job_id_.empty()) {
        update_interval(3600000);
        return;
    }
    int n;
    bool start_worker = false;
    {
        std::lock_guard<std::mutex> lock(m_);
        if (has_machine_ && !checking_ && job_ != nullptr) {
            checking_ = true;
            start_worker = true;
        }
        n = ++attempt_;
    }
    if (start_worker) {
        job_->get_jobRef(kWorkerLabel);
        handOver();
    }
    if (n == 15) {
        dprintfx(D_SCHEDULER, "HeartbeatTimer: Updating heartbeat interval to 2 minutes.\n");
        update_interval(120000);
    } else if (n == 30) {
        dprintfx(D_SCHEDULER, "HeartbeatTimer: Updating heartbeat interval to 5 minutes.\n");
        update_interval(300000);
    } else if (n == 42) {
        dprintfx(D_SCHEDULER, "HeartbeatTimer: Setting heartbeat interval to maximum of 10 minutes.\n");
        update_interval(600000);
    }
}

void HeartbeatTimer::handOver() {
    {
        std::lock_guard<std::mutex> lock(g_checks);
        g_due.push_back(this);
        if (g_checkers >= kCheckers) {
            return;
        }
        ++g_checkers;
    }
    int rc = Thread::start(Thread::default_attrs, &HeartbeatTimer::checker, 0, "HeartbeatCheck");
    if (rc >= 0) {
        return;
    }
    if (rc != Thread::kRefused) {
        dprintfx(D_ALWAYS, "HEARTBEAT: Cannot start thread to check the API process of job %s.  rc = %d\n",
                 job_id_.data(), rc);
    }
    // No checker came: this check is dropped unless a running checker still takes it.
    bool dropped = false;
    {
        std::lock_guard<std::mutex> lock(g_checks);
        --g_checkers;
        auto at = std::find(g_due.begin(), g_due.end(), this);
        if (g_checkers == 0 && at != g_due.end()) {
            g_due.erase(at);
            dropped = true;
        }
    }
    if (dropped) {
        finishCheck();
    }
}

void HeartbeatTimer::checker() {
    for (;;) {
        HeartbeatTimer* timer;
        {
            std::lock_guard<std::mutex> lock(g_checks);
            if (g_due.empty()) {
                --g_checkers;
                return;
            }
            timer = g_due.front();
            g_due.pop_front();
        }
        timer->connectToAPI();
        timer->finishCheck();
    }
}

void HeartbeatTimer::finishCheck() {
    ScheddJob* job = job_;
    {
        std::lock_guard<std::mutex> lock(m_);
        checking_ = false;
        idle_.notify_all();
    }
    // The last use of this timer: the release may delete the record and with it the timer.
    job->rel_jobRef(kWorkerLabel);
}

void HeartbeatTimer::connectToAPI() {
    Probe probe;
    Completer complete;
    {
        std::lock_guard<std::mutex> lock(g_hooks);
        probe = g_probe ? g_probe : Probe(connect_and_leave);
        complete = g_completer;
    }
    static const int kDelaysMs[] = {1000, 2000};
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (interval() == 0) {
            return;
        }
        if (probe(host_, api_port_)) {
            return;
        }
        if (attempt < 2) {
            dprintfx(D_ALWAYS, "%1$s: Delaying %2$d seconds and retrying ...\n", dprintf_command(),
                     kDelaysMs[attempt] / 1000);
            Timer::delay(kDelaysMs[attempt]);
        }
    }
    dprintfx(D_ALWAYS, "HEARTBEAT: API Process not responding. Job %s submission time %s is being removed.\n",
             job_id_.data(), NLS_Time_r(submitted_).data());
    if (complete) {
        dprintfx(D_STEP, "HEARTBEAT: Completing job %s on the heartbeat's thread.\n", job_id_.data());
        complete(job_id_, submitted_);
    }
}
