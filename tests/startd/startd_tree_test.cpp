// A step on a tree of three execution daemons with real processes: three Kelda_startd on this host under
// machine names of their own (127.0.0.2 the root, 127.0.0.3 and 127.0.0.4 its children), each with its own
// ports, execute and communication directories and log, on one configuration segment and the suite's
// munged. The test speaks as the job manager and sends the start order down the tree (103); the job-manager
// stand-in (test_schedd) takes what comes up. Shown: each node keeps its part of the job, the first machine
// all of it; the leaves' statuses reach the job manager through the root in one report (158), and their
// usage the same way (160); a report from a sender that is not a child of the root in the step's tree is
// refused; the final statuses all arrive.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/Credential.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/model/Status.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/net/DaemonNames.h"
#include "kzrapi/net/HierarchicalCommunique.h"
#include "kzrapi/net/TreePayloads.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/stream/RouteWord.h"
#include "tests/frame/frame_client.h"
#include "tests/startd/startd_cluster.h"

namespace {

using startd_test::Cluster;
using startd_test::kWaitMs;

const std::vector<std::string> kNodes = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};

struct Node {
    std::string name;
    std::string comm;
    std::string execute;
    std::string log;
    int streamPort = 0;
    int dgramPort = 0;
    harness::Child startd;
};

