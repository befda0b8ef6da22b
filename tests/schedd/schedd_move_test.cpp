// Moves of a job between clusters and mail across them, with real job managers of two clusters on this
// machine (two_clusters.h: A's job manager localhost, outbound for B; B's runsc, inbound for A; TLS links
// between them) and a negotiator stand-in for each. The test speaks as A's central manager for the move
// (143) and the duplicate removal (148), and as a job manager of B over the link for the mail (139).
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kzrapi/model/RemoteCmdParms.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/security/SslSecurity.h"
#include "tests/frame/frame_client.h"
#include "tests/schedd/schedd_cluster.h"
#include "tests/schedd/two_clusters.h"

namespace {

using schedd_test::kHostB;
using schedd_test::kWaitMs;
using schedd_test::spool_jobs;

class Move : public schedd_test::TwoClusters {
protected:
    void SetUp() override {
        TwoClusters::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(schedd_test::nobody_ids(nobodyUid, nobodyGid));
        negotiatorA.start(
            {KELDA_NEGOTIATOR, "-f", "--no-config", "--munge-socket=" + harness::SuiteMunged::socket(),
             "--negotiator-port=" + std::to_string(a->negotiatorPort),
             "--collector-port=" + std::to_string(a->collectorPort), "--log=" + work.file("cmA.log")},
            work.file("cmA.out"));
        ASSERT_TRUE(harness::eventually([&] { return aNegotiatorLog().find("Ready:") != std::string::npos; },
                                        kWaitMs));
        ::chmod(work.path().c_str(), 0755);
        std::ofstream(work.file("task.sh")) << "#!/bin/sh\necho ran\n";
        ::chmod(work.file("task.sh").c_str(), 0755);
        // A job of A's own, of one step.
        job("job.cmd", false);
    }
    void TearDown() override {
        negotiatorA.stop();
        TwoClusters::TearDown();
    }

    void job(const char* file, bool two_steps) {
        std::ofstream(work.file(file))
            << "#KZ job_name = moving\n#KZ executable = " << work.file("task.sh") << "\n#KZ queue\n"
            << (two_steps ? "#KZ queue\n" : "");
    }

    // kzsubmit of a job file on A as uid (nobody or root): the job's id, empty when it was not taken.
    std::string submit(int uid, const char* file = "job.cmd") {
        std::string output = work.file("kzsubmit.out");
        pid_t pid = ::fork();
        if (pid == 0) {
            int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0 || ::chdir(work.path().c_str()) != 0) {
                ::_exit(125);
            }
            if (uid != 0 &&
                (::setgroups(0, nullptr) != 0 || ::setgid(nobodyGid) != 0 || ::setuid(uid) != 0)) {
                ::_exit(125);
            }
            std::string port = "--schedd-port=" + std::to_string(a->streamPort);
            std::string munge = "--munge-socket=" + harness::SuiteMunged::socket();
            ::execl(KZSUBMIT, "kzsubmit", port.c_str(), munge.c_str(), file, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::string out = harness::read_file(output);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        // "Job localhost.1 ..." or "kzsubmit: The job "localhost.1" has been submitted."
        std::size_t at = out.find("localhost.");
        return at == std::string::npos ? std::string() : out.substr(at, out.find_first_of("\" ", at) - at);
    }

    // A transaction of A's central manager on A's plain port: the body written by body, the int answer
    // (-99 when none came).
    template <class Body>
    int asCentralManager(int code, Body body) {
        MungeCredential::setLocalHost("localhost");
        frame_test::Client c;
        std::string why;
        EXPECT_TRUE(c.connectTcp(a->streamPort, KIND_CENTRAL_MANAGER, &why)) << why;
        int answer = -99;
        if (c.begin(code, KIND_CENTRAL_MANAGER, KIND_SCHEDD) && body(c.stream()) && c.send() && c.reply()) {
            c.stream().decode();
            if (!c.stream().route(answer)) {
                answer = -99;
            }
        }
        c.endTransmission();
        MungeCredential::setLocalHost(nullptr);
        return answer;
    }

    // kzmovejob's move of the job to cluster B, through A's central manager: its answer.
    int moveToB(const std::string& id) {
        return asCentralManager(143, [&](NetRecordStream& s) {
            string job_id(id.c_str());
            string target("B");
            RemoteCmdParms routing;
            routing.issuingCluster = "A";
            routing.remoteCluster = "B";
            routing.origHostName = "localhost";
            routing.localInboundSchedd = "localhost";
            routing.socketPort = harness::free_port(SOCK_STREAM);
            Element* e = &routing;
            return s.route(job_id) && s.route(target) && s.route(e);
        });
    }

    std::string aNegotiatorLog() const { return harness::read_file(work.file("cmA.log")); }
    int releases(const std::string& id) const {
        std::string log = aNegotiatorLog();
        std::string line = "Hold request kind 3 (command 58, user root) for job " + id + " from localhost.";
        int n = 0;
        for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
            ++n;
        }
        return n;
    }
    bool aKeepsTheJob() { return !spool_jobs(a->spool).empty(); }

