// A job for another cluster, with real job managers of two clusters on this machine: A (job manager
// localhost, outbound for B; kzsubmit runs on this machine's own name, a machine of A) and B (job manager
// runsc, another name of this machine, inbound for A), each with its own configuration and a
// certificate of a test authority; the two speak only over the TLS link. kzsubmit on A names B in
// cluster_list: A hands the job to B, B stores it as its own job of the owner's account there, and the
// answers come back to kzsubmit through A. Refusals at B (drained, root) reach kzsubmit the same way, and
// nothing of the job stays on A.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/model/ClusterInfo.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/Node.h"
#include "kzrapi/model/StepVars.h"
#include "kzrapi/model/Task.h"
#include "kzrapi/stream/NetFile.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/SslSecurity.h"
#include "kzrapi/security/MungeCredential.h"
#include "tests/frame/frame_client.h"
#include "tests/schedd/two_clusters.h"

namespace {

using schedd_test::Cluster;
using schedd_test::kHostB;
using schedd_test::kWaitMs;
using schedd_test::spool_jobs;

class RemoteJob : public schedd_test::TwoClusters {
protected:
    void SetUp() override {
        TwoClusters::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        struct passwd* pw = ::getpwnam("nobody");
        ASSERT_NE(pw, nullptr);
        nobodyUid = static_cast<int>(pw->pw_uid);
        nobodyGid = static_cast<int>(pw->pw_gid);
        // The user's job: a program and a job command file the owner (nobody) can read.
        ::chmod(work.path().c_str(), 0755);
        std::ofstream(work.file("task.sh")) << "#!/bin/sh\necho ran\n";
        ::chmod(work.file("task.sh").c_str(), 0755);
        std::ofstream(work.file("job.cmd"))
            << "#!/bin/sh\n#KZ job_name = remote\n#KZ executable = " << work.file("task.sh")
            << "\n#KZ cluster_list = B\n#KZ queue\n";
    }

    // kzsubmit of the job file on A, as uid (nobody or root); its exit code, output in out.
    int kzsubmit(int uid, std::string& out, const char* file = "job.cmd", int wait_seconds = 30,
                 int port = 0) {
        return runKzsubmit(uid, nobodyGid, out, file, wait_seconds, port);
    }

