// Kelda_starter's conversation with its execution daemon, against the stand-in starter_host: the job fetched,
// the states in order with the exit status and the usage, the order to start awaited, the end of the tasks,
// a step that cannot start as its owner, a refused job, a kill, and step ids that would leave the execute
// directory.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/frame/config_segment.h"
#include "tests/harness/harness.h"

namespace {

constexpr int kWaitMs = 30000;

class StarterProcess : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::SuiteMunged::start(); }
    static void TearDownTestSuite() { harness::SuiteMunged::stop(); }

    void SetUp() override {
        KELDA_REQUIRE_ROOT("the starter runs as root and its tasks as nobody");
        struct passwd* pw = ::getpwnam("nobody");
        ASSERT_NE(pw, nullptr);
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        segment = std::make_unique<frame_test::ConfigSegment>(dir.path());
        user_dir = dir.file("user");
        execute = dir.file("execute");
        comm = dir.file("comm");
        for (const std::string& d : {user_dir, execute, comm}) {
            ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
        }
        ASSERT_EQ(::chown(user_dir.c_str(), uid, gid), 0);
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        std::string error = segment->write("EXECUTE = " + execute + "\nCOMM = " + comm + "\nSTARTER_LOG = " +
                                           dir.file("StarterLog") + "\nmachine " + host + " {\n}\n");
        ASSERT_EQ(error, "");
    }

    void job(const std::string& keywords, const std::string& body) {
        std::string path = user_dir + "/job.cmd";
        std::ofstream(path) << "#!/bin/sh\n" << keywords << "#KZ queue\n" << body;
        ::chown(path.c_str(), uid, gid);
        ::chmod(path.c_str(), 0755);
    }

    // Starts the stand-in; it starts the starter and ends after it.
    void run(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> words = {STARTER_HOST,
                                          "-f",
                                          "-c",
                                          comm,
                                          "--jcf=" + user_dir + "/job.cmd",
                                          "--owner=nobody",
                                          std::string("--starter=") + KELDA_STARTER,
                                          "--munge-socket=" + harness::SuiteMunged::socket(),
                                          "--log=" + log()};
        words.insert(words.end(), extra.begin(), extra.end());
        host.start(words, dir.file("host.out"));
    }

    std::string log() const { return dir.file("HostLog"); }
    std::string logText() const { return harness::read_file(log()); }
    bool logged(const std::string& text, int timeout_ms = kWaitMs) const {
        return harness::eventually([&] { return logText().find(text) != std::string::npos; }, timeout_ms);
    }
    // The states the stand-in received, in order.
    std::vector<std::string> states() const {
        std::vector<std::string> out;
        std::string all = logText();
        std::regex re("state (\\w+)");
        for (auto it = std::sregex_iterator(all.begin(), all.end(), re); it != std::sregex_iterator(); ++it) {
            out.push_back((*it)[1]);
        }
        return out;
    }
    std::string starterLogs() const {
        std::string out;
        harness::Outcome o = harness::run({"/bin/sh", "-c", "cat " + dir.path() + "/StarterLog.*"});
        return o.out;
    }

    harness::TempDir dir{"starter-run", 0755};
    std::unique_ptr<frame_test::ConfigSegment> segment;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string user_dir;
    std::string execute;
    std::string comm;
    harness::Child host;
};

