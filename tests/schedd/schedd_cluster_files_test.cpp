// A job's cluster files between two clusters, with real job managers of A and B on this machine
// (two_clusters.h: TLS links, kzuserproxy in both clusters' BIN). The input files go with the job from A to
// B, read and written as the owner (nobody) by each side's kzuserproxy child, the job managers relaying the
// bytes; when the job has ended on B (its central manager has it cancelled, 148), B returns the output files
// to A (58), and the owner is mailed on A. A file that cannot be read or written ends the transfer with the
// child's reason; B deletes its output copies only when A confirmed every file.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "kzrapi/model/ClusterInfo.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/SslSecurity.h"
#include "kzrapi/security/MungeCredential.h"
#include "tests/frame/frame_client.h"
#include "tests/schedd/two_clusters.h"

namespace {

using schedd_test::kHostB;
using schedd_test::kWaitMs;
using schedd_test::spool_jobs;

class ClusterFiles : public schedd_test::TwoClusters {
protected:
    void SetUp() override {
        TwoClusters::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(schedd_test::nobody_ids(uid, gid));
        // The owner's directories on A and on B; a directory of root's on A, where nobody cannot write.
        for (const char* d : {"onA", "onB"}) {
            ::mkdir(work.file(d).c_str(), 0755);
            ASSERT_EQ(::chown(work.file(d).c_str(), uid, gid), 0);
        }
        ::mkdir(work.file("locked").c_str(), 0755);
        std::ofstream(work.file("task.sh")) << "#!/bin/sh\necho ran\n";
        ::chmod(work.file("task.sh").c_str(), 0755);
    }

    std::string onA(const std::string& name) const { return work.file("onA/" + name); }
    std::string onB(const std::string& name) const { return work.file("onB/" + name); }

    void owned(const std::string& path, const std::string& text) {
        std::ofstream(path) << text;
        ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
    }
    static bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }
    int ownerOf(const std::string& path) const {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_uid) : -1;
    }

    // A job for B with the given input and output pairs (local name, remote name).
    void job(const std::vector<std::pair<std::string, std::string>>& inputs,
             const std::vector<std::pair<std::string, std::string>>& outputs) {
        std::ofstream out(work.file("job.cmd"));
        out << "#!/bin/sh\n#KZ job_name = files\n#KZ executable = " << work.file("task.sh")
            << "\n#KZ cluster_list = B\n";
        for (const auto& [local, remote] : inputs) {
            out << "#KZ cluster_input_file = " << local << ", " << remote << "\n";
        }
        for (const auto& [local, remote] : outputs) {
            out << "#KZ cluster_output_file = " << local << ", " << remote << "\n";
        }
        out << "#KZ queue\n";
    }
    // kzsubmit of job.cmd on A as nobody: its exit code; the job's id in id.
    int submit(std::string& out, std::string& id) {
        int rc = runKzsubmit(uid, gid, out, "job.cmd", 30);
        std::size_t at = out.find("Job ");
        id = at == std::string::npos ? std::string() : out.substr(at + 4, out.find(' ', at + 4) - at - 4);
        return rc;
    }
    // The job ends on B: B's central manager has it cancelled there (148).
    void endOnB(const std::string& id) {
        MungeCredential::setLocalHost("localhost");
        frame_test::Client cm;
        ASSERT_TRUE(cm.connectTcp(b->streamPort, KIND_CENTRAL_MANAGER));
        string job_id(id.c_str());
        int ack = -1;
        ASSERT_TRUE(cm.begin(148, KIND_CENTRAL_MANAGER, KIND_SCHEDD) && cm.stream().route(job_id) &&
                    cm.send() && cm.reply());
        cm.stream().decode();
        EXPECT_TRUE(cm.stream().route(ack));
        cm.endTransmission();
        MungeCredential::setLocalHost(nullptr);
        EXPECT_EQ(ack, 1);
    }
    bool mailOnA(const std::string& text) {
        return harness::eventually(
            [&] { return schedd_test::files_text(mailA.path()).find(text) != std::string::npos; }, kWaitMs);
    }

    int uid = -1;
    int gid = -1;
};