    harness::Child negotiatorA;
    int nobodyUid = -1;
    int nobodyGid = -1;
};

TEST_F(Move, AnIdleJobMovesToBAndItsCopyOnAIsCancelledWithAMailToItsOwner) {
    const std::string id = submit(nobodyUid);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(harness::eventually(
        [&] { return aNegotiatorLog().find("Received job " + id + " with 1 steps") != std::string::npos; },
        kWaitMs))
        << aNegotiatorLog() << a->log();
    EXPECT_EQ(moveToB(id), -1);
    // B takes it as a job of its own, of the owner's account there, the step's flags as they were on A.
    EXPECT_TRUE(b->waitForLog("Job " + id + " of nobody runs as uid " + std::to_string(nobodyUid) + " here."))
        << b->log() << a->log();
    EXPECT_TRUE(b->waitForLog("Moved step " + id + ".0 has its flags 0 again.")) << b->log();
    EXPECT_TRUE(harness::eventually(
        [&] { return bNegotiatorLog().find("Received job " + id + " with 1 steps") != std::string::npos; },
        kWaitMs))
        << bNegotiatorLog();
    // B's answer (command 143) comes back to A, which cancels its copy and mails the owner.
    EXPECT_TRUE(a->waitForLog("The move of job " + id + " to cluster B answered 0.")) << a->log();
    EXPECT_TRUE(a->waitForLog("Job " + id + " moved to B. The job will be cancelled on this cluster."))
        << a->log();
    EXPECT_TRUE(harness::eventually(
        [&] {
            std::string mail = schedd_test::files_text(mailA.path());
            return mail.find("Your job has been moved to cluster B.") != std::string::npos &&
                   mail.find("The job will be cancelled on cluster A.") != std::string::npos;
        },
        kWaitMs))
        << schedd_test::files_text(mailA.path());
    EXPECT_NE(schedd_test::files_text(mailA.path()).find("To: nobody\n"), std::string::npos)
        << schedd_test::files_text(mailA.path());
    EXPECT_TRUE(harness::eventually([&] { return !aKeepsTheJob(); }, kWaitMs))
        << ::testing::PrintToString(spool_jobs(a->spool)) << a->log();
    EXPECT_EQ(releases(id), 0);
}

TEST_F(Move, AJobWithAStepThatIsNotIdleStaysAndIsReleasedAndASecondMoveIsRefused) {
    job("two.cmd", true);
    const std::string id = submit(nobodyUid, "two.cmd");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(harness::eventually(
        [&] { return aNegotiatorLog().find("Received job " + id + " with 2 steps") != std::string::npos; },
        kWaitMs));
    // The central manager starts the second step (on a machine without an execution daemon: the step
    // waits for it meanwhile).
    {
        MungeCredential::setLocalHost("localhost");
        frame_test::Client cm;
        ASSERT_TRUE(cm.connectTcp(a->streamPort, KIND_CENTRAL_MANAGER));
        EXPECT_EQ(schedd_test::job_start(cm, id + ".1", ownHost()), 1) << a->log();
        cm.endTransmission();
        MungeCredential::setLocalHost(nullptr);
    }
    EXPECT_EQ(moveToB(id), -1);
    EXPECT_TRUE(a->waitForLog("8393-383 Cannot move job " + id + " because step " + id +
                              ".1 is not in an idle state. Current state is "))
        << a->log();
    EXPECT_TRUE(harness::eventually([&] { return releases(id) == 1; }, kWaitMs)) << aNegotiatorLog();
    // The first step keeps its move mark: a new move is refused, and nothing is released for it.
    EXPECT_EQ(moveToB(id), -1);
    EXPECT_TRUE(a->waitForLog("8393-388 Cannot move job " + id +
                              " because the job is already in the process of being moved."))
        << a->log();
    EXPECT_EQ(b->occurrences("Receiving remote job"), 0);
    EXPECT_EQ(releases(id), 1) << aNegotiatorLog();
    EXPECT_TRUE(aKeepsTheJob());
    // A job this job manager does not hold.
    EXPECT_EQ(moveToB("localhost.99"), -1);
    EXPECT_TRUE(a->waitForLog("Cannot move job localhost.99 because the job was not found.")) << a->log();
}

TEST_F(Move, AMoveThatBRefusesReleasesTheJobOnA) {
    // Root is nobody's account on B: B refuses the job, and A's copy is released to run here.
    const std::string id = submit(0);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(harness::eventually(
        [&] { return aNegotiatorLog().find("Received job " + id + " with 1 steps") != std::string::npos; },
        kWaitMs));
    EXPECT_EQ(moveToB(id), -1);
    EXPECT_TRUE(b->waitForLog("8394-829 The mapped user name root for job " + id)) << b->log();
    EXPECT_TRUE(harness::eventually([&] { return releases(id) >= 1; }, kWaitMs))
        << aNegotiatorLog() << a->log();
    EXPECT_TRUE(aKeepsTheJob());
    EXPECT_EQ(a->occurrences("The job will be cancelled on this cluster."), 0);
    EXPECT_TRUE(harness::eventually([&] { return spool_jobs(b->spool).empty(); }, kWaitMs));
}

}  // namespace
