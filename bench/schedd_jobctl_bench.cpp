// Job control at a real Kelda_schedd: JobPrio (5) and then JobFlags (4, a user hold) of 10,000 idle steps
// from the central manager (this program, on 8 connections at once), then 1,000 cancels (JobControlSigCmd
// 220, type 0) of idle one-step jobs from 8 command connections. For each: the commands per second, and the
// job queue writes per command (every write is synced before its command is answered; concurrent commands
// share the job queue's group commit), from the job manager's job queue traces. Beside them, the raw fsync
// rate of the spool's disk in the same run.
//
// A plain program: it starts a private munged, a private configuration and the job manager itself.
// KELDA_BENCH_STEPS, KELDA_BENCH_CANCELS and KELDA_BENCH_CONNECTIONS change the sizes; KELDA_BENCH_SPOOL
// puts the spool on another file system.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "bench/bench_util.h"
#include "kzrapi/file/JobQueue.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/MungeCredential.h"
#include "tests/frame/frame_client.h"
#include "tests/harness/harness.h"
#include "tests/schedd/schedd_cluster.h"

namespace {

using bench::Clock;
using bench::env_int;
using bench::seconds_since;

// One command with one int answer on an open connection; -99 when it did not go through.
using Command = std::function<bool(NetRecordStream&, const std::string& step)>;
int ask(frame_test::Client& c, int code, int from, const std::string& step, const Command& body) {
    int answer = -99;
    if (c.begin(code, from, KIND_SCHEDD) && body(c.stream(), step) && c.send() && c.reply()) {
        c.stream().decode();
        if (!c.stream().route(answer)) {
            answer = -99;
        }
    }
    return answer;
}

struct Phase {
    double seconds = 0;
    int done = 0;
    int refused = 0;
    int writes = 0;
};

// Runs the command for steps first .. first + count - 1 (the step of each one-step job) from the
// connections, each taking the next step until none is left.
Phase run(schedd_test::Cluster& cluster, int connections, int from, int code, int first, int count,
          const Command& body) {
    Phase p;
    const int writes_before = harness::count_of(cluster.log(), "Writing to job Q");
    std::atomic<int> done{0};
    auto start = Clock::now();
    harness::share_out<frame_test::Client>(
        connections, count, [&](frame_test::Client& c) { return c.connectTcp(cluster.streamPort, from); },
        [&](frame_test::Client& c, int i) {
            if (ask(c, code, from, "benchhost." + std::to_string(first + i) + ".0", body) == 1) {
                done.fetch_add(1);
            }
        },
        [](frame_test::Client& c) { c.endTransmission(); });
    p.seconds = seconds_since(start);
    p.done = done.load();
    p.refused = count - p.done;
    p.writes = harness::count_of(cluster.log(), "Writing to job Q") - writes_before;
    return p;
}

void report(const char* what, const Phase& p, int connections, double raw_fsync) {
    const double rate = p.done / p.seconds;
    const double writes = p.done > 0 ? static_cast<double>(p.writes) / p.done : 0.0;
    std::printf(
        "%s: %d answered 1 (%d not) from %d connections in %.2f s: %.0f per second; %.2f job queue writes "
        "per "
        "command; raw fsync rate %.0f per second; ratio %.2f\n",
        what, p.done, p.refused, connections, p.seconds, rate, writes, raw_fsync, rate / raw_fsync);
    bench::row(bench::text("%s (`schedd_jobctl_bench`), %d connections", what, connections),
               bench::text("%.0f per second, %.2f synced job queue writes per command", rate, writes),
               bench::text("raw fsync rate of the spool's disk in the same run: %.0f per second", raw_fsync),
               bench::text("%.2f", rate / raw_fsync));
}

}  // namespace

int main() {
    const int steps = env_int("KELDA_BENCH_STEPS", 10000);
    const int cancels = env_int("KELDA_BENCH_CANCELS", 1000);
    const int connections = env_int("KELDA_BENCH_CONNECTIONS", 8);

    harness::SuiteMunged::start();
    if (harness::SuiteMunged::socket().empty()) {
        std::fprintf(stderr, "schedd_jobctl_bench: munged did not start\n");
        return 1;
    }
    schedd_test::Cluster cluster;
    cluster.debug = "D_JOBQUEUE";
    if (!bench::spool_elsewhere(cluster.spool, "schedd_jobctl_bench")) {
        return 1;
    }
    // The stored jobs, one idle step each: the first steps for priority and flags, the rest for the cancels.
    {
        JobQueue q((cluster.spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr,
                   JobQueue::JOB_QUEUE);
        for (int i = 1; i <= steps + cancels; ++i) {
            Job* job = schedd_test::make_job("benchhost", i, 1, 0);
            job->get_ref("bench");
            q.store(*job, 1);
            job->rel_ref("bench");
        }
    }
    if (!cluster.writeConfiguration().empty()) {
        std::fprintf(stderr, "schedd_jobctl_bench: cannot write the configuration\n");
        return 1;
    }
    cluster.startSchedd();
    if (!cluster.waitStarted()) {
        std::fprintf(stderr, "schedd_jobctl_bench: the job manager did not start:\n%s\n",
                     cluster.log().c_str());
        return 1;
    }
    MungeCredential::setLocalHost("localhost");
    const double fsync_before = bench::fsync_rate(cluster.spool + "/fsync.test");

    Phase prio = run(cluster, connections, KIND_CENTRAL_MANAGER, 5, 1, steps,
                     [](NetRecordStream& s, const std::string& step) {
                         string id(step.c_str());
                         int priority = 70;
                         return s.route(id) && s.route(priority);
                     });
    // A user hold: the flags word, then the user hold time, the last hold time and the last system hold time.
    Phase flags = run(cluster, connections, KIND_CENTRAL_MANAGER, 4, 1, steps,
                      [](NetRecordStream& s, const std::string& step) {
                          string id(step.c_str());
                          int word = 0x10;
                          int user_hold = 1700000000;
                          int last_hold = 1700000000;
                          int last_system = 0;
                          return s.route(id) && s.route(word) && s.route(user_hold) && s.route(last_hold) &&
                                 s.route(last_system);
                      });
    // A removal from the administrator this program runs as: the id, the user name (not used), the
    // terminate type, the verify user (none), the signal and the signal mark.
    Phase cancel = run(cluster, connections, KIND_COMMAND, 220, steps + 1, cancels,
                       [](NetRecordStream& s, const std::string& step) {
                           string id(step.c_str());
                           string user;
                           int type = 0;
                           string verify;
                           int sig = 0;
                           int from_user = 0;
                           return s.route(id) && s.route(user) && s.route(type) && s.route(verify) &&
                                  s.route(sig) && s.route(from_user);
                       });
    // The disk's rate before and after the commands, as other work on the machine moves it.
    const double raw_fsync = (fsync_before + bench::fsync_rate(cluster.spool + "/fsync.test")) / 2;
    report("JobPrio of idle steps", prio, connections, raw_fsync);
    report("JobFlags (user hold) of idle steps", flags, connections, raw_fsync);
    report("JobControlSigCmd cancels of idle one-step jobs", cancel, connections, raw_fsync);
    cluster.schedd.kill();
    std::fflush(stdout);
    ::_exit(0);
}
