// HeartbeatTimer: the check that the API process of an API job is still there. Every interval it tries to
// connect to the job's API port on the submitting host; after three failed attempts in a row (with delays of
// 1 and 2 seconds between them) the job manager completes the job itself, as the API process's CompleteJob
// would, without the submission-time check. The interval starts at one minute (firstIntervalMs) and grows
// with the number of checks: 2 minutes after the 14th, 5 minutes after the 29th, 10 minutes after the 41st.
// A job with an empty id is never checked (its timer wakes hourly); a timer whose host is no known machine
// makes no attempts.
//
// The attempts run on the heartbeat's checker threads, never on the timer thread, so that an unreachable
// API host (its connects and delays take seconds) delays no other timer of the daemon: a tick hands its
// check to a pool of at most 64 threads that all timers share, which take the due checks in turn. At most
// one check per timer is due or running; a tick that finds it so makes no second one. The check holds a
// reference on the job from the tick to its end. Time is the clock in use (the framework's test clock in
// the unit tests).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/thread/IntervalTimer.h"

class ScheddJob;

class HeartbeatTimer : public IntervalTimer {
public:
    // One connection attempt to host:port; true when the port took the connection.
    using Probe = std::function<bool(const string& host, int port)>;
    // Completes the job (id, submission time) without the time check.
    using Completer = std::function<int(const string& id, long long submitted)>;

    // The process-wide hooks: the completion (the daemon installs completeJobCommand), and the attempt (a
    // connection with the handshake, by default).
    static void setCompleter(Completer completer);
    static void setProbe(Probe probe);
    // The first interval in milliseconds (60000; the process tests shorten it).
    static int firstIntervalMs();
    static void firstIntervalMs(int ms);
    // True when the daemon completes API jobs (a timer is made only then).
    static bool installed();

    // Fills the fields from the record's job; does not start the timer.
    explicit HeartbeatTimer(ScheddJob* job);
    ~HeartbeatTimer() override;

    // Starts the timer at the first interval.
    void start();
    void IntervalAction() override;
    // The attempts and, when all three fail, the completion of the job.
    void connectToAPI();

    int attempts() const;

private:
    // Queues this timer's check for the checkers, starting one when fewer than the most run.
    void handOver();
    static void checker();
    void finishCheck();

    ScheddJob* job_ = nullptr;
    string job_id_;
    long long submitted_ = 0;
    int api_port_ = -1;
    string host_;
    bool has_machine_ = false;
    mutable std::mutex m_;
    std::condition_variable idle_;
    int attempt_ = 1;
    bool checking_ = false;
};
