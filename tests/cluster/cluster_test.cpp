// Several hosts on one machine (tests/cluster/cluster.h): each in network namespaces of its own on one
// bridge, with the real daemons started by kzrctl on every host.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/base/KzError.h"
#include "kzrapi/file/JobQueue.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/Model.h"
#include "tests/cluster/cluster.h"

namespace {

using cluster_test::Cluster;
using cluster_test::kWaitMs;

class HostsCluster : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = Cluster::unavailable();
        if (!why.empty()) {
            GTEST_SKIP() << "The cluster tests need network namespaces: " << why << ".";
        }
    }
};

// The processes of this machine that run with the master configuration file path.
int processes_with(const std::string& path) {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string env = harness::read_file("/proc/" + name + "/environ");
        if (env.find("KELDA_CONFIG=" + path + std::string(1, '\0')) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

// The job ids a kzsubmit output says were submitted, in order.
std::vector<std::string> submitted(const std::string& output) {
    std::vector<std::string> ids;
    const std::string prefix = "kzsubmit: The job \"";
    for (size_t at = output.find(prefix); at != std::string::npos; at = output.find(prefix, at + 1)) {
        size_t start = at + prefix.size();
        size_t end = output.find('"', start);
        ids.push_back(output.substr(start, end - start));
    }
    return ids;
}

// The ids of the jobs on the first host's job queue, each with the number of times it is there. Read once
// its job manager has shut down: the file opens only once the job manager has let it go (a large queue
// takes a while after the shutdown line); empty with a failure when it never does.
std::map<std::string, int> queue_of(const Cluster& cluster) {
    register_model_allocators();
    std::map<std::string, int> stored;
    std::string error;
    const bool read = harness::eventually(
        [&] {
            try {
                JobQueue queue(cluster.hosts[0]->file("spool/job_queue").c_str(), O_RDONLY, 0, nullptr,
                               JobQueue::JOB_QUEUE);
                for (Job* job : queue.scan()) {
                    ++stored[job->id().data()];
                    delete job;
                }
                return true;
            } catch (KzError* e) {
                error = e->explain(0).data();
                delete e;
                stored.clear();
                return false;
            }
        },
        kWaitMs, 200);
    EXPECT_TRUE(read) << "the job queue could not be read: " << error;
    return stored;
}

std::set<std::string> queued(const Cluster& cluster) {
    std::set<std::string> ids;
    for (const auto& [id, n] : queue_of(cluster)) {
        ids.insert(id);
    }
    return ids;
}

TEST_F(HostsCluster, EightHostsStartAndEachJobManagerReachesTheCentralManagerFromItsOwnAddress) {
    Cluster cluster(8);
    ASSERT_EQ(cluster.build(), "");
    ASSERT_EQ(cluster.start(), "") << cluster.hosts[0]->masterLog();
    for (size_t i = 0; i < cluster.hosts.size(); ++i) {
        const cluster_test::Host& host = *cluster.hosts[i];
        SCOPED_TRACE(host.name);
        EXPECT_EQ(cluster.run(i, {"hostname"}).out, host.name + "\n");
        EXPECT_TRUE(cluster.waitForLog(i, "ScheddLog", "KELDA_SCHEDD STARTING UP"));
        EXPECT_TRUE(cluster.waitForLog(i, "StartdLog", "KELDA_STARTD STARTING UP"));
        // The negotiator on the first host heard each job manager, authenticated as its host, from that
        // host's address on the bridge.
        EXPECT_TRUE(cluster.waitForLog(
            0, "NegotiatorLog",
            "[conn " + host.address + "] Received transaction 22 (ResetCM) from " + host.name + "."))
            << cluster.log(0, "NegotiatorLog");
    }
}

// Teardown when the test process itself is killed: the namespaces' first processes die with it, and the
// kernel ends every master and daemon of every host.
TEST_F(HostsCluster, KillingTheTestProcessEndsEveryProgramOfTheCluster) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t test = ::fork();
    if (test == 0) {
        ::close(report[0]);
        Cluster cluster(2);
        std::string error = cluster.build();
        if (error.empty()) {
            error = cluster.start();
        }
        std::string line = error.empty() ? cluster.hostPath("Kelda.cfg") + "\n" : "error: " + error + "\n";
        (void)!::write(report[1], line.data(), line.size());
        ::pause();
        ::_exit(0);
    }
    ::close(report[1]);
    // One line (the child keeps the pipe open).
    std::string line;
    char c = 0;
    while (line.find('\n') == std::string::npos && ::read(report[0], &c, 1) == 1) {
        line += c;
    }
    ::close(report[0]);
    ASSERT_EQ(line.rfind("error", 0), std::string::npos) << line;
    ASSERT_FALSE(line.empty());
    const std::string master_file = line.substr(0, line.size() - 1);
    // Two masters, two job managers, two execution daemons, the negotiator and the resource manager.
    EXPECT_GE(processes_with(master_file), 8);
    harness::kill_and_reap(test);
    EXPECT_TRUE(harness::eventually([&] { return processes_with(master_file) == 0; }, kWaitMs))
        << processes_with(master_file) << " programs of the cluster still run";
    const std::string top = std::filesystem::path(master_file).parent_path().parent_path();
    ASSERT_EQ(top.rfind("/tmp/kelda-cluster-", 0), 0u) << top;
    std::filesystem::remove_all(top);
}

// kill -9 of the job manager while eight hosts submit to it: every job kzsubmit said was submitted is on
// the queue once, no job number is handed out twice, and the master starts the job manager again.
TEST_F(HostsCluster, NoAcknowledgedJobIsLostOrDuplicatedWhenTheJobManagerIsKilledDuringABurst) {
    const char* burst = std::getenv("KELDA_CLUSTER_BURST");
    const int per_host = burst != nullptr && std::atoi(burst) > 0 ? std::atoi(burst) / 8 : 40;
    Cluster cluster(8);
    ASSERT_EQ(cluster.build(), "");
    ASSERT_EQ(cluster.start(), "");
    const std::string jcf = cluster.dir.file("job.cmd");
    // Held by its user, so that the jobs stay on the queue (a job that ran would leave it).
    std::ofstream(jcf) << "#KZ executable = /bin/true\n#KZ hold = user\n#KZ queue\n";
    const std::string loop = "i=0; while [ $i -lt " + std::to_string(per_host) + " ]; do " + KZSUBMIT +
                             " --schedd-host=h1 " + jcf + "; i=$((i+1)); done";
    std::vector<std::unique_ptr<harness::Child>> submitters;
    for (size_t i = 0; i < cluster.hosts.size(); ++i) {
        submitters.push_back(std::make_unique<harness::Child>());
        cluster.spawn(i, *submitters.back(), {"sh", "-c", loop},
                      cluster.dir.file("submit" + std::to_string(i)));
    }
    auto outputs = [&] {
        std::string all;
        for (size_t i = 0; i < cluster.hosts.size(); ++i) {
            all += harness::read_file(cluster.dir.file("submit" + std::to_string(i)));
        }
        return all;
    };
    // The kill comes once a part of the burst has been taken.
    ASSERT_TRUE(harness::eventually(
        [&] { return submitted(outputs()).size() >= static_cast<size_t>(per_host * 2); }, kWaitMs * 4, 20));
    const int first = cluster.daemonPids(0, "Kelda_schedd").back();
    ASSERT_TRUE(cluster.signal(0, first, SIGKILL));
    const int second = cluster.waitDaemon(0, "Kelda_schedd", 2, kWaitMs * 2);
    EXPECT_GT(second, 0) << cluster.hosts[0]->masterLog();
    for (auto& s : submitters) {
        EXPECT_EQ(s->waitExit(kWaitMs * 20), 0);
    }
    // One more job from every host after the restart.
    for (size_t i = 0; i < cluster.hosts.size(); ++i) {
        harness::Outcome o = cluster.run(i, {KZSUBMIT, "--schedd-host=h1", jcf});
        EXPECT_EQ(o.status, 0) << o.out << o.err;
        std::ofstream(cluster.dir.file("submit" + std::to_string(i)), std::ios::app) << o.out;
    }
    const std::vector<std::string> acknowledged = submitted(outputs());
    const std::set<std::string> distinct(acknowledged.begin(), acknowledged.end());
    EXPECT_EQ(distinct.size(), acknowledged.size()) << "a job number was handed out twice";
    EXPECT_GT(acknowledged.size(), static_cast<size_t>(per_host * 2));

    // The queue the restarted job manager keeps, read once it has shut down.
    harness::Outcome stop = cluster.run(0, {KZRCTL, "stop"});
    ASSERT_EQ(stop.status, 0) << stop.out << stop.err;
    ASSERT_TRUE(cluster.waitForLog(0, "ScheddLog", "jobs on the queue.", kWaitMs));
    const std::map<std::string, int> stored = queue_of(cluster);
    for (const std::string& id : acknowledged) {
        EXPECT_EQ(stored.count(id), 1u) << id << " was acknowledged but is not on the queue";
    }
    for (const auto& [id, n] : stored) {
        EXPECT_EQ(n, 1) << id << " is on the queue " << n << " times";
    }
    EXPECT_LE(stored.size(), static_cast<size_t>(per_host * 8 + 8));
}

// kill -9 of an execution daemon: its master starts it again, and it comes up anew on the same host.
TEST_F(HostsCluster, TheMasterStartsAKilledExecutionDaemonAgain) {
    Cluster cluster(2);
    ASSERT_EQ(cluster.build(), "");
    ASSERT_EQ(cluster.start(), "");
    ASSERT_TRUE(cluster.waitForLog(1, "StartdLog", "Listening on port"));
    const int first = cluster.daemonPids(1, "Kelda_startd").back();
    ASSERT_TRUE(cluster.signal(1, first, SIGKILL));
    const int second = cluster.waitDaemon(1, "Kelda_startd", 2, kWaitMs * 2);
    ASSERT_GT(second, 0) << cluster.hosts[1]->masterLog();
    EXPECT_NE(second, first);
    EXPECT_TRUE(harness::eventually(
        [&] {
            const std::string log = cluster.log(1, "StartdLog");
            size_t at = log.find("KELDA_STARTD STARTING UP");
            return at != std::string::npos &&
                   log.find("KELDA_STARTD STARTING UP", at + 1) != std::string::npos;
        },
        kWaitMs))
        << cluster.log(1, "StartdLog");
}

// A host whose clock runs 30 s ahead submits as any other, and a host dropped from the bridge for 20 s
// is told that its jobs were not submitted while it is cut off and submits again once it is back: every
// acknowledged job is on the queue.
TEST_F(HostsCluster, AHostWithItsClockAheadAndAHostCutOffForAWhileLoseNoJob) {
    Cluster cluster(3);
    cluster.hosts[1]->clockAhead = 30;
    ASSERT_EQ(cluster.build(), "");
    ASSERT_EQ(cluster.start(), "");
    const long here = static_cast<long>(::time(nullptr));
    const long ahead = std::atol(cluster.run(1, {"date", "+%s"}).out.c_str());
    EXPECT_GE(ahead - here, 29);
    EXPECT_LE(ahead - here, 40);
    const std::string jcf = cluster.dir.file("job.cmd");
    // Held by its user, so that the jobs stay on the queue as they arrived (a job that ran would leave it).
    std::ofstream(jcf) << "#KZ executable = /bin/true\n#KZ hold = user\n#KZ queue\n";
    std::vector<std::string> acknowledged;
    auto submit = [&](size_t i) {
        harness::Outcome o = cluster.run(i, {KZSUBMIT, "--schedd-host=h1", jcf});
        for (const std::string& id : submitted(o.out)) {
            acknowledged.push_back(id);
        }
        return o;
    };
    harness::Outcome early = submit(1);
    EXPECT_EQ(early.status, 0) << early.out << early.err;

    ASSERT_TRUE(cluster.link(2, false));
    const auto cut = std::chrono::steady_clock::now();
    harness::Outcome cut_off = submit(2);
    EXPECT_NE(cut_off.status, 0);
    EXPECT_NE((cut_off.out + cut_off.err).find("The job was not submitted."), std::string::npos)
        << cut_off.out << cut_off.err;
    EXPECT_TRUE(submitted(cut_off.out).empty());
    std::this_thread::sleep_until(cut + std::chrono::seconds(20));
    ASSERT_TRUE(cluster.link(2, true));
    harness::Outcome back;
    EXPECT_TRUE(harness::eventually([&] { return (back = submit(2)).status == 0; }, kWaitMs, 500))
        << back.out << back.err;
    harness::Outcome late = submit(1);
    EXPECT_EQ(late.status, 0) << late.out << late.err;
    EXPECT_EQ(acknowledged.size(), 3u);

    harness::Outcome stop = cluster.run(0, {KZRCTL, "stop"});
    ASSERT_EQ(stop.status, 0) << stop.out << stop.err;
    ASSERT_TRUE(cluster.waitForLog(0, "ScheddLog", "jobs on the queue.", kWaitMs));
    EXPECT_EQ(queued(cluster), std::set<std::string>(acknowledged.begin(), acknowledged.end()));
}

}  // namespace