class StartdStepsTree : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        harness::SuiteMunged::start();
        register_model_allocators();
        ::setenv("KELDA_MUNGE_SOCKET", harness::SuiteMunged::socket().c_str(), 1);
        // The test starters the daemons start take in jobs that name the three machines.
        ::setenv("TEST_STARTER_MACHINES", "127.0.0.2,127.0.0.3,127.0.0.4", 1);
    }
    static void TearDownTestSuite() {
        ::unsetenv("TEST_STARTER_MACHINES");
        harness::SuiteMunged::stop();
    }

    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the execution daemon runs its starters as root: run as root";
        }
        MungeCredential::setLocalHost("localhost");
        scheddPort = harness::free_port(SOCK_STREAM);
        for (const std::string& name : kNodes) {
            auto n = std::make_unique<Node>();
            n->name = name;
            n->comm = cluster.dir.file("comm-" + name);
            n->execute = cluster.dir.file("execute-" + name);
            n->log = cluster.dir.file("StartdLog-" + name);
            ::mkdir(n->comm.c_str(), 0755);
            ::mkdir(n->execute.c_str(), 0755);
            n->streamPort = harness::free_port(SOCK_STREAM);
            n->dgramPort = harness::free_port(SOCK_DGRAM);
            nodes.push_back(std::move(n));
        }
    }
    void TearDown() override {
        MungeCredential::setLocalHost("localhost");
        for (auto& n : nodes) {
            n->startd.kill();
        }
        schedd.kill();
        if (HasFailure()) {
            for (auto& n : nodes) {
                std::cerr << "--- " << n->name << " ---\n" << harness::read_file(n->log);
                std::cerr << "--- starter on " << n->name << " ---\n"
                          << harness::read_file(n->comm + "/test_starter." + stepId(40) + ".log");
            }
            std::cerr << "--- schedd ---\n" << scheddLog();
        }
    }

    // One configuration for the three: the cluster's settings, then one machine stanza per node with its
    // own ports and directories, and the job manager's host.
    std::string configuration() const {
        auto line = [](const std::string& k, const std::string& v) { return k + " = " + v + "\n"; };
        std::string text = line("CLUSTER_NAME", "startdtree") + line("CENTRAL_MANAGER_LIST", "localhost") +
                           line("RESOURCE_MGR_LIST", "localhost") + line("KELDA_ADMIN", "root") +
                           line("MAIL", std::string(TEST_MAILER) + " " + cluster.mail) +
                           line("RELEASEDIR", cluster.dir.path()) + line("LOG", cluster.dir.path()) +
                           line("STARTD_DEBUG", "D_STEP D_HIERARCHICAL") + line("STARTER", TEST_STARTER) +
                           // The steps' usage every second.
                           line("ACCT", "A_ON A_DETAIL") + line("JOB_ACCT_Q_POLICY", "1") +
                           line("JOB_LIMIT_POLICY", "10") +
                           line("SCHEDD_STREAM_PORT", std::to_string(scheddPort)) +
                           line("NEGOTIATOR_STREAM_PORT", std::to_string(cluster.negotiatorPort)) +
                           line("COLLECTOR_DGRAM_PORT", std::to_string(cluster.collectorPort)) +
                           line("RESOURCE_MGR_STREAM_PORT", std::to_string(cluster.resourceManagerPort)) +
                           line("MASTER_STREAM_PORT", std::to_string(cluster.masterPort));
        for (const auto& n : nodes) {
            text += "machine " + n->name + " {\n" +
                    line("STARTD_STREAM_PORT", std::to_string(n->streamPort)) +
                    line("STARTD_DGRAM_PORT", std::to_string(n->dgramPort)) + line("EXECUTE", n->execute) +
                    line("COMM", n->comm) + line("STARTD_LOG", n->log) +
                    line("STARTER_LOG", n->log + ".starter") + "}\n";
        }
        return text + "machine localhost {\n}\n";
    }

    // root_options: more options for the root's daemon.
    bool startAll(const std::vector<std::string>& root_options = {}) {
        schedd.start({TEST_SCHEDD, "-f", "--no-config", "--machine=localhost",
                      "--munge-socket=" + harness::SuiteMunged::socket(),
                      "--stream-port=" + std::to_string(scheddPort),
                      "--log=" + cluster.dir.file("schedd.log"), "--machines=127.0.0.2,127.0.0.3,127.0.0.4"},
                     cluster.dir.file("schedd.out"));
        if (cluster.segment->write(configuration()) != "") {
            return false;
        }
        for (auto& n : nodes) {
            std::vector<std::string> words = {KELDA_STARTD,
                                              "-f",
                                              "-c",
                                              n->comm,
                                              "--machine=" + n->name,
                                              "--munge-socket=" + harness::SuiteMunged::socket(),
                                              "--shutdown-wait=2000"};
            if (n == nodes.front()) {
                words.insert(words.end(), root_options.begin(), root_options.end());
            }
            n->startd.start(words, n->log + ".out");
        }
        for (auto& n : nodes) {
            if (!harness::eventually(
                    [&] {
                        return harness::read_file(n->log).find("Listening on port " +
                                                               std::to_string(n->streamPort) +
                                                               " (stream listener)") != std::string::npos;
                    },
                    kWaitMs)) {
                return false;
            }
        }
        return harness::eventually([&] { return scheddLog().find("Listening on port") != std::string::npos; },
                                   kWaitMs);
    }

    std::string scheddLog() const { return harness::read_file(cluster.dir.file("schedd.log")); }
    std::string log(int i) const { return harness::read_file(nodes[static_cast<size_t>(i)]->log); }
    bool waitSchedd(const std::regex& re, int ms = kWaitMs) const {
        return harness::eventually([&] { return std::regex_search(scheddLog(), re); }, ms);
    }
    bool waitLog(int i, const std::string& text) const {
        return harness::eventually([&] { return log(i).find(text) != std::string::npos; }, kWaitMs);
    }

    // The job of the order: step <n>.0 of job localhost.<n>, named mode (the test starter's behaviour), owned
    // by nobody, on the three machines in order.
    static Ref<Job> treeJob(const std::string& mode, int n, long long dispatch_time) {
        Ref<Job> job(new Job(), "treeJob");
        job->id(("localhost." + std::to_string(n)).c_str());
        job->number(n);
        job->scheddHost("localhost");
        job->name(mode.c_str());
        auto* owner = new Credential(65534, 65534, "nobody", "nogroup");
        job->credential(*owner);
        auto* step = new Step();
        step->id(stepId(n).c_str());
        step->dispatchTime(dispatch_time);
        auto* vars = new StepVars();
        vars->checkpoint(2);
        step->stepVars(vars);
        for (const std::string& name : kNodes) {
            Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(name.c_str(), 1), "treeJob");
            auto* a = new Step::MachineStatusList::AttributedAssociation(*dynamic_cast<KzMachine*>(m.get()));
            Step::MachineStatusList::cursor_t cursor = nullptr;
            step->machineStatusList().insert_last(a, cursor);
        }
        job->addStep(step);
        return job;
    }
    static std::string stepId(int n) { return "localhost." + std::to_string(n) + ".0"; }

    // The start order down the tree from the job manager: the root's answer (1 taken), -100 when none came.
    int sendTreeOrder(const std::string& mode, int n, long long dispatch_time) {
        Ref<Job> job = treeJob(mode, n, dispatch_time);
        auto* order = new JobStartOrder(1);
        order->setJob(job.get());
        order->stepId(stepId(n).c_str());
        std::unique_ptr<HierarchicalCommunique> hc(new HierarchicalCommunique(KIND_SCHEDD, KIND_STARTD, 1));
        for (const std::string& name : kNodes) {
            hc->destination(string(name.c_str()));
        }
        hc->originator(string("localhost"));
        hc->data(order);
        frame_test::Client c;
        int answer = -100;
        if (c.connectTcp(nodes[0]->streamPort, KIND_SCHEDD) &&
            c.begin(HierarchicalCommunique::kMessageCode, KIND_SCHEDD, KIND_STARTD) &&
            hc->route(c.stream()) && c.send() && c.reply() && c.stream().route(answer)) {
            return answer;
        }
        return -100;
    }

    // A status report (158) for the step to the root, as the daemon kind given on host: the answer, -100
    // when none came.
    int sendReport(const std::string& host, int kind, int n, long long dispatch_time, int state) {
        MungeCredential::setLocalHost(host.c_str());
        frame_test::Client c;
        int answer = -100;
        string id = stepId(n).c_str();
        int t = static_cast<int>(dispatch_time);
        AttributedSet<KzMachine, Status> set;
        Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(host.c_str(), 1), "sendReport");
        auto* a =
            new AttributedSet<KzMachine, Status>::AttributedAssociation(*dynamic_cast<KzMachine*>(m.get()));
        a->attribute->state(state);
        AttributedSet<KzMachine, Status>::cursor_t at = nullptr;
        set.insert_last(a, at);
        Element* e = &set;
        if (c.connectTcp(nodes[0]->streamPort, kind) && c.begin(158, kind, KIND_STARTD) &&
            c.stream().route(id) && c.stream().route(t) && c.stream().route(e) && c.send() && c.reply() &&
            c.stream().route(answer)) {
            MungeCredential::setLocalHost("localhost");
            return answer;
        }
        MungeCredential::setLocalHost("localhost");
        return -100;
    }

    Cluster cluster;
    int scheddPort = 0;
    harness::Child schedd;
    std::vector<std::unique_ptr<Node>> nodes;
};

