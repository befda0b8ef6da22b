// Notices to API processes at a real Kelda_schedd: one-step API jobs (stored in the job queue before the job
// manager starts), each of one of 4 test API processes (tests/peers/test_api, each on a loopback address of
// its own), are started by JobStart orders from the central manager (this program, on 8 connections) over 16
// test execution daemons (tests/peers/test_startd), which report every step starting, running and
// completed. Each step changes state twice at the job manager (Running, then Completed); for each change
// the figures are the time from the job manager's log line of the change to its notice (29) logged by the
// API process, beside the time from the same change to the step's status report (9 started, 10
// completed) logged by the negotiator stand-in: p50 and p99 of both, and the ratio of the p99s. Beside them,
// the job manager's machine report (19, every second here): its largest gap at the negotiator over the run,
// which shows whether the notices keep the daemon's timers waiting.
//
// A plain program: it starts a private munged, a private configuration segment and the daemons itself.
// KELDA_BENCH_JOBS (10,000), KELDA_BENCH_STARTDS (16), KELDA_BENCH_APIS (4) and KELDA_BENCH_CONNECTIONS (8)
// change the sizes. KELDA_API_HEARTBEAT_MS, passed on to the job manager, shortens the heartbeat's first
// interval so that the heartbeats of all the jobs (their timers start together) fall due during the run.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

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
using bench::percentile;
using bench::seconds_since;

constexpr int kSubmitTime = 1700000100;

// The word after marker in line up to the first of the stop characters; empty when marker is absent.
std::string word_after(const std::string& line, const std::string& marker, const char* stop = " ") {
    size_t at = line.find(marker);
    if (at == std::string::npos) {
        return "";
    }
    at += marker.size();
    return line.substr(at, line.find_first_of(stop, at) - at);
}

// Times in microseconds, keyed "STEP STATE".
using Times = std::map<std::string, long long>;

int count_in(const std::string& path, const std::string& text) {
    return harness::count_of(harness::read_file(path), text);
}

}  // namespace