TEST_F(StarterProcess, RunsTheStepAsItsOwnerAndReportsEachState) {
    job("#KZ output = out\n#KZ error = err\n#KZ environment = WHO=the job\n",
        "echo \"$(id -un) $WHO $(pwd)\"\ni=0; while [ $i -lt 200000 ]; do i=$((i+1)); done\nexit 3\n");
    // A serial step's task starts without an order to start (InitiateExec is for parallel steps).
    run({"--no-initiate"});
    ASSERT_TRUE(logged("HOST: starter ended with wait status 0")) << logText() << starterLogs();
    std::string all = logText();
    // The starter asked for its job itself and acknowledged it with its pid.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(all, m, std::regex("started the starter, pid (\\d+)")));
    std::string pid = m[1];
    EXPECT_NE(all.find("HOST: 88 ack " + pid), std::string::npos) << all;
    // STARTING, RUNNING, the end of the tasks, then the final state with the exit status.
    EXPECT_EQ(states(), (std::vector<std::string>{"STARTING", "RUNNING", "COMPLETED"})) << all;
    EXPECT_LT(all.find("HOST: 117"), all.find("state COMPLETED"));
    EXPECT_NE(all.find("from pid " + pid + " (starter " + pid + "): decoded 1 state COMPLETED exit 768"),
              std::string::npos)
        << all;
    // The tasks' usage came with the final status.
    ASSERT_TRUE(std::regex_search(all, m, std::regex("state COMPLETED exit 768 job user usec (\\d+)")));
    EXPECT_GT(std::stoll(m[1]), 0);
    EXPECT_EQ(harness::read_file(user_dir + "/out"), "nobody the job " + user_dir + "\n");
    struct stat st {};
    ASSERT_EQ(::stat((user_dir + "/out").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    // What the starter made in the execute directory is gone.
    harness::Outcome left = harness::run({"/bin/ls", "-A", execute});
    EXPECT_EQ(left.out, "");
}

TEST_F(StarterProcess, AStepThatCannotStartEndsWithTheReason) {
    job("#KZ initialdir = " + user_dir + "/gone\n#KZ output = " + user_dir + "/out\n", "echo ran\n");
    run();
    ASSERT_TRUE(logged("HOST: starter ended with wait status 0")) << logText() << starterLogs();
    // It never ran: removed with the reason, neither completed nor given an exit code of a shell.
    EXPECT_EQ(states(), (std::vector<std::string>{"STARTING", "REMOVED"})) << logText();
    EXPECT_NE(logText().find("state REMOVED exit 0"), std::string::npos) << logText();
    EXPECT_NE(logText().find("could not start: cannot change to the initial directory " + user_dir +
                             "/gone: No such file or directory."),
              std::string::npos)
        << logText();
    EXPECT_NE(::access((user_dir + "/out").c_str(), F_OK), 0);
}

TEST_F(StarterProcess, ARefusedJobEndsTheStarterWithoutAStatus) {
    job("", "echo ran\n");
    run({"--refuse-job"});
    ASSERT_TRUE(logged("HOST: starter ended with wait status " + std::to_string(1 << 8))) << logText();
    EXPECT_TRUE(states().empty()) << logText();
}

TEST_F(StarterProcess, SigintKillsTheTasksAndTheStepIsRemoved) {
    job("#KZ output = out\n", "echo $$ > " + user_dir + "/pid\nexec sleep 300\n");
    run();
    ASSERT_TRUE(logged("state RUNNING")) << logText() << starterLogs();
    std::smatch m;
    std::string all = logText();
    ASSERT_TRUE(std::regex_search(all, m, std::regex("started the starter, pid (\\d+)")));
    int starter = std::stoi(m[1]);
    ASSERT_TRUE(harness::eventually([&] { return !harness::read_file(user_dir + "/pid").empty(); }, kWaitMs));
    int task = std::stoi(harness::read_file(user_dir + "/pid"));
    ASSERT_EQ(::kill(starter, SIGINT), 0);
    ASSERT_TRUE(logged("HOST: starter ended with wait status 0")) << logText() << starterLogs();
    EXPECT_EQ(states().back(), "REMOVED") << logText();
    EXPECT_NE(::kill(task, 0), 0) << "the task still runs";
}

TEST(StarterOptions, StepIdsThatLeaveTheExecuteDirectoryAreRefused) {
    KELDA_REQUIRE_ROOT("the starter runs as root");
    for (const char* id : {"../etc", "a/b", ".."}) {
        harness::Outcome o =
            harness::run({KELDA_STARTER, "-p", "211", "-s", id, "-c", "/tmp", "--no-config"});
        EXPECT_EQ(o.status, 1) << id;
        EXPECT_NE((o.out + o.err).find("Refusing the step id"), std::string::npos) << o.out << o.err;
    }
    harness::Outcome o = harness::run({KELDA_STARTER, "-p", "210", "-s", "x", "-c", "/tmp", "--no-config"});
    EXPECT_EQ(o.status, 1);
}

}  // namespace
