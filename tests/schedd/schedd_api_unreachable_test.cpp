// API processes whose hosts drop every packet: the test runs in a network namespace of its own, where an
// nftables rule drops whatever goes to the submitting hosts' addresses, so that every connection the job
// manager opens to them (the heartbeat's attempts, the notices to the API port) hangs until its time-out.
// The job manager's other timers must not wait for them: its machine report (19) reaches the negotiator
// stand-in on time throughout, and every job is completed by its heartbeat after the three attempts.
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/model/Job.h"
#include "kzrapi/model/Step.h"
#include "tests/schedd/schedd_cluster.h"
#include "tests/schedd/startd_cluster.h"

namespace {

using schedd_test::kWaitMs;
using schedd_test::machine_name;

constexpr int kJobs = 50;
constexpr int kSubmitTime = 1700000100;
// The job manager's machine report goes out every SCHEDD_INTERVAL (1 s, startd_cluster.h) seconds.
constexpr long long kReportIntervalUs = 1000000;

// The submitting host of job i: an address of the range the namespace drops.
std::string dropped_host(int i) {
    return "127.0.1." + std::to_string(1 + i);
}

// The program of a package, looked up where Debian installs it; empty when it is not there.
std::string system_program(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        std::string path = dir + name;
        if (::access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return "";
}

// Moves this thread (the test's, which starts every program) into a new network namespace with its loopback
// up, where every packet to 127.0.1.0/24 is dropped. Empty, or why not.
std::string drop_submitting_hosts() {
    std::string ip = system_program("ip");
    std::string nft = system_program("nft");
    if (ip.empty() || nft.empty()) {
        return "ip (iproute2) and nft (nftables) are needed; scripts/deps installs them";
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        return "unshare(CLONE_NEWNET) failed";
    }
    harness::Outcome up = harness::run({ip, "link", "set", "lo", "up"});
    if (up.status != 0) {
        return "ip link set lo up: " + up.err;
    }
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{nft, "add", "table", "inet", "kelda_test"},
          std::vector<std::string>{nft,
                                   "add chain inet kelda_test out { type filter hook output priority 0; }"},
          std::vector<std::string>{nft, "add", "rule", "inet", "kelda_test", "out", "ip", "daddr",
                                   "127.0.1.0/24", "drop"}}) {
        harness::Outcome o = harness::run(words);
        if (o.status != 0) {
            return words[1] + ": " + o.err;
        }
    }
    return "";
}

class ScheddApiUnreachable : public schedd_test::StartdCluster {};

// 50 running API jobs, each from a host of its own that drops every packet; a heartbeat every 2 s.
TEST_F(ScheddApiUnreachable, DroppedApiHostsDelayNeitherTheMachineReportNorTheHeartbeatsCompletion) {
    KELDA_REQUIRE_ROOT("network namespaces and the job manager need root");
    std::string why = drop_submitting_hosts();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }

    addMachines(1);
    std::string submitters;
    for (int i = 0; i < kJobs; ++i) {
        submitters += "machine " + dropped_host(i) + " {\n}\n";
    }
    writeConfiguration(submitters);
    startNegotiator();
    ::setenv("KELDA_API_HEARTBEAT_MS", "2000", 1);
    startSchedd(submitters);
    ::unsetenv("KELDA_API_HEARTBEAT_MS");
    startStartd(0, {"--report=2", "--answer-89=0"});

    const long long from = harness::now_us();
    std::vector<std::string> jobs;
    for (int i = 0; i < kJobs; ++i) {
        jobs.push_back(submit(1, Step::SERIAL_JOB, nullptr, "", [&](Step* s) {
            Job* j = s->job();
            j->apiFlag(1);
            j->apiPort(9);
            j->submitHost(string(dropped_host(i).c_str()));
            j->submitTime(kSubmitTime);
        }));
        // Its step runs: the notice of the Running state goes to the dropped host too.
        ASSERT_EQ(jobStart(jobs.back() + ".0", {0}), 1) << cluster.log();
    }

    // Each heartbeat tries three times (connections that time out, 1 and 2 s between them), then completes
    // the job: one order (89) to the step's machine, whose execution daemon does not know the step, and the
    // job ends.
    EXPECT_TRUE(harness::eventually([&] { return cluster.occurrences("TERMINATE_JOB: Job ") >= kJobs; },
                                    3 * 60 * 1000, 100))
        << cluster.log();
    const long long to = harness::now_us();
    for (int i = 0; i < kJobs; ++i) {
        const std::string& job = jobs[i];
        SCOPED_TRACE(job);
        // The packets were dropped: the connections timed out, none was refused.
        EXPECT_GE(cluster.occurrences("cannot connect to " + dropped_host(i) + ":9: Connection timed out"),
                  1);
        EXPECT_EQ(
            cluster.occurrences("HEARTBEAT: API Process not responding. Job " + job + " submission time "),
            1);
        EXPECT_EQ(cluster.occurrences("CompleteJobCmd: Sending step " + job + ".0 to 1 machines."), 1);
        EXPECT_EQ(cluster.occurrences("TERMINATE_JOB: Job " + job + " is terminating."), 1);
    }
    EXPECT_EQ(cluster.occurrences("Kelda_schedd: Delaying 1 seconds and retrying ..."), kJobs);
    EXPECT_EQ(cluster.occurrences("Kelda_schedd: Delaying 2 seconds and retrying ..."), kJobs);
    // The notices to the API ports were tried and given up like the heartbeats.
    EXPECT_GE(cluster.occurrences("API_EVENT: Step "), kJobs) << cluster.log();

    // The machine reports the negotiator received over the whole time, each within 1 s of its time.
    std::vector<long long> reports;
    for (const std::string& line : harness::lines_of(cmLog())) {
        if (line.find("Machine record of ") != std::string::npos) {
            long long t = harness::log_line_time_us(line);
            if (t >= from && t <= to) {
                reports.push_back(t);
            }
        }
    }
    ASSERT_FALSE(reports.empty()) << cmLog();
    long long late = std::max(reports.front() - from, to - reports.back());
    for (size_t i = 1; i < reports.size(); ++i) {
        late = std::max(late, reports[i] - reports[i - 1]);
    }
    EXPECT_LE(late, kReportIntervalUs + 1000000)
        << reports.size() << " reports over " << (to - from) / 1000 << " ms";
    EXPECT_GE(static_cast<long long>(reports.size()), (to - from) / (kReportIntervalUs + 1000000));
}

}  // namespace