int main() {
    const int jobs = env_int("KELDA_BENCH_JOBS", 10000);
    const int startds = env_int("KELDA_BENCH_STARTDS", 16);
    const int apis = env_int("KELDA_BENCH_APIS", 4);
    const int connections = env_int("KELDA_BENCH_CONNECTIONS", 8);

    harness::SuiteMunged::start();
    if (harness::SuiteMunged::socket().empty()) {
        std::fprintf(stderr, "schedd_api_notify_bench: munged did not start\n");
        return 1;
    }
    schedd_test::Cluster cluster;
    cluster.debug = "D_ALWAYS";

    std::vector<std::string> names;
    std::vector<int> ports;
    std::string machines = "SCHEDD_INTERVAL = 1\n";
    std::string machine_list;
    for (int i = 0; i < startds; ++i) {
        names.push_back("127.0.0." + std::to_string(2 + i));
        ports.push_back(harness::free_port(SOCK_STREAM));
        machines += "machine " + names.back() +
                    " {\n    STARTD_STREAM_PORT = " + std::to_string(ports.back()) + "\n}\n";
        machine_list += (machine_list.empty() ? "" : ",") + names.back();
    }
    std::vector<std::string> api_hosts;
    std::vector<int> api_ports;
    for (int i = 0; i < apis; ++i) {
        api_hosts.push_back("127.0.1." + std::to_string(1 + i));
        api_ports.push_back(harness::free_port(SOCK_STREAM));
        machines += "machine " + api_hosts.back() + " {\n}\n";
    }
    // The stored jobs: one idle step each, of API process i % apis.
    {
        JobQueue q((cluster.spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr,
                   JobQueue::JOB_QUEUE);
        for (int i = 1; i <= jobs; ++i) {
            Job* job = schedd_test::make_job("benchhost", i, 1, 0);
            job->get_ref("bench");
            job->apiFlag(1);
            job->apiPort(api_ports[i % apis]);
            job->submitHost(api_hosts[i % apis].c_str());
            job->submitTime(kSubmitTime);
            q.store(*job, 1);
            job->rel_ref("bench");
        }
    }
    if (!cluster.writeConfiguration(machines).empty()) {
        std::fprintf(stderr, "schedd_api_notify_bench: cannot write the configuration\n");
        return 1;
    }

    std::string cm_log = cluster.dir.file("cm.log");
    schedd_test::Process negotiator;
    negotiator.start({KELDA_NEGOTIATOR, "-f", "--machine=localhost", "--schedule-interval=0",
                      "--munge-socket=" + harness::SuiteMunged::socket(),
                      "--negotiator-port=" + std::to_string(cluster.negotiatorPort),
                      "--collector-port=" + std::to_string(cluster.collectorPort), "--log=" + cm_log},
                     cluster.dir.file("cm.out"));
    std::vector<std::unique_ptr<schedd_test::Process>> daemons;
    std::vector<std::string> api_logs;
    for (int i = 0; i < apis; ++i) {
        api_logs.push_back(cluster.dir.file("api-" + api_hosts[i] + ".log"));
        daemons.push_back(std::make_unique<schedd_test::Process>());
        daemons.back()->start({TEST_API, "-f", "--machine=" + api_hosts[i],
                               "--munge-socket=" + harness::SuiteMunged::socket(), "--log=" + api_logs.back(),
                               "--stream-port=" + std::to_string(api_ports[i]), "--machines=" + machine_list},
                              api_logs.back() + ".out");
    }
    std::vector<std::string> logs;
    for (int i = 0; i < startds; ++i) {
        logs.push_back(cluster.dir.file("startd-" + names[i] + ".log"));
        daemons.push_back(std::make_unique<schedd_test::Process>());
        daemons.back()->start(
            {TEST_STARTD, "-f", "--machine=" + names[i], "--munge-socket=" + harness::SuiteMunged::socket(),
             "--log=" + logs.back(), "--report=2,4,11"},
            logs.back() + ".out");
    }
    bool ready = harness::eventually(
        [&] { return harness::read_file(cm_log).find("Ready:") != std::string::npos; }, 30000);
    for (int i = 0; ready && i < apis; ++i) {
        ready = harness::eventually(
            [&] { return count_in(api_logs[i], "Listening on port " + std::to_string(api_ports[i])) > 0; },
            30000);
    }
    for (int i = 0; ready && i < startds; ++i) {
        ready = harness::eventually([&] { return count_in(logs[i], "TEST_STARTD: ready") == 1; }, 30000);
    }
    if (!ready) {
        std::fprintf(stderr, "schedd_api_notify_bench: a peer did not start\n");
        return 1;
    }
    cluster.startSchedd();
    if (!cluster.waitStarted()) {
        std::fprintf(stderr, "schedd_api_notify_bench: the job manager did not start:\n%s\n",
                     cluster.log().c_str());
        return 1;
    }

    MungeCredential::setLocalHost("localhost");
    auto start = Clock::now();
    const long long run_from = harness::now_us();
    const int refused = schedd_test::start_steps(cluster.streamPort, connections, jobs, "benchhost", names);
    const int expected = jobs - refused;
    int notices = 0;
    bool all = harness::eventually(
        [&] {
            notices = 0;
            for (const std::string& log : api_logs) {
                notices += count_in(log, "TEST_API: event ");
            }
            return notices >= 2 * expected;
        },
        600000, 200);
    harness::eventually([&] { return count_in(cm_log, "Step report 10 for step ") >= expected; }, 60000, 200);
    double elapsed = seconds_since(start);
    const long long run_to = harness::now_us();

    // The changes at the job manager, keyed "STEP STATE".
    Times change;
    for (const std::string& line : harness::lines_of(cluster.log())) {
        std::string step = word_after(line, "KZ: Step ", ":");
        std::string state = word_after(line, "(cur)->", "(");
        if (!step.empty() && (state == "Running" || state == "Completed")) {
            change.emplace(step + " " + state, harness::log_line_time_us(line));
        }
    }
    std::vector<double> notice_ms;
    for (const std::string& log : api_logs) {
        for (const std::string& line : harness::lines_of(harness::read_file(log))) {
            std::string step = word_after(line, "TEST_API: event job=");
            if (step.empty()) {
                continue;
            }
            step = word_after(line, " step=");
            std::string state = word_after(line, " state=", "\n");
            auto c = change.find(step + " " + state);
            if (c != change.end()) {
                notice_ms.push_back(static_cast<double>(harness::log_line_time_us(line) - c->second) /
                                    1000.0);
            }
        }
    }
    std::vector<double> report_ms;
    std::vector<long long> machine_reports;
    for (const std::string& line : harness::lines_of(harness::read_file(cm_log))) {
        if (line.find("Machine record of ") != std::string::npos) {
            long long t = harness::log_line_time_us(line);
            if (t >= run_from && t <= run_to) {
                machine_reports.push_back(t);
            }
            continue;
        }
        std::string code = word_after(line, "Step report ");
        if (code != "9" && code != "10") {
            continue;
        }
        std::string step = word_after(line, " for step ");
        auto c = change.find(step + (code == "9" ? " Running" : " Completed"));
        if (c != change.end()) {
            report_ms.push_back(static_cast<double>(harness::log_line_time_us(line) - c->second) / 1000.0);
        }
    }
    long long gap = machine_reports.empty()
                        ? run_to - run_from
                        : std::max(machine_reports.front() - run_from, run_to - machine_reports.back());
    for (size_t i = 1; i < machine_reports.size(); ++i) {
        gap = std::max(gap, machine_reports[i] - machine_reports[i - 1]);
    }

    double n50 = percentile(notice_ms, 0.50), n99 = percentile(notice_ms, 0.99);
    double r50 = percentile(report_ms, 0.50), r99 = percentile(report_ms, 0.99);
    std::printf(
        "api notices: %d one-step API jobs of %d API processes over %d execution daemons from %d connections "
        "(%d refused): %d notices received%s in %.2f s\n",
        jobs, apis, startds, connections, refused, notices, all ? "" : " (NOT ALL)", elapsed);
    std::printf("state change to its notice at the API process (%zu): p50 %.2f ms, p99 %.2f ms\n",
                notice_ms.size(), n50, n99);
    std::printf("state change to its status report at the negotiator (%zu): p50 %.2f ms, p99 %.2f ms\n",
                report_ms.size(), r50, r99);
    std::printf("p99 ratio notice/report: %.2f; machine reports (every 1 s): %zu, largest gap %.2f s\n",
                r99 > 0 ? n99 / r99 : 0.0, machine_reports.size(), static_cast<double>(gap) / 1e6);
    bench::row(
        bench::text("API notices (29): %d one-step API jobs, %d API processes, %d execution daemons, "
                    "Running and Completed",
                    jobs, apis, startds),
        bench::text("state change to the notice at the API process: p50 %.2f ms, p99 %.2f ms", n50, n99),
        bench::text("to the status report at the negotiator: p50 %.2f ms, p99 %.2f ms", r50, r99),
        bench::text("%.2f (p99)", r99 > 0 ? n99 / r99 : 0.0));
    for (auto& d : daemons) {
        d->kill();
    }
    negotiator.kill();
    cluster.schedd.kill();
    std::fflush(stdout);
    ::_exit(0);
}