TEST_F(StartdStepsTree, LeafStatusesReachTheJobManagerThroughTheRootInOneReport) {
    ASSERT_TRUE(startAll());
    const int n = 40;
    const long long when = 1700000040;
    ASSERT_EQ(sendTreeOrder("busy", n, when), 1);
    const std::string step = stepId(n);
    // Each node keeps its own part of the job; the first machine, whose starter starts the step's tasks on
    // every machine, keeps all of it.
    EXPECT_TRUE(waitLog(
        0, "JOB_START: Step " + step + " keeps 3 of the 3 machines of the step (its first machine)."));
    EXPECT_TRUE(waitLog(1, "JOB_START: Step " + step + " keeps 2 of the 3 machines of the step."));
    EXPECT_TRUE(waitLog(2, "JOB_START: Step " + step + " keeps 2 of the 3 machines of the step."));

    // RUNNING of all three in one report from the root, its own status first.
    const std::regex report(
        "tree status step=" + step + " dispatch=" + std::to_string(when) +
        " from=127\\.0\\.0\\.2 machines=127\\.0\\.0\\.2:4,127\\.0\\.0\\.[34]:4,127\\.0\\.0\\.[34]:4\n");
    ASSERT_TRUE(waitSchedd(report));
    EXPECT_NE(scheddLog().find("127.0.0.3:4"), std::string::npos);
    EXPECT_NE(scheddLog().find("127.0.0.4:4"), std::string::npos);

    // The usage of the three (each with a busy child) comes up the same way, in one report of the root.
    const std::string busy = ":4:(?!0\\.00)[0-9]+\\.[0-9]{2}";
    EXPECT_TRUE(
        waitSchedd(std::regex("tree acct step=" + step +
                              " from=127\\.0\\.0\\.2 machines=(127\\.0\\.0\\.[234]" + busy + ",?){3}\n")));
    for (const char* leaf : {"127.0.0.3", "127.0.0.4"}) {
        EXPECT_EQ(Cluster::count(scheddLog(), std::string("tree acct step=") + step + " from=" + leaf), 0);
    }

    // A report for the step from a sender that is not a child of the root in the step's tree is refused,
    // whatever machine it names: another execution daemon, or a child's host speaking as another daemon kind.
    struct Case {
        const char* host;
        int kind;
    };
    for (const Case& c : {Case{"localhost", KIND_STARTD}, Case{"127.0.0.3", KIND_MASTER}}) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(sendReport(c.host, c.kind, n, when, Status::STATE_COMPLETED), -1);
    }
    EXPECT_TRUE(waitLog(
        0, "The status report for step " + step + " from uid 0 (root) kind 4 on localhost is refused"))
        << log(0);

    // The step ends everywhere; every final status reaches the job manager, no live one went around the root.
    for (auto& node : nodes) {
        std::ofstream(node->comm + "/go." + step) << "go\n";
    }
    for (const std::string& name : kNodes) {
        EXPECT_TRUE(harness::eventually(
            [&] {
                std::string s = scheddLog();
                return std::regex_search(
                           s, std::regex("status step=" + step + " dispatch=" + std::to_string(when) +
                                         " state=11 messages=[0-9]+ from=" + name + " ")) ||
                       std::regex_search(s, std::regex("tree status step=" + step + " .*" + name + ":11"));
            },
            kWaitMs * 3))
            << name;
    }
    EXPECT_EQ(Cluster::count(scheddLog(), "tree status step=" + step + " dispatch=" + std::to_string(when) +
                                              " from=127.0.0.2 machines=127.0.0.2:4"),
              1);
    EXPECT_EQ(Cluster::count(scheddLog(), " state=4 "), 0);
    EXPECT_EQ(Cluster::count(scheddLog(), "tree status step=" + step + " dispatch=" + std::to_string(when) +
                                              " from=127.0.0.3"),
              0);
}