// The inputs arrive on B as the owner's files with their bytes; once the job has ended there, the outputs
// arrive on A as the owner's, the owner is mailed on A, and B's copies (inputs and outputs) are gone.
TEST_F(ClusterFiles, InputsGoWithTheJobAndOutputsComeBackWhenItHasEnded) {
    owned(onA("one.in"), "first input\n");
    owned(onA("two.in"), std::string(200000, 'x'));
    job({{onA("one.in"), onB("one.in")}, {onA("two.in"), onB("two.in")}},
        {{onA("one.out"), onB("one.out")}, {onA("two.out"), onB("two.out")}});
    std::string out;
    std::string id;
    ASSERT_EQ(submit(out, id), 0) << out << a->log() << b->log();
    EXPECT_NE(out.find("has been submitted to cluster \"B\""), std::string::npos) << out;
    EXPECT_EQ(harness::read_file(onB("one.in")), "first input\n");
    EXPECT_EQ(harness::read_file(onB("two.in")), std::string(200000, 'x'));
    EXPECT_EQ(ownerOf(onB("two.in")), uid);
    // The bytes went through both job managers, from A's child over the link to B's.
    EXPECT_TRUE(a->waitForLog("Step 3: Receiving file " + onA("two.in") + " from child kzuserproxy process"))
        << a->log();
    EXPECT_TRUE(b->waitForLog("Step 3: Receiving file " + onB("two.in") + " from transaction stream"))
        << b->log();
    EXPECT_TRUE(harness::eventually([&] { return spool_jobs(a->spool).empty(); }, kWaitMs)) << a->log();

    // What the task wrote on B.
    owned(onB("one.out"), "first output\n");
    owned(onB("two.out"), std::string(70000, 'y'));
    endOnB(id);
    EXPECT_TRUE(mailOnA("The output files for job " + id +
                        " have been successfully copied from cluster B to cluster A Schedd localhost.\n"))
        << schedd_test::files_text(mailA.path()) << b->log() << a->log();
    EXPECT_EQ(harness::read_file(onA("one.out")), "first output\n");
    EXPECT_EQ(harness::read_file(onA("two.out")), std::string(70000, 'y'));
    EXPECT_EQ(ownerOf(onA("one.out")), uid);
    EXPECT_TRUE(a->waitForLog("Step 3: Receiving file " + onA("two.out") + " from transaction stream"))
        << a->log();
    EXPECT_TRUE(harness::eventually(
        [&] {
            return !exists(onB("one.out")) && !exists(onB("two.out")) && !exists(onB("one.in")) &&
                   !exists(onB("two.in"));
        },
        kWaitMs))
        << b->log();
    EXPECT_TRUE(harness::eventually([&] { return spool_jobs(b->spool).empty(); }, kWaitMs)) << b->log();
}

// A cannot create the second of three outputs: the first arrives, B hears that A is not ready, A mails the
// owner its child's reason, and B keeps its outputs.
TEST_F(ClusterFiles, AnOutputThatACannotWriteStopsTheReturnAndBKeepsItsCopies) {
    job({}, {{onA("one.out"), onB("one.out")},
             {work.file("locked/two.out"), onB("two.out")},
             {onA("three.out"), onB("three.out")}});
    std::string out;
    std::string id;
    ASSERT_EQ(submit(out, id), 0) << out << b->log();
    for (const char* name : {"one.out", "two.out", "three.out"}) {
        owned(onB(name), std::string(name) + " bytes\n");
    }
    endOnB(id);
    EXPECT_TRUE(mailOnA("8394-866 Cannot open output file"))
        << schedd_test::files_text(mailA.path()) << a->log();
    EXPECT_TRUE(b->waitForLog("Receiver is NOT READY to transmit file " + onB("two.out"))) << b->log();
    EXPECT_EQ(harness::read_file(onA("one.out")), "one.out bytes\n");
    EXPECT_FALSE(exists(work.file("locked/two.out")));
    EXPECT_FALSE(exists(onA("three.out")));
    EXPECT_TRUE(harness::eventually([&] { return spool_jobs(b->spool).empty(); }, kWaitMs)) << b->log();
    for (const char* name : {"one.out", "two.out", "three.out"}) {
        EXPECT_TRUE(exists(onB(name))) << name;
    }
    EXPECT_EQ(schedd_test::files_text(mailA.path()).find("have been successfully copied"), std::string::npos);
}

