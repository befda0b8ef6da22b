// The master's checkpoint orders (94) with real processes: the helper beside the configured starter runs as
// the job's owner with the PolyFold job id and the checkpoint file as its arguments, and the start and the
// end (with the helper's error output) go back to the execution daemon of the order (the stand-in logs the
// updates); orders from a sender that is not that execution daemon, and an owner who is root, run nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "kzrapi/model/CkptParms.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/stream/RouteWord.h"
#include "tests/frame/frame_client.h"
#include "tests/master/master_cluster.h"

namespace {

using master_test::kWaitMs;

class MasterCkpt : public master_test::NodeTest {
protected:
    void SetUp() override {
        NodeTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        register_model_allocators();
        MungeCredential::setLocalHost(node.host.c_str());
        bin = node.dir.file("bin");
        ckpt = node.dir.file("ckpt");
        ::mkdir(bin.c_str(), 0755);
        ::mkdir(ckpt.c_str(), 0777);
        ::chmod(ckpt.c_str(), 0777);
        ASSERT_EQ(harness::run({"/bin/cp", "/bin/true", bin + "/Kelda_starter"}).status, 0);
        ASSERT_EQ(harness::run({"/bin/cp", TEST_PFDQ_CHECKPOINT, bin + "/kz_pfdq-checkpoint"}).status, 0);
        ::chmod((bin + "/kz_pfdq-checkpoint").c_str(), 0755);
        node.starter = bin + "/Kelda_starter";
        node.schedd = false;
        node.masterDebug = "D_SCHEDULER D_CKPT";
    }

    // Sends an order for step <id> with PolyFold job id <id>, owned by uid/user, as the daemon kind given,
    // naming host as the requesting machine.
    bool sendOrder(const std::string& id, int kind, const std::string& host, int uid, const char* user,
                   int order = 1) {
        Ref<PolyfoldCkptParms> p(new PolyfoldCkptParms(0), "test");
        p->stepId(id.c_str());
        p->host(host.c_str());
        p->kind(order);
        p->polyfoldJobId(id.c_str());
        p->ckptDirectory(ckpt.c_str());
        Ref<Credential> owner(new Credential(uid, uid == 0 ? 0 : 65534, user, uid == 0 ? "root" : "nogroup"),
                              "test");
        p->credential(owner.get());
        frame_test::Client c;
        Element* e = p.get();
        return c.connectTcp(node.masterPort, kind) && c.begin(94, kind, KIND_MASTER) && c.stream().route(e) &&
               c.send();
    }
    std::string startdLog() const { return node.log(node.startdLogFile); }
    bool waitStartd(const std::string& text) const { return node.waitForLog(node.startdLogFile, text); }

    std::string bin;
    std::string ckpt;
};

TEST_F(MasterCkpt, HelperRunsAsTheOwnerAndItsEndReachesTheExecutionDaemon) {
    ASSERT_TRUE(startWithDaemons().ok) << node.masterLog();
    ASSERT_TRUE(sendOrder("node.1.0", KIND_STARTD, node.host, 65534, "nobody"));
    EXPECT_TRUE(waitStartd("TEST_STARTD: ckpt step=node.1.0 event=1 ")) << startdLog() << node.masterLog();
    EXPECT_TRUE(
        waitStartd("TEST_STARTD: ckpt step=node.1.0 event=3 rc=0 message=checkpoint of node.1.0 taken"))
        << startdLog() << node.masterLog();
    // Neither checkpoint file existed: the first goes to ckpt_0. No "-k" for an order of kind 1.
    std::string out = harness::read_file(ckpt + "/node.1.0.out");
    EXPECT_EQ(out.rfind("uid=65534 euid=65534 gid=65534 groups=", 0), 0u) << out;
    EXPECT_NE(out.find(" args=node.1.0 " + ckpt + "/ckpt_0\n"), std::string::npos) << out;
    EXPECT_TRUE(node.waitForLog(node.masterLogFile, "CKPT: kz_pfdq-checkpoint exits with rc=0, termsig=0"));
}

// An abort order (kind 6) for a step whose checkpoint helper still runs ends the helper with SIGINT, and
// its end reaches the execution daemon.
TEST_F(MasterCkpt, AnAbortEndsTheRunningHelperWithAnInterrupt) {
    ASSERT_TRUE(startWithDaemons().ok) << node.masterLog();
    const std::string id = "node.5.slow";
    ASSERT_TRUE(sendOrder(id, KIND_STARTD, node.host, 65534, "nobody"));
    EXPECT_TRUE(
        harness::eventually([&] { return !harness::read_file(ckpt + "/" + id + ".out").empty(); }, kWaitMs))
        << node.masterLog();
    ASSERT_TRUE(sendOrder(id, KIND_STARTD, node.host, 65534, "nobody", CkptParms::CKPT_ABORT));
    EXPECT_TRUE(node.waitForLog(node.masterLogFile,
                                "CKPT: ABORT checkpoint for step " + id + ". Sending SIGINT to pid"))
        << node.masterLog();
    EXPECT_TRUE(node.waitForLog(node.masterLogFile, "CKPT: kz_pfdq-checkpoint exits with rc=0, termsig=2"))
        << node.masterLog();
    EXPECT_TRUE(waitStartd("TEST_STARTD: ckpt step=" + id + " event=3 ")) << startdLog() << node.masterLog();
}

// Orders from a sender that is not the execution daemon they name, and an order whose owner is root: no
// helper runs, and only the root owner's order (from its own execution daemon) is answered, with the
// refusal as the helper's end.
TEST_F(MasterCkpt, RefusedSendersAndARootOwnerRunNothing) {
    ASSERT_TRUE(startWithDaemons().ok) << node.masterLog();
    struct Case {
        const char* id;
        int kind;
        std::string host;
        int uid;
        const char* user;
        const char* master_line;
    };
    const Case cases[] = {
        {"node.2.0", KIND_SCHEDD, node.host, 65534, "nobody", "only an execution daemon sends it"},
        {"node.3.0", KIND_STARTD, "localhost", 65534, "nobody", "but came from"},
        {"node.4.0", KIND_STARTD, node.host, 0, "root", "CKPT: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_TRUE(sendOrder(c.id, c.kind, c.host, c.uid, c.user));
        EXPECT_TRUE(node.waitForLog(node.masterLogFile, c.master_line)) << node.masterLog();
    }
    EXPECT_TRUE(waitStartd("TEST_STARTD: ckpt step=node.4.0 event=3 rc=1 "))
        << startdLog() << node.masterLog();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_NE(::access((ckpt + "/" + c.id + ".out").c_str(), F_OK), 0);
    }
    EXPECT_EQ(node.count(node.startdLogFile, "ckpt step=node.2.0"), 0) << startdLog();
    EXPECT_EQ(node.count(node.startdLogFile, "ckpt step=node.3.0"), 0) << startdLog();
    EXPECT_EQ(node.count(node.masterLogFile, "CKPT: Invoking"), 1) << node.masterLog();
}

}  // namespace