// A parent that does not hold the step (the drained root rejected it) refuses its children's reports: each
// child sends its statuses straight to the job manager, and nothing is lost.
TEST_F(StartdStepsTree, ReportsTheParentRefusesGoStraightToTheJobManager) {
    ASSERT_TRUE(startAll({"-d"}));
    const int n = 41;
    const long long when = 1700000041;
    ASSERT_EQ(sendTreeOrder("busy", n, when), 1);
    const std::string step = stepId(n);
    EXPECT_TRUE(
        waitSchedd(std::regex("status step=" + step + " dispatch=" + std::to_string(when) +
                              " state=12 messages=1 from=127\\.0\\.0\\.2 first=127\\.0\\.0\\.2: Startd "
                              "machine suspended, drained or flushed\\.")));
    for (const char* leaf : {"127.0.0.3", "127.0.0.4"}) {
        SCOPED_TRACE(leaf);
        std::string dotted = std::regex_replace(std::string(leaf), std::regex("\\."), "\\.");
        EXPECT_TRUE(waitSchedd(std::regex("tree status step=" + step + " dispatch=" + std::to_string(when) +
                                          " from=" + dotted + " machines=" + dotted + ":4\n")));
    }
    EXPECT_TRUE(waitLog(1, "H_STATUS_SEND: The Startd on 127.0.0.2, does not recognize job step " + step +
                               ". The status will be sent to Schedd on localhost."));
    for (int i = 1; i < 3; ++i) {
        std::ofstream(nodes[static_cast<size_t>(i)]->comm + "/go." + step) << "go\n";
    }
    for (const char* leaf : {"127.0.0.3", "127.0.0.4"}) {
        EXPECT_TRUE(waitSchedd(std::regex("status step=" + step + " dispatch=" + std::to_string(when) +
                                          " state=11 messages=[0-9]+ from=" + leaf + " ")))
            << leaf;
    }
}

}  // namespace
