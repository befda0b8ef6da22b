// Several hosts on one machine (tests/cluster/cluster.h): each in network namespaces of its own on one
// bridge, with the real daemons started by kzrctl on every host.
#include <fcntl.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/base/KzError.h"
#include "kzrapi/file/JobQueue.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/Model.h"
#include "tests/cluster/cluster.h"
#include "tests/road/road_history.h"

namespace {

using cluster_test::Cluster;
using cluster_test::kWaitMs;
using cluster_test::queue_of;
using cluster_test::submitted;

using HostsCluster = cluster_test::NamespaceHostsTest;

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

std::set<std::string> queued(const Cluster& cluster) {
    std::set<std::string> ids;
    for (const auto& [id, n] : queue_of(cluster)) {
        ids.insert(id);
    }
    return ids;
}

// Whether text names the job id (not only a longer id that begins with it).
bool mentions(const std::string& text, const std::string& id) {
    for (size_t at = text.find(id); at != std::string::npos; at = text.find(id, at + 1)) {
        const size_t end = at + id.size();
        if (end == text.size() || std::isdigit(static_cast<unsigned char>(text[end])) == 0) {
            return true;
        }
    }
    return false;
}

// The last lines of a host's logs, for failure messages.
std::string tails(const Cluster& cluster, size_t i, std::initializer_list<const char*> logs) {
    std::string out;
    for (const char* name : logs) {
        std::string text = cluster.log(i, name);
        if (text.size() > 4000) {
            text = "..." + text.substr(text.size() - 4000);
        }
        out += "== " + cluster.hosts[i]->name + " " + name + "\n" + text;
    }
    return out;
}

// What every host's job manager, execution daemon and starter logs and the negotiator's say of the steps of
// host i's jobs that have no history record, for failure messages.
std::string about_missing(const Cluster& cluster, size_t i, const std::vector<std::string>& ids) {
    std::set<std::string> recorded;
    for (const road::HistoryRecord& r : cluster.history(i)) {
        recorded.insert(r.job_id);
    }
    std::string out;
    for (const std::string& id : ids) {
        if (recorded.count(id) != 0) {
            continue;
        }
        out += "== " + id + " has no history record\n";
        const std::string step = id + ".0";
        for (size_t h = 0; h < cluster.hosts.size(); ++h) {
            // A starter still running keeps its own log (StarterLog.PID) until its end merges it.
            std::vector<std::string> names = {"ScheddLog", "StartdLog", "StarterLog", "NegotiatorLog"};
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(cluster.hosts[h]->file("log"), ec)) {
                const std::string file = e.path().filename();
                if (file.rfind("StarterLog.", 0) == 0) {
                    names.push_back(file);
                }
            }
            for (const std::string& name : names) {
                std::istringstream lines(cluster.log(h, name));
                for (std::string line; std::getline(lines, line);) {
                    if (mentions(line, step)) {
                        out += cluster.hosts[h]->name + " " + name + ": " + line + "\n";
                    }
                }
            }
        }
    }
    return out;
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

// Each host has its own configuration segment: the configurator's -d on one host removes that host's
// segment only; the other host's and the test's own (under the same key) stay.
TEST_F(HostsCluster, RemovingOneHostsConfigurationSegmentLeavesEveryOtherSegment) {
    Cluster cluster(2);
    ASSERT_EQ(cluster.build(), "");
    const std::string key = std::to_string(cluster.segment->key());
    // The segments of the host's IPC namespace, one line each, the key first.
    auto holds_key = [&](size_t i) {
        std::istringstream lines(cluster.run(i, {"cat", "/proc/sysvipc/shm"}).out);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string first;
            if (words >> first && first == key) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(holds_key(0));
    ASSERT_TRUE(holds_key(1));
    harness::Outcome removed = cluster.run(1, {CONFIGURATOR, "-d"});
    EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
    EXPECT_FALSE(holds_key(1)) << removed.out << removed.err;
    EXPECT_TRUE(holds_key(0));
    EXPECT_GE(::shmget(cluster.segment->key(), 0, 0), 0);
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
    // The killed process never ran its destructors: the configuration segment it made is removed here.
    frame_test::ConfigSegment::remove_left_by(test);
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
    // One more job from every host once the new job manager listens (started is not yet serving).
    EXPECT_TRUE(harness::eventually(
        [&] {
            const std::string log = cluster.log(0, "ScheddLog");
            const size_t at = log.find("(stream listener)");
            return at != std::string::npos && log.find("(stream listener)", at + 1) != std::string::npos;
        },
        kWaitMs * 2))
        << cluster.log(0, "ScheddLog");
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

// One-step jobs of an ordinary user, submitted on each of 8 hosts to that host's job manager: the negotiator
// places them over the execution daemons of every host; each step ends Completed with exit code 0 in the
// history of its job manager, its owner is mailed, its output file holds what it wrote where it ran, and
// every queue ends empty. 1,000 jobs; KELDA_CLUSTER_JOBS sets another number.
TEST_F(HostsCluster, OneStepJobsFromEightHostsAllCompleteWithHistoryMailAndOutput) {
    const char* jobs = std::getenv("KELDA_CLUSTER_JOBS");
    const size_t per_host = jobs != nullptr && std::atoi(jobs) >= 8 ? std::atoi(jobs) / 8 : 125;
    Cluster cluster(8);
    for (auto& host : cluster.hosts) {
        host->stanza = "MAX_STARTERS = 2\n";
    }
    ASSERT_EQ(cluster.build(), "");
    ASSERT_EQ(cluster.start(), "");
    cluster.userJobs();
    std::vector<std::unique_ptr<harness::Child>> loops;
    for (size_t i = 0; i < cluster.hosts.size(); ++i) {
        loops.push_back(std::make_unique<harness::Child>());
        cluster.spawn(i, *loops.back(), cluster.submitLoop(i, static_cast<int>(per_host)),
                      cluster.dir.file("submit" + std::to_string(i)));
    }
    std::vector<std::vector<std::string>> ids;
    for (size_t i = 0; i < cluster.hosts.size(); ++i) {
        EXPECT_EQ(loops[i]->waitExit(kWaitMs * 10), 0);
        ids.push_back(submitted(harness::read_file(cluster.dir.file("submit" + std::to_string(i)))));
        ASSERT_EQ(ids.back().size(), per_host)
            << cluster.hosts[i]->name << ": "
            << harness::read_file(cluster.dir.file("submit" + std::to_string(i)));
    }

    std::map<std::string, size_t> ran_on;
    for (size_t i = 0; i < cluster.hosts.size(); ++i) {
        const std::string& name = cluster.hosts[i]->name;
        SCOPED_TRACE(name);
        ASSERT_TRUE(
            harness::eventually([&] { return cluster.history(i).size() >= per_host; }, kWaitMs * 10, 500))
            << cluster.history(i).size() << " of " << per_host << " records\n"
            << about_missing(cluster, i, ids[i]);
        std::map<std::string, road::HistoryRecord> records;
        for (road::HistoryRecord& r : cluster.history(i)) {
            EXPECT_EQ(records.count(r.step_id), 0u) << r.step_id << " has two history records";
            records[r.step_id] = std::move(r);
        }
        EXPECT_EQ(records.size(), per_host);
        std::string mail;
        for (const std::string& m : cluster.hosts[i]->mails()) {
            mail += m;
        }
        for (size_t n = 1; n <= per_host; ++n) {
            const std::string& id = ids[i][n - 1];
            auto r = records.find(id + ".0");
            ASSERT_NE(r, records.end()) << id << " has no history record";
            EXPECT_EQ(r->second.owner, "nobody");
            EXPECT_EQ(r->second.state, "Completed") << road::describe(r->second);
            EXPECT_EQ(r->second.completion_code, 0) << road::describe(r->second);
            ASSERT_EQ(r->second.machines.size(), 1u) << road::describe(r->second);
            const std::string& machine = r->second.machines[0].name;
            ++ran_on[machine];
            const std::string out = cluster.userDir() + "/out/" + name + "." + std::to_string(n);
            EXPECT_EQ(harness::read_file(out + ".out"),
                      name + " " + std::to_string(n) + " ran as nobody on " + machine + "\n");
            EXPECT_EQ(harness::read_file(out + ".err"), "");
            EXPECT_TRUE(mentions(mail, id)) << "no mail for " << id;
        }
    }
    // The steps ran across the hosts: the negotiator fills the machines in their order, so that the last
    // ones get steps only while the first are full, but with two slots a host most hosts take some.
    EXPECT_GE(ran_on.size(), cluster.hosts.size() / 2) << testing::PrintToString(ran_on);
    for (size_t i = 0; i < cluster.hosts.size(); ++i) {
        harness::Outcome stop = cluster.run(i, {KZRCTL, "stop"});
        ASSERT_EQ(stop.status, 0) << stop.out << stop.err;
    }
    for (size_t i = 0; i < cluster.hosts.size(); ++i) {
        SCOPED_TRACE(cluster.hosts[i]->name);
        ASSERT_TRUE(cluster.waitForLog(i, "ScheddLog", "jobs on the queue.", kWaitMs));
        EXPECT_TRUE(queue_of(cluster, i).empty());
    }
}

// The number of the user's sleeping tasks on host i.
int sleeping(Cluster& cluster, size_t i) {
    return std::atoi(
        cluster.run(i, {"pgrep", "-c", "-u", std::to_string(cluster.uid), "-x", "sleep"}).out.c_str());
}

// The jobs the user's loop submitted on host i: count jobs whose tasks sleep for seconds first.
std::vector<std::string> submit_jobs(Cluster& cluster, size_t i, int count, int seconds) {
    harness::Outcome o = cluster.run(i, cluster.submitLoop(i, count, seconds));
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    return submitted(o.out);
}

// kill -9 of an execution daemon while steps run on it: its master starts it again; the starters outlive
// it and run their tasks to the end (every output file is written), the new daemon takes the steps up
// again from their status files, and each step reaches its job manager's history. No step is lost.
TEST_F(HostsCluster, StepsOfAKilledExecutionDaemonRunToTheirEndAndNoneIsLost) {
    Cluster cluster(2);
    cluster.hosts[0]->runsStartd = false;
    cluster.hosts[1]->stanza = "MAX_STARTERS = 4\n";
    ASSERT_EQ(cluster.build(), "");
    ASSERT_EQ(cluster.start(), "");
    cluster.userJobs();
    const std::vector<std::string> ids = submit_jobs(cluster, 0, 3, 8);
    ASSERT_EQ(ids.size(), 3u);
    ASSERT_TRUE(harness::eventually([&] { return sleeping(cluster, 1) == 3; }, kWaitMs))
        << tails(cluster, 1, {"StartdLog"}) << tails(cluster, 0, {"ScheddLog", "NegotiatorLog"});
    const int first = cluster.daemonPids(1, "Kelda_startd").back();
    ASSERT_TRUE(cluster.signal(1, first, SIGKILL));
    ASSERT_GT(cluster.waitDaemon(1, "Kelda_startd", 2, kWaitMs * 2), 0) << cluster.hosts[1]->masterLog();
    EXPECT_TRUE(cluster.waitForLog(1, "MasterLog", "\"Kelda_startd\" on \"h2\" died due to signal 9"));
    for (size_t n = 1; n <= ids.size(); ++n) {
        const std::string out = cluster.userDir() + "/out/h1." + std::to_string(n) + ".out";
        EXPECT_TRUE(harness::eventually(
            [&] { return harness::read_file(out) == "h1 " + std::to_string(n) + " ran as nobody on h2\n"; },
            kWaitMs))
            << out << ": " << harness::read_file(out);
    }
    auto in_history = [&] {
        std::set<std::string> done;
        for (const road::HistoryRecord& r : cluster.history(0)) {
            done.insert(r.job_id);
        }
        return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return done.count(id) > 0; });
    };
    EXPECT_TRUE(harness::eventually(in_history, kWaitMs))
        << tails(cluster, 1, {"StartdLog"}) << tails(cluster, 0, {"ScheddLog"});
    // One record per step, completed with its tasks' exit code.
    std::map<std::string, int> records;
    for (const road::HistoryRecord& r : cluster.history(0)) {
        ++records[r.step_id];
        EXPECT_EQ(r.state, "Completed") << road::describe(r);
        EXPECT_EQ(r.completion_code, 0) << road::describe(r);
    }
    for (const std::string& id : ids) {
        EXPECT_EQ(records[id + ".0"], 1) << id;
    }
    harness::Outcome stop = cluster.run(0, {KZRCTL, "stop"});
    ASSERT_EQ(stop.status, 0) << stop.out << stop.err;
    ASSERT_TRUE(cluster.waitForLog(0, "ScheddLog", "jobs on the queue.", kWaitMs));
    std::set<std::string> kept = queued(cluster);
    for (const road::HistoryRecord& r : cluster.history(0)) {
        kept.insert(r.job_id);
    }
    EXPECT_EQ(kept, std::set<std::string>(ids.begin(), ids.end()));
}

// SIGSTOP of an execution daemon for longer than the resource manager's machine update interval: the
// resource manager declares its machine down; after SIGCONT the daemon's next report brings it up again.
TEST_F(HostsCluster, AStoppedExecutionDaemonIsReportedDownAndUpAgainAfterItGoesOn) {
    Cluster cluster(2);
    cluster.resourceManager = KELDA_RESOURCE_MGR;
    cluster.extra = "MACHINE_UPDATE_INTERVAL = 3\nPOLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\n";
    ASSERT_EQ(cluster.build(), "");
    ASSERT_EQ(cluster.start(), "");
    const std::string up = "Marking startd available in machine object for h2";
    const std::string down = "Startd on machine h2 is down";
    ASSERT_TRUE(cluster.waitForLog(0, "ResourceMgrLog", up)) << tails(cluster, 0, {"ResourceMgrLog"});
    // Up and reporting: a few intervals pass without a down.
    std::this_thread::sleep_for(std::chrono::seconds(7));
    ASSERT_EQ(cluster.log(0, "ResourceMgrLog").find(down), std::string::npos)
        << tails(cluster, 0, {"ResourceMgrLog"});
    const int startd = cluster.daemonPids(1, "Kelda_startd").back();
    ASSERT_TRUE(cluster.signal(1, startd, SIGSTOP));
    const auto stopped = std::chrono::steady_clock::now();
    const bool went_down = cluster.waitForLog(0, "ResourceMgrLog", down, kWaitMs);
    const auto silent = std::chrono::steady_clock::now() - stopped;
    ASSERT_TRUE(cluster.signal(1, startd, SIGCONT));
    ASSERT_TRUE(went_down) << tails(cluster, 0, {"ResourceMgrLog"});
    EXPECT_GE(silent, std::chrono::seconds(2));
    EXPECT_TRUE(harness::eventually(
        [&] {
            const std::string log = cluster.log(0, "ResourceMgrLog");
            return log.find(up, log.find(down)) != std::string::npos;
        },
        kWaitMs))
        << tails(cluster, 0, {"ResourceMgrLog"});
}

// Steps run on a host whose clock is 30 s ahead and on a host cut off from the bridge for 20 s while its
// steps run and end: every job still completes with its history record and output, and the logs of the
// cut-off host say what it could not send.
TEST_F(HostsCluster, StepsOnAHostWithItsClockAheadAndOnAHostCutOffWhileTheyRunComplete) {
    Cluster cluster(3);
    cluster.hosts[0]->runsStartd = false;
    cluster.hosts[1]->clockAhead = 30;
    for (size_t i = 1; i < 3; ++i) {
        cluster.hosts[i]->stanza = "MAX_STARTERS = 2\n";
    }
    ASSERT_EQ(cluster.build(), "");
    ASSERT_EQ(cluster.start(), "");
    cluster.userJobs();
    // Two jobs from the host whose clock is ahead, two from the first host: four steps for four slots.
    std::vector<std::string> ahead = submit_jobs(cluster, 1, 2, 12);
    std::vector<std::string> first = submit_jobs(cluster, 0, 2, 12);
    ASSERT_EQ(ahead.size() + first.size(), 4u);
    ASSERT_TRUE(
        harness::eventually([&] { return sleeping(cluster, 1) == 2 && sleeping(cluster, 2) == 2; }, kWaitMs))
        << tails(cluster, 0, {"NegotiatorLog", "ScheddLog"});
    ASSERT_TRUE(cluster.link(2, false));
    const auto cut = std::chrono::steady_clock::now();
    // The steps of the cut-off host end while it is cut off; their ends reach no job manager until it is
    // back.
    EXPECT_TRUE(harness::eventually([&] { return sleeping(cluster, 2) == 0; }, kWaitMs));
    std::this_thread::sleep_until(cut + std::chrono::seconds(20));
    for (size_t i : {size_t{0}, size_t{1}}) {
        for (const road::HistoryRecord& r : cluster.history(i)) {
            ASSERT_EQ(r.machines.size(), 1u) << road::describe(r);
            EXPECT_NE(r.machines[0].name, "h3")
                << "a record came from the cut-off host: " << road::describe(r);
        }
    }
    EXPECT_NE(cluster.log(2, "StartdLog").find("cannot connect to h1:9605: No route to host"),
              std::string::npos)
        << tails(cluster, 2, {"StartdLog"});
    ASSERT_TRUE(cluster.link(2, true));

    const std::vector<std::vector<std::string>> ids = {first, ahead};
    std::set<std::string> ran_on;
    for (size_t i : {size_t{0}, size_t{1}}) {
        const std::string& name = cluster.hosts[i]->name;
        ASSERT_TRUE(harness::eventually([&] { return cluster.history(i).size() >= 2; }, kWaitMs * 2, 500))
            << tails(cluster, i, {"ScheddLog"}) << tails(cluster, 2, {"StartdLog"});
        std::map<std::string, road::HistoryRecord> records;
        for (road::HistoryRecord& r : cluster.history(i)) {
            records[r.job_id] = std::move(r);
        }
        for (size_t n = 1; n <= 2; ++n) {
            const std::string& id = ids[i][n - 1];
            ASSERT_EQ(records.count(id), 1u) << id;
            const road::HistoryRecord& r = records[id];
            EXPECT_EQ(r.state, "Completed") << road::describe(r);
            EXPECT_EQ(r.completion_code, 0) << road::describe(r);
            ASSERT_EQ(r.machines.size(), 1u) << road::describe(r);
            ran_on.insert(r.machines[0].name);
            EXPECT_EQ(
                harness::read_file(cluster.userDir() + "/out/" + name + "." + std::to_string(n) + ".out"),
                name + " " + std::to_string(n) + " ran as nobody on " + r.machines[0].name + "\n");
        }
    }
    EXPECT_EQ(ran_on, (std::set<std::string>{"h2", "h3"}));
    for (size_t i : {size_t{0}, size_t{1}}) {
        harness::Outcome stop = cluster.run(i, {KZRCTL, "stop"});
        ASSERT_EQ(stop.status, 0) << stop.out << stop.err;
        ASSERT_TRUE(cluster.waitForLog(i, "ScheddLog", "jobs on the queue.", kWaitMs));
        EXPECT_TRUE(queue_of(cluster, i).empty()) << cluster.hosts[i]->name;
    }
}

// Parallel jobs across the hosts: 20 jobs of four nodes with two tasks each, submitted from four hosts. The
// starter on each step's first machine starts the tasks on the other three through their execution
// daemons, so every task writes the host it ran on: each step's eight lines name its four machines, two
// each, the machines of its history record. Every step completes and the queues end empty.
TEST_F(HostsCluster, FourNodeParallelJobsRunTheirTasksOnTheirFourHostsAndComplete) {
    constexpr size_t kSubmitters = 4;
    constexpr int kPerHost = 5;
    Cluster cluster(8);
    for (auto& host : cluster.hosts) {
        host->stanza = "MAX_STARTERS = 4\n";
    }
    ASSERT_EQ(cluster.build(), "");
    ASSERT_EQ(cluster.start(), "");
    cluster.userJobs();
    // ptask.sh TAG: one line per task into out/TAG.hosts.
    cluster.userFile("ptask.sh", "#!/bin/sh\nsleep 1\necho \"$(hostname) $$\" >> out/$1.hosts\n", 0755);
    // psubmit.sh KZSUBMIT HOST COUNT: COUNT four-node jobs, tagged HOST.N.
    cluster.userFile("psubmit.sh",
                     "#!/bin/sh\nn=0\nwhile [ $n -lt $3 ]; do\n  n=$((n+1))\n  f=jobs/par.$2.$n.cmd\n"
                     "  printf '#KZ executable = %s/ptask.sh\\n#KZ arguments = %s.%s\\n#KZ node = 4\\n"
                     "#KZ tasks_per_node = 2\\n#KZ output = out/%s.%s.out\\n#KZ error = out/%s.%s.err\\n"
                     "#KZ queue\\n' \"$PWD\" \"$2\" \"$n\" \"$2\" \"$n\" \"$2\" \"$n\" >\"$f\"\n"
                     "  \"$1\" \"$f\" || exit 1\ndone\n",
                     0755);
    std::vector<std::vector<std::string>> ids;
    for (size_t i = 0; i < kSubmitters; ++i) {
        harness::Outcome o =
            cluster.run(i, cluster.asUser({"./psubmit.sh", cluster.userProgram(KZSUBMIT),
                                           cluster.hosts[i]->name, std::to_string(kPerHost)}));
        ASSERT_EQ(o.status, 0) << o.out << o.err;
        ids.push_back(submitted(o.out));
        ASSERT_EQ(ids.back().size(), static_cast<size_t>(kPerHost)) << o.out;
    }

    for (size_t i = 0; i < kSubmitters; ++i) {
        const std::string& name = cluster.hosts[i]->name;
        SCOPED_TRACE(name);
        ASSERT_TRUE(harness::eventually(
            [&] { return cluster.history(i).size() >= static_cast<size_t>(kPerHost); }, kWaitMs * 6, 500))
            << cluster.history(i).size() << " of " << kPerHost << " records\n"
            << about_missing(cluster, i, ids[i]);
        std::map<std::string, road::HistoryRecord> records;
        for (road::HistoryRecord& r : cluster.history(i)) {
            EXPECT_EQ(records.count(r.job_id), 0u) << r.job_id << " has two history records";
            records[r.job_id] = std::move(r);
        }
        for (int n = 1; n <= kPerHost; ++n) {
            const std::string& id = ids[i][static_cast<size_t>(n - 1)];
            SCOPED_TRACE(id);
            ASSERT_EQ(records.count(id), 1u);
            const road::HistoryRecord& r = records[id];
            EXPECT_EQ(r.state, "Completed") << road::describe(r);
            EXPECT_EQ(r.completion_code, 0) << road::describe(r);
            std::map<std::string, int> expected;
            for (const road::HistoryMachine& m : r.machines) {
                expected[m.name] = 2;
            }
            ASSERT_EQ(expected.size(), 4u) << road::describe(r);
            // Each task's line: its host and its pid.
            std::map<std::string, int> ran;
            std::istringstream lines(
                harness::read_file(cluster.userDir() + "/out/" + name + "." + std::to_string(n) + ".hosts"));
            for (std::string host, pid; lines >> host >> pid;) {
                ++ran[host];
            }
            EXPECT_EQ(ran, expected) << road::describe(r);
        }
    }
    for (size_t i = 0; i < cluster.hosts.size(); ++i) {
        harness::Outcome stop = cluster.run(i, {KZRCTL, "stop"});
        ASSERT_EQ(stop.status, 0) << stop.out << stop.err;
    }
    for (size_t i = 0; i < kSubmitters; ++i) {
        SCOPED_TRACE(cluster.hosts[i]->name);
        ASSERT_TRUE(cluster.waitForLog(i, "ScheddLog", "jobs on the queue.", kWaitMs));
        EXPECT_TRUE(queue_of(cluster, i).empty());
    }
}

// A step of two nodes on hosts 1 and 2 of a three-host cluster (host 0 only submits), its command file
// name.cmd running body: true once both of its tasks sleep, with the host whose starter started the other
// machine's tasks (the step's first machine) and each host's starter of the step.
struct TwoNodeStep {
    size_t first = 0;
    size_t other = 0;
    int starters[3] = {};
};

void start_two_node_step(Cluster& cluster, const std::string& name, const std::string& body,
                         TwoNodeStep& step) {
    cluster.hosts[0]->runsStartd = false;
    ASSERT_EQ(cluster.build(), "");
    ASSERT_EQ(cluster.start(), "");
    cluster.userJobs();
    cluster.userFile(name + ".cmd",
                     "#!/bin/sh\n#KZ node = 2\n#KZ output = out/" + name + ".out\n#KZ error = out/" + name +
                         ".err\n#KZ queue\n" + body,
                     0755);
    harness::Outcome o = cluster.run(0, cluster.asUser({cluster.userProgram(KZSUBMIT), name + ".cmd"}));
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    ASSERT_EQ(submitted(o.out).size(), 1u) << o.out;
    ASSERT_TRUE(
        harness::eventually([&] { return sleeping(cluster, 1) == 1 && sleeping(cluster, 2) == 1; }, kWaitMs))
        << tails(cluster, 0, {"ScheddLog"}) << tails(cluster, 1, {"StartdLog"})
        << tails(cluster, 2, {"StartdLog"});
    for (size_t i : {size_t{1}, size_t{2}}) {
        for (const auto& e : std::filesystem::directory_iterator(cluster.hosts[i]->file("log"))) {
            const std::string file = e.path().filename();
            if (file.rfind("StarterLog.", 0) != 0) {
                continue;
            }
            // Every starter that has the step logs its owner; only the first machine's starts the others.
            const std::string log = harness::read_file(e.path());
            if (log.find(", owner ") != std::string::npos) {
                step.starters[i] = std::atoi(file.c_str() + std::strlen("StarterLog."));
            }
            if (log.find("are starting.") != std::string::npos) {
                step.first = i;
            }
        }
    }
    ASSERT_NE(step.first, 0u) << "no starter started the tasks of the other machine";
    step.other = step.first == 1 ? 2 : 1;
    ASSERT_GT(step.starters[step.other], 0);
}

// A step's program that waits up to five minutes for the file out/go, then exits 3.
const char* const kWaitsForGo =
    "i=0\nwhile [ ! -e out/go ] && [ $i -lt 300 ]; do sleep 1; i=$((i+1)); done\nexit 3\n";

// Whether a starter log of host (its own, or the merged one) holds text.
bool starter_logged(Cluster& cluster, size_t host, const std::string& text) {
    for (const auto& e : std::filesystem::directory_iterator(cluster.hosts[host]->file("log"))) {
        const std::string name = e.path().filename();
        if (name.rfind("StarterLog", 0) == 0 &&
            harness::read_file(e.path()).find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The tasks of a parallel step end with the step: when the step's tasks are killed on its first machine
// (SIGINT to that machine's starter), the tasks it started on the other machine are killed too, and the
// step ends there with the reason.
TEST_F(HostsCluster, TheTasksOfAParallelStepOnItsOtherMachineEndWhenItsFirstMachineEndsTheStep) {
    Cluster cluster(3);
    TwoNodeStep step;
    ASSERT_NO_FATAL_FAILURE(start_two_node_step(
        cluster, "long", "echo \"$(hostname)\" >> out/long.hosts\nexec sleep 300\n", step));
    const size_t first = step.first;
    const size_t other = step.other;
    ASSERT_TRUE(cluster.signal(first, step.starters[first], SIGINT));
    EXPECT_TRUE(
        harness::eventually([&] { return sleeping(cluster, 1) == 0 && sleeping(cluster, 2) == 0; }, kWaitMs))
        << "the tasks live on";
    ASSERT_TRUE(harness::eventually([&] { return cluster.history(0).size() == 1; }, kWaitMs))
        << tails(cluster, 0, {"ScheddLog"});
    const road::HistoryRecord r = cluster.history(0)[0];
    EXPECT_EQ(r.state, "Removed") << road::describe(r);
    // The other machine's tasks end by whichever comes first: its starter finding the first machine's
    // starter gone (the reason is recorded), or the job manager's removal of the step sent down its tree.
    const std::string record = road::describe(r);
    EXPECT_TRUE(record.find("The step's first machine ended the step") != std::string::npos ||
                record.find("on " + cluster.hosts[other]->name + ": REMOVED") != std::string::npos)
        << record << tails(cluster, other, {"StarterLog"});
}

// kill -9 of a parallel step's starter, on its first machine and (another cluster) on its other machine:
// the tasks run on there under one recovery starter. The first machine's recovery starter orders the other
// machine's tasks again, which waited for it; the other machine's is ordered again by the first machine.
// The step ends once, when the tasks of both machines have ended, with their exit code.
TEST_F(HostsCluster, AParallelStepWhoseStarterIsKilledRunsOnUnderItsRecoveryStarter) {
    for (bool on_first : {true, false}) {
        SCOPED_TRACE(on_first ? "the first machine's starter" : "the other machine's starter");
        Cluster cluster(3);
        TwoNodeStep step;
        ASSERT_NO_FATAL_FAILURE(start_two_node_step(cluster, "wait", kWaitsForGo, step));
        const size_t first = step.first;
        const size_t other = step.other;
        const size_t killed = on_first ? first : other;
        ASSERT_TRUE(cluster.signal(killed, step.starters[killed], SIGKILL));
        auto logged = [&](size_t host, const std::string& text) {
            return starter_logged(cluster, host, text);
        };
        EXPECT_TRUE(harness::eventually(
            [&] { return logged(killed, "task(s) of the starter that is gone, 1 running"); }, kWaitMs))
            << tails(cluster, killed, {"StartdLog"});
        if (on_first) {
            EXPECT_TRUE(harness::eventually([&] { return logged(first, "are taken over."); }, kWaitMs));
            EXPECT_TRUE(harness::eventually(
                [&] { return logged(other, "a recovery starter of the step's first machine takes"); },
                kWaitMs))
                << tails(cluster, other, {"StartdLog"});
        } else {
            EXPECT_TRUE(harness::eventually(
                [&] { return logged(first, "are taken over by the starter there"); }, kWaitMs))
                << tails(cluster, first, {"StartdLog"});
        }
        EXPECT_TRUE(harness::eventually(
            [&] { return sleeping(cluster, 1) == 1 && sleeping(cluster, 2) == 1; }, kWaitMs))
            << "a task ended with its starter";
        cluster.userFile("out/go", "go\n", 0644);
        ASSERT_TRUE(harness::eventually([&] { return cluster.history(0).size() == 1; }, kWaitMs))
            << tails(cluster, 0, {"ScheddLog"}) << tails(cluster, first, {"StartdLog"});
        const road::HistoryRecord r = cluster.history(0)[0];
        EXPECT_EQ(r.state, "Completed") << road::describe(r);
        EXPECT_EQ(r.completion_code, 3 << 8) << road::describe(r);
    }
}

// The window of a parallel step's recovery (PARALLEL_RECOVERY_WINDOW = 2): the first machine's starter is
// killed while its execution daemon is stopped, so no recovery starter comes in time; the other machine's
// tasks wait the window, not the default minute, and end with the step. The recovery starter that comes once
// the daemon goes on finds the other machine's tasks ended, and the step ends removed.
TEST_F(HostsCluster, AParallelStepsOtherMachineWaitsTheConfiguredWindowForARecoveryStarter) {
    Cluster cluster(3);
    cluster.extra = "PARALLEL_RECOVERY_WINDOW = 2\n";
    TwoNodeStep step;
    ASSERT_NO_FATAL_FAILURE(start_two_node_step(cluster, "wait", kWaitsForGo, step));
    const size_t first = step.first;
    const size_t other = step.other;
    const int startd = cluster.daemonPids(first, "Kelda_startd").back();
    ASSERT_TRUE(cluster.signal(first, startd, SIGSTOP));
    ASSERT_TRUE(cluster.signal(first, step.starters[first], SIGKILL));
    // Its tasks end once the window has passed without a new order (the stopped daemon starts no recovery
    // starter meanwhile).
    const bool ended = harness::eventually(
        [&] { return starter_logged(cluster, other, "its tasks on this machine end with it."); }, kWaitMs);
    ASSERT_TRUE(cluster.signal(first, startd, SIGCONT));
    EXPECT_TRUE(ended) << "the other machine's task waits on" << tails(cluster, other, {"StarterLog"});
    EXPECT_TRUE(starter_logged(cluster, other, "its tasks here wait 2 seconds for a recovery starter there"))
        << tails(cluster, other, {"StarterLog"});
    cluster.userFile("out/go", "go\n", 0644);
    ASSERT_TRUE(harness::eventually([&] { return cluster.history(0).size() == 1; }, kWaitMs * 2))
        << tails(cluster, 0, {"ScheddLog"}) << tails(cluster, first, {"StartdLog"});
    const road::HistoryRecord r = cluster.history(0)[0];
    EXPECT_EQ(r.state, "Removed") << road::describe(r);
}
}  // namespace