    // The installation exit <name>.sh: records its arguments and its uid (in out/<name>.args), then runs
    // body. Rewritten whole for each case.
    void installationExit(const std::string& name, const std::string& body) {
        ::mkdir(work.file("out").c_str(), 0777);
        ::chmod(work.file("out").c_str(), 0777);
        const std::string path = work.file(name + ".sh");
        std::ofstream(path + ".new") << "#!/bin/sh\nprintf '%s\\n' \"$@\" \"$(id -u)\" > "
                                     << work.file("out/" + name + ".args") << "\n"
                                     << body << "\n";
        ::chmod((path + ".new").c_str(), 0755);
        ::rename((path + ".new").c_str(), path.c_str());
        ::unlink(work.file("out/" + name + ".args").c_str());
    }
    std::vector<std::string> exitArgs(const std::string& name) const {
        std::vector<std::string> lines;
        std::ifstream in(work.file("out/" + name + ".args"));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // RemoteJobCmd (137) with the job (consumed) over the link: B's first acknowledgement (-1: none).
    static int sendOverLink(ClientStream& link, Job* job) {
        unsigned int word = kz_route_word(KIND_SCHEDD, KIND_SCHEDD, 137);
        int distributing = 0;
        Element* e = job;
        link.encode();
        link.set_command(word);
        int ack = -1;
        if (link.route(word) && link.route(distributing) && link.route(e) && link.endofrecord(1)) {
            link.decode();
            if (!(link.skiprecord() && link.route(ack))) {
                ack = -1;
            }
        }
        delete job;
        return ack;
    }

    // Nothing of a job is left in A's spool once A has let it go.
    bool aLetGo() {
        return harness::eventually([&] { return spool_jobs(a->spool).empty(); }, kWaitMs);
    }

    int nobodyUid = -1;
    int nobodyGid = -1;
};

TEST_F(RemoteJob, AJobSubmittedOnARunsAsItsOwnersAccountOfB) {
    std::string out;
    ASSERT_EQ(kzsubmit(nobodyUid, out), 0) << out << a->log() << b->log();
    const std::string id = out.substr(4, out.find(' ', 4) - 4);
    EXPECT_NE(out.find("Job " + id + " assigned to local outbound Schedd localhost.\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Job " + id + " assigned to remote inbound Schedd " + kHostB + ".\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Job " + id + " has been submitted to cluster \"B\"\n"), std::string::npos) << out;
    // B holds it as a job of its own, of the owner's account there, its files in B's spool.
    EXPECT_TRUE(b->waitForLog("Job " + id + " of nobody runs as uid " + std::to_string(nobodyUid) + " here."))
        << b->log();
    EXPECT_TRUE(b->waitForLog("Link from kind 2 on localhost of cluster A accepted by its certificate."))
        << b->log();
    std::vector<std::string> files = spool_jobs(b->spool);
    EXPECT_EQ(files.size(), 2u) << ::testing::PrintToString(files);
    // B's negotiator hears of it as of any job of B's (7).
    EXPECT_TRUE(harness::eventually(
        [&] { return bNegotiatorLog().find("Received job " + id + " with 1 steps") != std::string::npos; },
        kWaitMs))
        << bNegotiatorLog() << b->log();
    // Nothing of it stays on A.
    EXPECT_TRUE(aLetGo()) << ::testing::PrintToString(spool_jobs(a->spool)) << a->log();
    EXPECT_TRUE(a->waitForLog("the local copy is removed")) << a->log();
}

TEST_F(RemoteJob, RefusalsAtBReachKzsubmitAndLeaveNothingOnA) {
    // Root is nobody's account to run a job from another cluster.
    std::string out;
    EXPECT_EQ(kzsubmit(0, out), 1) << out << b->log();
    EXPECT_NE(out.find("8394-829 The mapped user name root for job "), std::string::npos) << out << b->log();
    EXPECT_NE(out.find("is not a valid user on cluster B."), std::string::npos) << out;
    EXPECT_EQ(out.find("has been submitted"), std::string::npos) << out;
    EXPECT_TRUE(aLetGo()) << a->log();
    EXPECT_TRUE(harness::eventually([&] { return spool_jobs(b->spool).empty(); }, kWaitMs))
        << ::testing::PrintToString(spool_jobs(b->spool));

    // B drained: refused before anything is received.
    MungeCredential::setLocalHost(kHostB);
    frame_test::Client master;
    ASSERT_TRUE(master.connectTcp(b->streamPort, KIND_MASTER));
    ASSERT_TRUE(master.begin(45, KIND_MASTER, KIND_SCHEDD));
    ASSERT_TRUE(master.send());
    ASSERT_TRUE(b->waitForLog("DRAIN_COMMAND: Schedd is draining.")) << b->log();
    master.endTransmission();
    MungeCredential::setLocalHost(nullptr);
    EXPECT_EQ(kzsubmit(nobodyUid, out), 1) << out;
    EXPECT_NE(
        out.find(std::string("8394-844 The selected inbound Schedd ") + kHostB + " is in the drained state."),
        std::string::npos)
        << out << b->log();
    EXPECT_TRUE(aLetGo()) << a->log();
    EXPECT_TRUE(spool_jobs(b->spool).empty());
}

}  // namespace

// A cluster without inbound job managers: A says so at once and sends nothing.
TEST_F(RemoteJob, ATargetWithoutInboundJobManagersIsRefusedOnA) {
    std::ofstream(work.file("c.cmd"))
        << "#KZ executable = " << work.file("task.sh") << "\n#KZ cluster_list = C\n#KZ queue\n";
    std::string out;
    EXPECT_EQ(kzsubmit(nobodyUid, out, "c.cmd"), 1) << out << a->log();
    EXPECT_NE(out.find("kzsubmit: No inbound Schedd is configured for cluster \"C\".\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("assigned to"), std::string::npos) << out;
    EXPECT_TRUE(aLetGo()) << a->log();
    EXPECT_EQ(b->occurrences("Receiving remote job"), 0) << b->log();
}

// A job manager of this machine's cluster A speaking MUNGE on B's plain port is no link: whatever its job
// says of its cluster, B takes nothing from it.
TEST_F(RemoteJob, AJobThatDidNotComeOverTheLinkIsRefused) {
    Job* job = schedd_test::make_job("localhost", 7, 1, 1);
    auto* info = new ClusterInfo();
    info->submittingCluster = "A";
    info->sendingCluster = "A";
    info->targetClusters.insert("B");
    job->clusterInfo(info);
    MungeCredential::setLocalHost("localhost");
    frame_test::Client c;
    std::string why;
    ASSERT_TRUE(c.connectTcp(b->streamPort, KIND_SCHEDD, &why)) << why;
    int distributing = 0;
    Element* e = job;
    int ack = -1;
    ASSERT_TRUE(c.begin(137, KIND_SCHEDD, KIND_SCHEDD));
    ASSERT_TRUE(c.stream().route(distributing) && c.stream().route(e));
    ASSERT_TRUE(c.send() && c.reply());
    c.stream().decode();
    EXPECT_TRUE(c.stream().route(ack));
    c.endTransmission();
    delete job;
    EXPECT_EQ(ack, 5);
    EXPECT_TRUE(b->waitForLog("8394-845 The selected inbound Schedd " + std::string(kHostB) +
                              " is not configured to receive remote jobs from cluster A."))
        << b->log();
    EXPECT_TRUE(spool_jobs(b->spool).empty());
}

// No inbound job manager of B answers: A tries it six times, then gives up; kzsubmit hears why and A keeps
// nothing of the job.
TEST_F(RemoteJob, ATransferThatNeverConnectsGivesUp) {
    b->schedd.stop();
    std::string out;
    EXPECT_EQ(kzsubmit(nobodyUid, out, "job.cmd", 120), 1) << out << a->log();
    EXPECT_NE(out.find("assigned to local outbound Schedd localhost."), std::string::npos) << out;
    EXPECT_NE(out.find("kzsubmit: 8394-837 The job localhost.1 failed to connect to the remote Schedd.\n"),
              std::string::npos)
        << out << a->log();
    EXPECT_EQ(a->occurrences("Failed to send remote job localhost.1 to Schedd on " + std::string(kHostB) +
                             ", 6 times."),
              1)
        << a->log();
    EXPECT_TRUE(aLetGo()) << a->log();
}

// B cut off while a job is on its way: A's first failed connection to B's only job manager marks B down;
// when B's job manager listens again the retried transfer gets through, B is marked up, and the job is
// B's.
TEST_F(RemoteJob, BIsMarkedDownWhileNoJobManagerOfItAnswersAndUpWhenOneDoes) {
    b->schedd.stop();
    std::string out;
    int rc = -1;
    std::thread submit([&] { rc = kzsubmit(nobodyUid, out, "job.cmd", 120); });
    EXPECT_TRUE(a->waitForLog("No job manager of cluster B answers (last tried: " + std::string(kHostB) +
                              "): the cluster is down."))
        << a->log();
    EXPECT_TRUE(a->waitForLog("Cluster B is marked down.")) << a->log();
    ::setenv("KELDA_CONFIG", b->segment->masterFile().c_str(), 1);
    b->startSchedd({std::string("--machine=") + kHostB});
    ::setenv("KELDA_CONFIG", a->segment->masterFile().c_str(), 1);
    EXPECT_TRUE(b->waitStarted()) << b->log();
    submit.join();
    EXPECT_EQ(rc, 0) << out << a->log();
    EXPECT_NE(out.find("has been submitted to cluster \"B\""), std::string::npos) << out;
    EXPECT_TRUE(a->waitForLog("Job manager " + std::string(kHostB) +
                              " of cluster B answers again: the cluster is up."))
        << a->log();
    EXPECT_EQ(a->occurrences("Cluster B is marked up."), 1) << a->log();
    EXPECT_EQ(a->occurrences("Cluster B is marked down."), 1) << a->log();
    EXPECT_TRUE(
        b->waitForLog("Job localhost.1 of nobody runs as uid " + std::to_string(nobodyUid) + " here."))
        << b->log() << a->log();
}

// A's job manager stops while the job waits for B: it keeps the job, never as one of A's own (A's negotiator
// is not told of it), and sends it again when it starts; B then takes it.
TEST_F(RemoteJob, AJobWaitingForBGoesOnAfterARestarts) {
    b->schedd.stop();
    std::string out;
    EXPECT_EQ(kzsubmit(nobodyUid, out, "job.cmd", 2), 1) << out;
    EXPECT_NE(out.find("assigned to local outbound Schedd localhost."), std::string::npos) << out;
    EXPECT_FALSE(spool_jobs(a->spool).empty());
    a->schedd.stop();
    // B's job manager reads B's configuration (the environment names A's for kzsubmit).
    ::setenv("KELDA_CONFIG", b->segment->masterFile().c_str(), 1);
    b->startSchedd({std::string("--machine=") + kHostB});
    ::setenv("KELDA_CONFIG", a->segment->masterFile().c_str(), 1);
    // (A transfer that finds B not yet listening is tried again.)
    ASSERT_TRUE(b->waitStarted()) << b->log();
    a->startSchedd({"--machine=localhost"});
    EXPECT_TRUE(a->waitForLog("Job localhost.1 was on its way to cluster B; it is sent again.")) << a->log();
    EXPECT_TRUE(
        b->waitForLog("Job localhost.1 of nobody runs as uid " + std::to_string(nobodyUid) + " here."))
        << b->log() << a->log();
    EXPECT_TRUE(aLetGo()) << a->log();
}

// Over A's link, a job that names another sending cluster than A is not taken: the link's proof, not the
// job, says where a job comes from.
TEST_F(RemoteJob, AJobOverTheLinkThatNamesAnotherSendingClusterIsRefused) {
    SslSecurity ssl;
    std::string why;
    std::unique_ptr<ClientStream> link =
        schedd_test::open_link(ssl, certA, ca->certificate(), "localhost", sslB, "B", why);
    ASSERT_NE(link, nullptr) << why << b->log();
    Job* job = schedd_test::make_job("localhost", 9, 1, 1);
    auto* info = new ClusterInfo();
    info->submittingCluster = "C";
    info->sendingCluster = "C";
    info->submittingUser = "nobody";
    info->targetClusters.insert("B");
    job->clusterInfo(info);
    EXPECT_EQ(sendOverLink(*link, job), 5);
    EXPECT_TRUE(b->waitForLog("Job localhost.9 names sending cluster C, but the link proved cluster A."))
        << b->log();
    EXPECT_TRUE(spool_jobs(b->spool).empty());
}

// B reads the job command file again as the owner before it takes the job. A job whose reparse fields
// hold white space is refused before any child starts, with the field named; a file that B reads as
// another number of steps than the job A sent refuses the job too.
TEST_F(RemoteJob, TheReparseAtBRefusesWhiteSpaceInItsFieldsAndAnotherStepCount) {
    const std::string spaced = work.file("with blank");
    ::mkdir(spaced.c_str(), 0777);
    ::chmod(spaced.c_str(), 0777);
    std::ofstream(work.file("spaced.cmd"))
        << "#!/bin/sh\n#KZ executable = " << work.file("task.sh") << "\n#KZ initialdir = " << spaced
        << "\n#KZ cluster_list = B\n#KZ queue\n";
    std::string out;
    EXPECT_EQ(kzsubmit(nobodyUid, out, "spaced.cmd"), 1) << out << b->log();
    EXPECT_NE(
        out.find("8394-876 The Schedd on " + std::string(kHostB) + " cannot start the kzuserproxy process."),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("The submit directory of job localhost.1, \"" + spaced +
                       "\", is empty or holds white space."),
              std::string::npos)
        << out;
    EXPECT_EQ(b->occurrences("Child kzuserproxy"), 0);

    // A's job says two steps; the file B receives has one.
    SslSecurity ssl;
    std::string why;
    std::unique_ptr<ClientStream> link =
        schedd_test::open_link(ssl, certA, ca->certificate(), "localhost", sslB, "B", why);
    ASSERT_NE(link, nullptr) << why << b->log();
    Job* job = schedd_test::make_job("localhost", 9, 2, 1);
    JobStep::cursor_t c = nullptr;
    for (Step* s = job->getFirstStep(c); s != nullptr; s = job->getNextStep(c)) {
        s->stepVars()->initialDir(work.path().c_str());
        Task* master = new Task();
        master->taskType(Task::MASTER_TASK);
        master->taskVars()->executable(work.file("task.sh").c_str());
        Node* node = new Node();
        node->addTask(master);
        s->addNode(node);
    }
    auto* info = new ClusterInfo();
    info->submittingCluster = "A";
    info->sendingCluster = "A";
    info->submittingUser = "nobody";
    info->targetClusters.insert("B");
    job->clusterInfo(info);
    const std::string one_step = work.file("one.cmd");
    std::ofstream(one_step) << "#!/bin/sh\n#KZ executable = " << work.file("task.sh") << "\n#KZ queue\n";
    ASSERT_EQ(sendOverLink(*link, job), 1) << b->log();
    NetFile executable(work.file("task.sh").c_str(), *link);
    ASSERT_GE(executable.send(), 0);
    NetFile jcf(one_step.c_str(), *link);
    ASSERT_GE(jcf.send(), 0);
    int second = -1;
    link->decode();
    EXPECT_TRUE(link->skiprecord() && link->route(second));
    EXPECT_EQ(second, 0);
    EXPECT_TRUE(b->waitForLog("8394-878 The Schedd on " + std::string(kHostB) +
                              " encountered an error during remote job submission parsing."))
        << b->log();
    EXPECT_TRUE(harness::eventually([&] { return spool_jobs(b->spool).empty(); }, kWaitMs)) << b->log();
}

// Links without TLS, between clusters of one MUNGE key: the sender's credential proves a host that the
// configuration names as A's job manager, and the job goes as over a TLS link.
class RemoteJobWithoutTls : public RemoteJob {
protected:
    RemoteJobWithoutTls() { security = "NONE"; }
};

TEST_F(RemoteJobWithoutTls, AJobGoesToBOverThePlainPorts) {
    std::string out;
    ASSERT_EQ(kzsubmit(nobodyUid, out), 0) << out << a->log() << b->log();
    EXPECT_NE(out.find(" has been submitted to cluster \"B\"\n"), std::string::npos) << out;
    EXPECT_TRUE(b->waitForLog("of nobody runs as uid " + std::to_string(nobodyUid) + " here.")) << b->log();
    EXPECT_EQ(b->occurrences("accepted by its certificate"), 0);
    EXPECT_TRUE(aLetGo()) << a->log();
}

// B maps the owners of A's jobs with its cluster_user_mapper exit, a script run as B's administrator
// account (nobody) that the test rewrites between cases.
class RemoteJobWithMapper : public RemoteJob {
protected:
    RemoteJobWithMapper() {
        extraB = "CLUSTER_USER_MAPPER = " + work.file("mapper.sh") + "\nCLUSTER_EXIT_TIME_LIMIT = 3\n";
        masterB = "KeldaUserid = nobody\n";
    }
    void mapper(const std::string& body) { installationExit("mapper", body); }
    std::vector<std::string> mapperArgs() const { return exitArgs("mapper"); }
};

TEST_F(RemoteJobWithMapper, TheMappersAnswerDecidesTheAccountOrRefusesTheJob) {
    const std::string path = work.file("mapper.sh");
    const std::string status832 = "8394-832 The user mapper program " + path + " failed with rc = ";
    struct Case {
        const char* body;
        int exit;
        std::string text;
    } cases[] = {
        // Statuses 1..128 are the mapper's own: the name is used.
        {"echo nobody; exit 5", 0, "has been submitted to cluster \"B\""},
        // 129..255 read as -127..-1 and fail.
        {"echo nobody; exit 200", 1, status832 + "-56."},
        {"exit 0", 1,
         "8394-831 The Schedd did not receive the mapped user name from the user mapper program " + path +
             "."},
        {"echo root", 1, "8394-829 The mapped user name root for job "},
        {"echo no-such-kelda-user", 1, "8394-829 The mapped user name no-such-kelda-user for job "},
        // A name printed before a death by signal is not taken.
        {"echo nobody; kill -KILL $$", 1, status832 + "-9."},
        // Hung past CLUSTER_EXIT_TIME_LIMIT: killed, and the job refused.
        {"echo nobody; sleep 30", 1, status832 + "-9."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        mapper(c.body);
        std::string out;
        EXPECT_EQ(kzsubmit(nobodyUid, out), c.exit) << out << b->log();
        EXPECT_NE(out.find(c.text), std::string::npos) << out << b->log();
        EXPECT_TRUE(aLetGo()) << a->log();
        if (c.exit != 0) {
            // B keeps only the first case's job.
            EXPECT_EQ(out.find("has been submitted"), std::string::npos) << out;
            EXPECT_TRUE(harness::eventually([&] { return spool_jobs(b->spool).size() == 2; }, kWaitMs))
                << ::testing::PrintToString(spool_jobs(b->spool));
        }
        // The owner's name and cluster as two arguments and "1", run as the administrator account.
        EXPECT_EQ(mapperArgs(), (std::vector<std::string>{"nobody", "A", "1", std::to_string(nobodyUid)}));
    }
    EXPECT_TRUE(b->waitForLog("did not end within 3 seconds; it is killed.")) << b->log();
    EXPECT_TRUE(
        b->waitForLog("Job localhost.1 of nobody runs as uid " + std::to_string(nobodyUid) + " here."))
        << b->log();
}

// Names with blanks and shell characters reach the mapper as single arguments, and nothing in them runs.
TEST_F(RemoteJobWithMapper, NamesWithShellCharactersArriveAsOneArgumentEach) {
    mapper("echo nobody");
    const std::string user = "al ice;touch " + work.file("pwned") + "'";
    const std::string cluster = "A $(touch " + work.file("pwned2") + ") `x` \"q\" *";
    SslSecurity ssl;
    std::string why;
    std::unique_ptr<ClientStream> link =
        schedd_test::open_link(ssl, certA, ca->certificate(), "localhost", sslB, "B", why);
    ASSERT_NE(link, nullptr) << why << b->log();
    Job* job = schedd_test::make_job("localhost", 11, 1, 1);
    auto* info = new ClusterInfo();
    info->submittingCluster = cluster.c_str();
    info->sendingCluster = "A";
    info->submittingUser = user.c_str();
    info->targetClusters.insert("B");
    job->clusterInfo(info);
    unsigned int word = kz_route_word(KIND_SCHEDD, KIND_SCHEDD, 137);
    int distributing = 0;
    Element* e = job;
    link->encode();
    link->set_command(word);
    ASSERT_TRUE(link->route(word) && link->route(distributing) && link->route(e) && link->endofrecord(1));
    int ack = -1;
    link->decode();
    EXPECT_TRUE(link->skiprecord() && link->route(ack));
    link.reset();
    delete job;
    EXPECT_EQ(ack, 1) << b->log();
    EXPECT_EQ(mapperArgs(), (std::vector<std::string>{user, cluster, "1", std::to_string(nobodyUid)}));
    EXPECT_NE(::access(work.file("pwned").c_str(), F_OK), 0);
    EXPECT_NE(::access(work.file("pwned2").c_str(), F_OK), 0);
}

// A's job managers: localhost (outbound for B) and kOwnA, which is not outbound and runs A's cluster_metric
// exit for the jobs that name several clusters (kzsubmit reaches it at its port on this machine).
// localhost has no CLUSTER_METRIC.
constexpr const char* kOwnA = "127.0.0.12";

class RemoteJobWithMetric : public RemoteJob {
protected:
    RemoteJobWithMetric() {
        extraA = std::string("machine ") + kOwnA + " {\n  SCHEDD_STREAM_PORT = " + std::to_string(ownPort) +
                 "\n}\n";
    }
    void SetUp() override {
        RemoteJob::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        keyHolderOwn.start({"/bin/sleep", "3600"}, work.file("sleep-own.out"));
        own = std::make_unique<Cluster>(keyHolderOwn.pid());
        // localhost's port is not the cluster's here: its stanza names it.
        own->streamPort = ownPort;
        own->localhostMachine = "  SCHEDD_STREAM_PORT = " + std::to_string(plainA) + "\n";
        ASSERT_EQ(own->writeConfiguration(multicluster("A", "CLUSTER_METRIC = " + work.file("metric.sh") +
                                                                "\nCLUSTER_EXIT_TIME_LIMIT = 3\n" + extraA +
                                                                "machine " + ownHost() + " {\n}\n")),
                  "");
        std::ofstream(own->segment->masterFile(), std::ios::app) << "KeldaUserid = nobody\n";
        own->startSchedd({std::string("--machine=") + kOwnA});
        ASSERT_TRUE(own->waitStarted()) << own->log();
        std::ofstream(work.file("metric.cmd")) << "#!/bin/sh\n#KZ executable = " << work.file("task.sh")
                                               << "\n#KZ cluster_list = B C\n#KZ queue\n";
    }
    void TearDown() override {
        own.reset();
        RemoteJob::TearDown();
    }

    int ownPort = harness::free_port(SOCK_STREAM);
    harness::Child keyHolderOwn;
    std::unique_ptr<Cluster> own;
};

TEST_F(RemoteJobWithMetric, TheMetricsChoiceGoesThroughTheOutboundJobManagerOrEndsTheJob) {
    const std::string failed = "kzsubmit: 8394-827 The job ";
    struct Case {
        const char* body;
        int exit;
        std::string text;
    } cases[] = {
        // Not outbound for B: handed to localhost (138), which sends it (137).
        {"echo B", 0, "has been submitted to cluster \"B\""},
        {"echo B; exit 130", 1, failed},
        {"echo; echo B", 1, "kzsubmit:  The cluster_metric installation exit returned NULL cluster name."},
        // A name printed before a death by signal is not taken.
        {"echo B; kill -KILL $$", 1, failed},
        {"echo B; sleep 30", 1, failed},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        ++n;
        installationExit("metric", c.body);
        std::string out;
        EXPECT_EQ(kzsubmit(nobodyUid, out, "metric.cmd", 30, ownPort), c.exit)
            << out << own->log() << a->log();
        EXPECT_NE(out.find(c.text), std::string::npos) << out << own->log();
        const std::string id = std::string(kOwnA) + "." + std::to_string(n);
        // The job id, the number of clusters and each of them, run as the administrator account.
        EXPECT_EQ(exitArgs("metric"),
                  (std::vector<std::string>{id, "2", "B", "C", std::to_string(nobodyUid)}));
        if (c.exit == 0) {
            EXPECT_NE(out.find("Job " + id + " assigned to local outbound Schedd localhost.\n"),
                      std::string::npos)
                << out;
            EXPECT_TRUE(a->waitForLog("kzsubmit: Job " + id + " was handed to remote Schedd")) << a->log();
            EXPECT_TRUE(own->waitForLog("Job " + id + " was handed to outbound Schedd localhost"))
                << own->log();
            EXPECT_TRUE(b->waitForLog("Job " + id + " of nobody runs as uid")) << b->log();
        } else {
            EXPECT_EQ(out.find("assigned to"), std::string::npos) << out;
        }
        EXPECT_TRUE(harness::eventually([&] { return spool_jobs(own->spool).empty(); }, kWaitMs))
            << ::testing::PrintToString(spool_jobs(own->spool)) << own->log();
        EXPECT_TRUE(aLetGo()) << a->log();
    }
    EXPECT_TRUE(own->waitForLog("did not end within 3 seconds; it is killed.")) << own->log();

    // Without CLUSTER_METRIC (localhost's configuration) the job is refused before any exit runs.
    std::string out;
    EXPECT_EQ(kzsubmit(nobodyUid, out, "metric.cmd", 30, a->streamPort), 1) << out << a->log();
    EXPECT_NE(
        out.find("requested cluster_metric decision, but the cluster is not configured for CLUSTER_METRIC."),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("kzsubmit: 8394-828 The job "), std::string::npos) << out;
    EXPECT_TRUE(aLetGo()) << a->log();
}

// Only a job manager of the cluster forwards a job: a command of root's is refused before anything is read.
TEST_F(RemoteJobWithMetric, AForwardFromAnythingButAJobManagerOfTheClusterIsRefused) {
    frame_test::Client c;
    ASSERT_TRUE(c.connectTcp(a->streamPort, KIND_COMMAND));
    ASSERT_TRUE(c.begin(138, KIND_COMMAND, KIND_SCHEDD));
    ASSERT_TRUE(c.send());
    c.endTransmission();
    EXPECT_TRUE(a->waitForLog("only a job manager of this cluster forwards jobs.")) << a->log();
    EXPECT_EQ(a->occurrences("JOB_ARRIVED: Receiving job from request."), 0);
}
