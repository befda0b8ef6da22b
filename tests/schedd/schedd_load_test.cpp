// The job manager under load and under attack, with real processes: loops of kzsubmit with the negotiator
// stand-in listening and taking every new-job report; a kill -9 in the middle of that load and a restart;
// and a hostile body, floods of idle and trickling connections while a user submits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/file/JobQueue.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/net/TransAction.h"
#include "tests/frame/frame_client.h"
#include "tests/schedd/schedd_cluster.h"

namespace {

using schedd_test::Cluster;
using schedd_test::kWaitMs;
using Clock = std::chrono::steady_clock;

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// Runs a program (as uid when it is not -1) and answers its exit status, its standard output and error in
// *out.
int run(const std::vector<std::string>& words, std::string* out, int uid = -1) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    std::vector<char*> argv;
    for (const std::string& w : words) {
        argv.push_back(const_cast<char*>(w.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        if (uid >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) {
            ::_exit(126);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return -1;
    }
    *out = harness::read_all(fds[0]);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The job id between the quotes of the first kzsubmit line that holds one.
std::string quoted_id(const std::string& out) {
    size_t at = out.find("The job \"");
    if (at == std::string::npos) {
        return "";
    }
    at += 9;
    return out.substr(at, out.find('"', at) - at);
}

int number_of(const std::string& id) {
    return std::atoi(id.substr(id.rfind('.') + 1).c_str());
}

// What the kzsubmit runs answered: the ids kzsubmit said were submitted, were not, or whose outcome it
// could not know, and the runs that got no number at all.
struct Outcomes {
    std::mutex m;
    std::vector<std::string> submitted;
    std::vector<std::string> refused;
    std::vector<std::string> unknown;
    int without_number = 0;

    void add(int rc, const std::string& out) {
        std::lock_guard<std::mutex> lock(m);
        std::string id = quoted_id(out);
        if (rc == 0 && out.find("has been submitted") != std::string::npos) {
            submitted.push_back(id);
        } else if (id.empty()) {
            ++without_number;
        } else if (out.find("is not known") != std::string::npos) {
            unknown.push_back(id);
        } else {
            refused.push_back(id);
        }
    }
};

// The job numbers stored in a job queue whose job manager has stopped, and those whose arrival had not
// finished.
void stored_numbers(const std::string& spool, std::multiset<int>* stored, std::multiset<int>* unfinished) {
    register_model_allocators();
    JobQueue queue((spool + "/job_queue").c_str(), O_RDONLY, 0, nullptr, JobQueue::JOB_QUEUE);
    std::vector<Job*> arriving;
    for (Job* j : queue.scan(&arriving)) {
        stored->insert(j->number());
        delete j;
    }
    for (Job* j : arriving) {
        unfinished->insert(j->number());
        delete j;
    }
}

class ScheddLoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::SuiteMunged::start(); }
    static void TearDownTestSuite() { harness::SuiteMunged::stop(); }

    void SetUp() override {
        exe = cluster.dir.file("program.sh");
        std::ofstream(exe) << "#!/bin/sh\necho hello\n";
        ::chmod(exe.c_str(), 0755);
        jcf = cluster.dir.file("job.cmd");
        std::ofstream(jcf) << "#!/bin/sh\n#KZ executable = " << exe << "\n#KZ queue\n";
        cluster.debug = "";
    }

    void startNegotiator() {
        negotiator.start(
            {KELDA_NEGOTIATOR, "-f", "--no-config", "--munge-socket=" + harness::SuiteMunged::socket(),
             "--negotiator-port=" + std::to_string(cluster.negotiatorPort),
             "--collector-port=" + std::to_string(cluster.collectorPort), "--log=" + cmLogFile()},
            cluster.dir.file("cm.out"));
        ASSERT_TRUE(
            harness::eventually([&] { return cmLog().find("Ready:") != std::string::npos; }, kWaitMs));
    }
    std::string cmLogFile() const { return cluster.dir.file("cm.log"); }
    std::string cmLog() const { return harness::read_file(cmLogFile()); }

    void startSchedd() {
        ASSERT_EQ(cluster.writeConfiguration(), "");
        cluster.startSchedd();
        ASSERT_TRUE(cluster.waitStarted()) << cluster.log();
    }

    std::vector<std::string> kzsubmit(const std::string& program = KZSUBMIT) const {
        return {program, "--schedd-host=localhost", "--schedd-port=" + std::to_string(cluster.streamPort),
                "--munge-socket=" + harness::SuiteMunged::socket(), jcf};
    }

    // loops threads running kzsubmit one after the other until jobs runs were made (or stop is set).
    void submitLoops(int loops, int jobs, Outcomes& outcomes, const std::atomic<bool>* stop = nullptr) {
        std::atomic<int> next{0};
        std::vector<std::thread> threads;
        const std::vector<std::string> words = kzsubmit();
        for (int t = 0; t < loops; ++t) {
            threads.emplace_back([&] {
                while (next.fetch_add(1) < jobs && (stop == nullptr || !stop->load())) {
                    std::string out;
                    int rc = run(words, &out);
                    outcomes.add(rc, out);
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
    }

    Cluster cluster;
    schedd_test::Process negotiator;
    std::string exe;
    std::string jcf;
};

}  // namespace

// 8 loops of kzsubmit with the negotiator listening (and taking every report): the job manager lives,
// every job kzsubmit printed is in the job queue and at the negotiator, and no number is handed out twice.
TEST_F(ScheddLoad, EightKzsubmitLoopsWithTheNegotiatorListening) {
    const int jobs = env_int("KELDA_LOAD_JOBS", 20000);
    startNegotiator();
    startSchedd();
    Outcomes o;
    submitLoops(8, jobs, o);
    EXPECT_TRUE(cluster.schedd.alive()) << cluster.log();
    EXPECT_EQ(static_cast<int>(o.submitted.size()), jobs)
        << o.refused.size() << " refused, " << o.unknown.size() << " unknown, " << o.without_number
        << " without a number";
    std::set<int> numbers;
    for (const std::string& id : o.submitted) {
        EXPECT_TRUE(numbers.insert(number_of(id)).second) << "number given twice: " << id;
    }
    // Every report reached the negotiator.
    EXPECT_TRUE(harness::eventually(
        [&] {
            std::string log = cmLog();
            size_t n = 0;
            for (size_t at = 0; (at = log.find("Received job ", at)) != std::string::npos; ++at) {
                ++n;
            }
            return n >= o.submitted.size();
        },
        60000, 200));
    const std::string log = cmLog();
    std::set<std::string> reported;
    const std::string line = "Received job ";
    for (size_t at = 0; (at = log.find(line, at)) != std::string::npos;) {
        at += line.size();
        reported.insert(log.substr(at, log.find(' ', at) - at));
    }
    for (const std::string& id : o.submitted) {
        ASSERT_EQ(reported.count(id), 1u) << id;
    }
    cluster.schedd.kill();
    std::multiset<int> stored;
    std::multiset<int> unfinished;
    stored_numbers(cluster.spool, &stored, &unfinished);
    EXPECT_EQ(std::set<int>(stored.begin(), stored.end()), numbers);
    EXPECT_TRUE(unfinished.empty());
}

// kill -9 in the middle of that load, then a restart: no job kzsubmit said was submitted is lost or kept
// twice, none it said was not submitted is kept, and no job whose arrival did not finish is restored.
TEST_F(ScheddLoad, KillDuringTheLoadLosesNoAcknowledgedJobAndRestoresNoHalfArrivedOne) {
    startNegotiator();
    startSchedd();
    Outcomes o;
    std::atomic<bool> stop{false};
    std::thread load([&] { submitLoops(8, 1 << 30, o, &stop); });
    ASSERT_TRUE(harness::eventually(
        [&] {
            std::lock_guard<std::mutex> lock(o.m);
            return o.submitted.size() >= 300;
        },
        120000, 5));
    cluster.schedd.kill();
    // The loops meet a job manager that is gone for a moment, then one that is back.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::truncate(cluster.logFile.c_str(), 0);
    cluster.startSchedd();
    ASSERT_TRUE(cluster.waitStarted()) << cluster.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop = true;
    load.join();
    EXPECT_TRUE(cluster.schedd.alive());
    cluster.schedd.kill();

    std::multiset<int> stored;
    std::multiset<int> unfinished;
    stored_numbers(cluster.spool, &stored, &unfinished);
    for (const std::string& id : o.submitted) {
        EXPECT_EQ(stored.count(number_of(id)), 1u) << "acknowledged job " << id;
    }
    for (const std::string& id : o.refused) {
        EXPECT_EQ(stored.count(number_of(id)), 0u) << "refused job " << id;
    }
    std::set<int> once(stored.begin(), stored.end());
    EXPECT_EQ(once.size(), stored.size());
    // The jobs still arriving at the first kill were removed by the restart, not restored.
    const std::string restart_log = cluster.log();
    const std::string removed = "JOB_ARRIVED: Job ";
    for (size_t at = 0; (at = restart_log.find(removed, at)) != std::string::npos; ++at) {
        size_t end = restart_log.find(' ', at + removed.size());
        std::string rest = restart_log.substr(end, 25);
        if (rest.rfind(" did not finish arriving", 0) == 0) {
            std::string id = restart_log.substr(at + removed.size(), end - at - removed.size());
            EXPECT_EQ(stored.count(number_of(id)), 0u) << "half-arrived job " << id;
        }
    }
    std::set<int> numbers;
    for (const std::string& id : o.submitted) {
        EXPECT_TRUE(numbers.insert(number_of(id)).second) << "number given twice: " << id;
    }
}

// A body of nested objects 100,000 deep, 2,000 idle connections and 200 handshakes that trickle a byte now
// and then: the job manager lives, and meanwhile a user's kzsubmit succeeds within 5 seconds.
TEST_F(ScheddLoad, AHostileBodyAndConnectionFloodsLeaveRoomForAUser) {
    struct rlimit files {};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 8192));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_GE(files.rlim_cur, 4096u);
    startSchedd();

    // The hostile body: after a normal handshake, JobArrived with a job inside a job under a tag the job
    // does not take, 100,000 deep.
    {
        frame_test::Client c;
        ASSERT_TRUE(c.connectTcp(cluster.streamPort, KIND_COMMAND) && c.begin(34, KIND_COMMAND, KIND_SCHEDD));
        for (int i = 0; i < 100000; ++i) {
            int type = KZ_JOB;
            int tag = 22999;
            ASSERT_TRUE(c.stream().route(type) && c.stream().route(tag));
        }
        ASSERT_TRUE(c.send());
        EXPECT_TRUE(cluster.waitForLog("JOB_ARRIVED: Cannot receive job from submit process."));
        EXPECT_TRUE(cluster.schedd.alive());
    }

    auto connect_raw = [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(cluster.streamPort));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        return fd;
    };
    std::vector<int> idle;
    for (int i = 0; i < 2000; ++i) {
        idle.push_back(connect_raw());
    }
    std::vector<int> trickling;
    for (int i = 0; i < 200; ++i) {
        trickling.push_back(connect_raw());
    }
    std::atomic<bool> stop{false};
    std::thread trickler([&] {
        // A record mark announcing a long credential, then a byte of it every second.
        const unsigned char bytes[] = {0x80, 0x00, 0x10, 0x00, 0x00, 0x00, 0x0f, 0xf0};
        for (size_t i = 0; !stop; ++i) {
            for (int fd : trickling) {
                ::send(fd, bytes + (i < sizeof bytes ? i : sizeof bytes - 1), 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            for (int k = 0; k < 10 && !stop; ++k) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The user is nobody (its kzsubmit copied where nobody can run it, when the build tree is closed).
    const std::vector<std::string> words =
        kzsubmit(harness::program_for_user(KZSUBMIT, 65534, cluster.dir.path()));
    // A flood delays a user by seconds at most: each kzsubmit succeeds within 5 s. The sanitizer build's
    // slower programs get more room, still far below the minutes a user locked out would wait.
#if defined(__SANITIZE_ADDRESS__)
    const double bound = 60.0;
#else
    const double bound = 5.0;
#endif
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        auto start = Clock::now();
        std::string out;
        int rc = run(words, &out, 65534);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_EQ(rc, 0) << out;
        EXPECT_LT(seconds, bound) << out;
        std::printf("kzsubmit during the floods: %.2f s\n", seconds);
    }
    stop = true;
    trickler.join();
    EXPECT_TRUE(cluster.schedd.alive()) << cluster.log();
    for (int fd : idle) {
        ::close(fd);
    }
    for (int fd : trickling) {
        ::close(fd);
    }
    EXPECT_TRUE(cluster.waitForLog("to make room for a new connection"));
}
