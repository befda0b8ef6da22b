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

#include "kzrapi/model/Job.h"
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
        ASSERT_TRUE(startNegotiator(negotiatorA, *a, "cmA"));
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
        std::string out;
        EXPECT_EQ(runKzsubmit(uid, nobodyGid, out, file, 30), 0) << out;
        // "Job localhost.1 ..." or "kzsubmit: The job "localhost.1" has been submitted."
        std::size_t at = out.find("localhost.");
        return at == std::string::npos ? std::string() : out.substr(at, out.find_first_of("\" ", at) - at);
    }

    // A transaction of A's central manager on A's plain port: the body written by body, the int answer
    // (-99 when none came).
    template <class Body>
    int asCentralManager(int code, Body body) {
        return toA("localhost", KIND_CENTRAL_MANAGER, code, body);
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

    // The five strings of a mail transaction (cluster, user, submit host, subject, message).
    static bool mailBody(NetRecordStream& s, const std::string& cluster, const std::string& message) {
        string fields[5] = {string(cluster.c_str()), string("nobody"), string("hostA"), string("a subject"),
                            string(message.c_str())};
        for (string& f : fields) {
            if (!s.route(f)) {
                return false;
            }
        }
        return true;
    }
    // A transaction of the given kind from this machine as host on A's plain port, the int answer (-99 when
    // none came).
    // answered: false for a sender the filter refuses, which gets no answer (none is waited for).
    template <class Body>
    int toA(const char* host, int kind, int code, Body body, bool answered = true) {
        MungeCredential::setLocalHost(host);
        frame_test::Client c;
        std::string why;
        EXPECT_TRUE(c.connectTcp(a->streamPort, kind, &why)) << why;
        int answer = -99;
        if (c.begin(code, kind, KIND_SCHEDD) && body(c.stream()) && c.send() && answered && c.reply()) {
            c.stream().decode();
            if (!c.stream().route(answer)) {
                answer = -99;
            }
        }
        c.endTransmission();
        MungeCredential::setLocalHost(nullptr);
        return answer;
    }
    bool mailOf(const harness::TempDir& dir, const std::string& text) {
        return harness::eventually(
            [&] { return schedd_test::files_text(dir.path()).find(text) != std::string::npos; }, kWaitMs);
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

// No job manager of B answers: the transfer gives up after its attempts, and A's copy is released to run
// here.
TEST_F(Move, AMoveThatNeverReachesBGivesUpAndReleasesTheJob) {
    const std::string id = submit(nobodyUid);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(harness::eventually(
        [&] { return aNegotiatorLog().find("Received job " + id + " with 1 steps") != std::string::npos; },
        kWaitMs));
    b->schedd.stop();
    EXPECT_EQ(moveToB(id), -1);
    EXPECT_TRUE(a->waitForLog(
        "kzmovejob: 8394-837 The job " + id + " failed to connect to the remote Schedd.", 120000))
        << a->log();
    EXPECT_TRUE(harness::eventually([&] { return releases(id) == 1; }, kWaitMs)) << aNegotiatorLog();
    EXPECT_TRUE(aKeepsTheJob());
    EXPECT_EQ(a->occurrences("The job will be cancelled on this cluster."), 0);
}

// While a move to B is on its way, another cluster cannot cancel the job over its link.
TEST_F(Move, OnlyTheTargetClusterSpeaksOfAMovedJobOverTheLink) {
    const std::string id = submit(nobodyUid);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(harness::eventually(
        [&] { return aNegotiatorLog().find("Received job " + id + " with 1 steps") != std::string::npos; },
        kWaitMs));
    b->schedd.stop();
    EXPECT_EQ(moveToB(id), -1);
    harness::TestCa::Files certC = ca->issue("C");
    SslSecurity ssl;
    std::string why;
    std::unique_ptr<ClientStream> link =
        schedd_test::open_link(ssl, certC, ca->certificate(), "elsewhere", sslA, "A", why);
    MungeCredential::setLocalHost(nullptr);
    ASSERT_NE(link, nullptr) << why << a->log();
    unsigned int word = kz_route_word(KIND_SCHEDD, KIND_SCHEDD, 144);
    string job_id(id.c_str());
    int zero = 0;
    link->encode();
    link->set_command(word);
    ASSERT_TRUE(link->route(word) && link->route(job_id) && link->route(zero) && link->endofrecord(1));
    int ack = -1;
    link->decode();
    EXPECT_TRUE(link->skiprecord() && link->route(ack));
    EXPECT_EQ(ack, 1);
    EXPECT_TRUE(a->waitForLog("Cluster C may not cancel job " + id + ", which was moved to cluster B."))
        << a->log();
    EXPECT_EQ(a->occurrences("The job will be cancelled on this cluster."), 0);
    EXPECT_TRUE(aKeepsTheJob());
}

// A mail from B over the link is delivered on A to the user at the submit host it names.
TEST_F(Move, MailFromBOverTheLinkReachesItsUserOnA) {
    SslSecurity ssl;
    std::string why;
    std::unique_ptr<ClientStream> link =
        schedd_test::open_link(ssl, certB, ca->certificate(), kHostB, sslA, "A", why);
    MungeCredential::setLocalHost(nullptr);
    ASSERT_NE(link, nullptr) << why << a->log();
    unsigned int word = kz_route_word(KIND_SCHEDD, KIND_SCHEDD, 139);
    link->encode();
    link->set_command(word);
    ASSERT_TRUE(link->route(word) && mailBody(*link, "anything", "over the link") && link->endofrecord(1));
    int ack = -1;
    link->decode();
    EXPECT_TRUE(link->skiprecord() && link->route(ack));
    EXPECT_EQ(ack, 1);
    EXPECT_TRUE(mailOf(mailA, "To: nobody@hostA\nSubject: a subject\n"))
        << schedd_test::files_text(mailA.path());
    EXPECT_TRUE(mailOf(mailA, "over the link"));
}

// A job manager of A forwards a mail to cluster B: it reaches B's first job manager over the link and is
// delivered there; once B cannot be reached, the administrators of A hear of it with the mail's first 4095
// characters.
TEST_F(Move, AForwardedMailGoesToBAndOneThatCannotIsToldToTheAdministrators) {
    EXPECT_EQ(
        toA("localhost", KIND_SCHEDD, 149, [](NetRecordStream& s) { return mailBody(s, "B", "forwarded"); }),
        1);
    EXPECT_TRUE(mailOf(mailB, "forwarded")) << schedd_test::files_text(mailB.path()) << a->log() << b->log();
    EXPECT_TRUE(mailOf(mailB, "To: nobody@hostA\n"));

    b->schedd.stop();
    const std::string head = "\nOriginal message:\n";
    std::string long_message = std::string(4095, 'x') + "y";
    EXPECT_EQ(toA("localhost", KIND_SCHEDD, 149,
                  [&](NetRecordStream& s) { return mailBody(s, "B", long_message); }),
              1);
    ASSERT_TRUE(mailOf(mailA, "Subject: An error occurred while trying to contact cluster B.\n"))
        << schedd_test::files_text(mailA.path()) << a->log();
    std::string mail = schedd_test::files_text(mailA.path());
    std::size_t at = mail.find(head);
    ASSERT_NE(at, std::string::npos) << mail;
    EXPECT_EQ(mail.substr(at + head.size(), 4096), std::string(4095, 'x') + "\n");
}

// Only job managers (and the central manager for 148) send the moves' orders and the mail, and only
// another cluster's the output files: a user's command is refused before anything is read.
TEST_F(Move, AUsersCommandCannotSendTheMoveOrdersOrTheMail) {
    const std::string id = submit(nobodyUid);
    ASSERT_FALSE(id.empty());
    const struct {
        int code;
        const char* name;
    } cases[] = {{139, "RemoteMailCmd"},
                 {149, "ForwardMailCmd"},
                 {144, "RemoveMovedJobCmd"},
                 {148, "RemoveDuplicateRemoteJobCmd"},
                 {58, "CopyOutputFilesCmd"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        toA(
            "localhost", KIND_COMMAND, c.code,
            [&](NetRecordStream& s) {
                string job_id(id.c_str());
                int zero = 0;
                return c.code == 139 || c.code == 149 ? mailBody(s, "A", "from a user")
                                                      : s.route(job_id) && s.route(zero);
            },
            false);
        EXPECT_TRUE(a->waitForLog(std::string(c.name) + " from ")) << a->log();
    }
    EXPECT_EQ(a->occurrences("@@@ RemoveMovedJobCmd"), 0);
    EXPECT_EQ(a->occurrences("@@@ RemoveDuplicateRemoteJobCmd"), 0);
    EXPECT_TRUE(schedd_test::files_text(mailA.path()).empty());
    EXPECT_TRUE(aKeepsTheJob());
}

// A job that came from A is a duplicate on B: B's central manager has it cancelled there, and its owner
// hears of it on A, by mail carried back over the link.
TEST_F(Move, ADuplicateOnBIsCancelledAndItsOwnerIsMailedOnA) {
    std::ofstream(work.file("remote.cmd"))
        << "#KZ job_name = twice\n#KZ executable = " << work.file("task.sh")
        << "\n#KZ cluster_list = B\n#KZ queue\n";
    const std::string id = submit(nobodyUid, "remote.cmd");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(b->waitForLog("Job " + id + " of nobody runs as uid")) << b->log();
    MungeCredential::setLocalHost("localhost");
    frame_test::Client cm;
    ASSERT_TRUE(cm.connectTcp(b->streamPort, KIND_CENTRAL_MANAGER));
    string job_id(id.c_str());
    int ack = -1;
    ASSERT_TRUE(cm.begin(148, KIND_CENTRAL_MANAGER, KIND_SCHEDD) && cm.stream().route(job_id) && cm.send() &&
                cm.reply());
    cm.stream().decode();
    EXPECT_TRUE(cm.stream().route(ack));
    cm.endTransmission();
    MungeCredential::setLocalHost(nullptr);
    EXPECT_EQ(ack, 1);
    EXPECT_TRUE(mailOf(mailA,
                       "This job has been submitted to cluster B, but there is already a job with the same "
                       "name on that cluster.\n"))
        << schedd_test::files_text(mailA.path()) << b->log();
    EXPECT_TRUE(mailOf(mailA, "The job will be cancelled on cluster B.\n"));
    EXPECT_TRUE(mailOf(mailA, "To: nobody"));
    EXPECT_TRUE(schedd_test::files_text(mailB.path()).empty());
    EXPECT_TRUE(harness::eventually([&] { return spool_jobs(b->spool).empty(); }, kWaitMs)) << b->log();
}

// With A's history on, a duplicate API job's steps keep who cancelled them and when.
class MoveWithHistory : public Move {
protected:
    MoveWithHistory() { extraA = "ACCT = A_ON\nHISTORY = " + work.file("historyA") + "\n"; }
};

TEST_F(MoveWithHistory, ADuplicateApiJobsStepsAreCancelledByKeldaAtATime) {
    std::string exe = work.file("task.sh");
    std::string jcf = work.file("job.cmd");
    std::string host;
    int number = -1;
    ASSERT_TRUE(schedd_test::get_jobid(a->streamPort, host, number));
    Job* job = schedd_test::make_job(host, number, 2, 1);
    job->apiFlag(1);
    const std::string id = job->id().data();
    schedd_test::Submission sub = schedd_test::send_job(a->streamPort, job, {exe}, jcf);
    ASSERT_EQ(sub.a1, 1) << a->log();
    ASSERT_TRUE(harness::eventually(
        [&] { return aNegotiatorLog().find("Received job " + id + " with 2 steps") != std::string::npos; },
        kWaitMs))
        << aNegotiatorLog() << a->log();
    EXPECT_EQ(asCentralManager(148,
                               [&](NetRecordStream& s) {
                                   string job_id(id.c_str());
                                   return s.route(job_id);
                               }),
              1);
    EXPECT_TRUE(harness::eventually([&] { return !aKeepsTheJob(); }, kWaitMs)) << a->log();
    const std::string cancelled = "The job step was cancelled by kelda at: ";
    EXPECT_TRUE(harness::eventually(
        [&] {
            std::string history = harness::read_file(work.file("historyA"));
            std::size_t first = history.find(cancelled);
            return first != std::string::npos && history.find(cancelled, first + 1) != std::string::npos;
        },
        kWaitMs))
        << a->log();
    EXPECT_TRUE(mailOf(mailA, "but there is already a job with the same name on that cluster."));
}

// The owner's mail about a job that came from A reaches the owner on A: B's step is declared not runnable,
// and the notice goes back over the link.
TEST_F(Move, AStepMailOnBAboutAJobFromAIsMailedOnA) {
    std::ofstream(work.file("remote.cmd"))
        << "#KZ job_name = notice\n#KZ notification = always\n#KZ executable = " << work.file("task.sh")
        << "\n#KZ cluster_list = B\n#KZ queue\n";
    const std::string id = submit(nobodyUid, "remote.cmd");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(b->waitForLog("Job " + id + " of nobody runs as uid")) << b->log();
    MungeCredential::setLocalHost("localhost");
    frame_test::Client cm;
    ASSERT_TRUE(cm.connectTcp(b->streamPort, KIND_CENTRAL_MANAGER));
    string step((id + ".0").c_str());
    string why("no machine fits");
    ASSERT_TRUE(cm.begin(65, KIND_CENTRAL_MANAGER, KIND_SCHEDD) && cm.stream().route(step) &&
                cm.stream().route(why) && cm.send() && cm.reply());
    cm.endTransmission();
    MungeCredential::setLocalHost(nullptr);
    EXPECT_TRUE(mailOf(mailA, "Subject: notice\n")) << schedd_test::files_text(mailA.path()) << b->log();
    EXPECT_TRUE(mailOf(mailA, "To: nobody"));
    EXPECT_TRUE(schedd_test::files_text(mailB.path()).empty()) << schedd_test::files_text(mailB.path());
}

}  // namespace