// An input file the owner's child on A cannot open refuses the job with the child's reason, which kzsubmit
// prints; nothing of the job stays on either cluster.
TEST_F(ClusterFiles, AnInputThatCannotBeReadRefusesTheJob) {
    owned(onA("one.in"), "first input\n");
    job({{onA("one.in"), onB("one.in")}, {onA("missing.in"), onB("missing.in")}}, {});
    std::string out;
    std::string id;
    EXPECT_EQ(submit(out, id), 1) << out << a->log() << b->log();
    EXPECT_NE(out.find("8394-868 Cannot open the input file " + onA("missing.in")), std::string::npos) << out;
    EXPECT_TRUE(b->waitForLog("Sender is NOT READY to transmit file " + onB("missing.in"))) << b->log();
    EXPECT_TRUE(harness::eventually([&] { return spool_jobs(a->spool).empty(); }, kWaitMs)) << a->log();
    EXPECT_TRUE(
        harness::eventually([&] { return spool_jobs(b->spool).empty() && !exists(onB("one.in")); }, kWaitMs))
        << b->log();
}

// Over the link from B, A takes output files only for a job submitted on A, of a user with an account
// on A that is not root's; anything else is answered 2 before any file.
TEST_F(ClusterFiles, ATakesOutputFilesOnlyForItsOwnJobsOfAnAccountHere) {
    const struct {
        const char* what;
        const char* cluster;
        const char* user;
        bool info;
    } cases[] = {
        {"no cluster information", "A", "nobody", false},
        {"a job of another cluster", "C", "nobody", true},
        {"root's", "A", "root", true},
        {"a user without an account here", "A", "no-such-user-here", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SslSecurity ssl;
        std::string why;
        std::unique_ptr<ClientStream> link =
            schedd_test::open_link(ssl, certB, ca->certificate(), kHostB, sslA, "A", why);
        ASSERT_NE(link, nullptr) << why << a->log();
        Job* job = schedd_test::make_job("localhost", 7, 1, 0);
        job->clusterOutputFiles({ClusterFile{string(onA("planted").c_str()), string(onB("x").c_str())}});
        if (c.info) {
            auto* info = new ClusterInfo();
            info->submittingCluster = c.cluster;
            info->submittingUser = c.user;
            job->clusterInfo(info);
        }
        unsigned int word = kz_route_word(KIND_SCHEDD, KIND_SCHEDD, 58);
        Element* e = job;
        link->encode();
        link->set_command(word);
        ASSERT_TRUE(link->route(word) && link->route(e) && link->endofrecord(1));
        int ack = -1;
        link->decode();
        EXPECT_TRUE(link->skiprecord() && link->route(ack)) << a->log();
        delete job;
        EXPECT_EQ(ack, 2);
        MungeCredential::setLocalHost(nullptr);
    }
    EXPECT_FALSE(exists(onA("planted")));
}

// No job manager of A answers: B tries each of them (six attempts), gives up with the text it mails to the
// owner on A, ends the job and keeps its outputs.
TEST_F(ClusterFiles, WhenNoJobManagerOfAAnswersBGivesUpAndKeepsItsOutputs) {
    job({}, {{onA("one.out"), onB("one.out")}});
    std::string out;
    std::string id;
    ASSERT_EQ(submit(out, id), 0) << out << b->log();
    owned(onB("one.out"), "kept\n");
    a.reset();
    endOnB(id);
    const std::string gave_up = "The transaction to copy output files for job " + id +
                                " failed to connect to a remote Schedd for cluster A.";
    EXPECT_TRUE(b->waitForLog(gave_up, 120000)) << b->log();
    EXPECT_TRUE(harness::eventually([&] { return spool_jobs(b->spool).empty(); }, kWaitMs)) << b->log();
    EXPECT_EQ(harness::read_file(onB("one.out")), "kept\n");
    EXPECT_FALSE(exists(onA("one.out")));
}

}  // namespace
