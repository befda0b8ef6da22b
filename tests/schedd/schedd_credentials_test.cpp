// The credential of a step's job for the daemon that runs it (81 SendCredentials), with a real job manager:
// a credential that needs a proxy gets one stand-in process for the step however often it is asked for,
// and the stand-in is sent SIGTERM when the step record goes; a daemon on no machine of the step gets
// nothing.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "kzrapi/model/Credential.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/MungeCredential.h"
#include "tests/frame/frame_client.h"
#include "tests/schedd/schedd_cluster.h"

namespace {

using schedd_test::Cluster;
using schedd_test::kWaitMs;

class SendCredentials : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::SuiteMunged::start(); }
    static void TearDownTestSuite() { harness::SuiteMunged::stop(); }
    void SetUp() override {
        KELDA_REQUIRE_ROOT("the job manager runs as root: it takes the configuration segment's lock");
        ::signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(cluster.writeConfiguration(), "");
        cluster.startSchedd({"--machine=localhost"});
        ASSERT_TRUE(cluster.waitStarted()) << cluster.log();
    }
    void TearDown() override { MungeCredential::setLocalHost(nullptr); }

    // A job of one step whose credential has the flag word flags, started by the central manager on the
    // machine localhost: the step id.
    std::string startedStep(int flags) {
        std::string exe = cluster.dir.file("program.sh");
        std::ofstream(exe) << "#!/bin/sh\necho hello\n";
        std::string jcf = cluster.dir.file("job.cmd");
        std::ofstream(jcf) << "#KZ queue\n";
        std::string host;
        int number = -1;
        EXPECT_TRUE(schedd_test::get_jobid(cluster.streamPort, host, number));
        Job* job = schedd_test::make_job(host, number, 1, 1);
        job->credential()->flags(flags);
        std::string step = std::string(job->id().data()) + ".0";
        schedd_test::Submission sub = schedd_test::send_job(cluster.streamPort, job, {exe}, jcf);
        EXPECT_EQ(sub.a1, 1) << cluster.log();
        MungeCredential::setLocalHost("localhost");
        frame_test::Client cm;
        EXPECT_TRUE(cm.connectTcp(cluster.streamPort, KIND_CENTRAL_MANAGER));
        EXPECT_EQ(schedd_test::job_start(cm, step, "localhost"), 1) << cluster.log();
        cm.endTransmission();
        MungeCredential::setLocalHost(nullptr);
        return step;
    }

    // SendCredentials as the execution daemon of host: the credential's user name, "-" when nothing came
    // (answered false: none is waited for).
    std::string ask(const char* host, const std::string& step, bool answered = true, int kind = KIND_STARTD) {
        MungeCredential::setLocalHost(host);
        frame_test::Client c;
        std::string why;
        EXPECT_TRUE(c.connectTcp(cluster.streamPort, kind, &why)) << why;
        string id(step.c_str());
        std::string user = "-";
        Element* e = nullptr;
        if (c.begin(81, kind, KIND_SCHEDD) && c.stream().route(id) && c.send() && answered && c.reply()) {
            c.stream().decode();
            if (Element::route_decode(c.stream(), e) && e != nullptr) {
                if (auto* cred = dynamic_cast<Credential*>(e)) {
                    user = cred->userName().data();
                }
                kz_discard_received(e);
            }
        }
        c.endTransmission();
        MungeCredential::setLocalHost(nullptr);
        return user;
    }

    // The pid of the step's proxy stand-in from the log, -1 before it started.
    int proxyPid(const std::string& step) const {
        std::string line = "The credential proxy of step " + step + " runs as process ";
        std::string log = cluster.log();
        std::size_t at = log.find(line);
        return at == std::string::npos ? -1 : std::stoi(log.substr(at + line.size()));
    }

    Cluster cluster;
};

TEST_F(SendCredentials, TwoRequestsStartOneProxyThatEndsWithTheStepRecord) {
    const std::string step = startedStep(Credential::PROXY);
    const std::string owner = ::getuid() == 0 ? "root" : "";
    EXPECT_EQ(ask("localhost", step), owner) << cluster.log();
    EXPECT_EQ(ask("localhost", step), owner) << cluster.log();
    EXPECT_EQ(cluster.occurrences("The credential proxy of step " + step + " runs as process"), 1)
        << cluster.log();
    const int pid = proxyPid(step);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), 0);
    // The job's removal ends the step record: its proxy is sent SIGTERM and ends.
    MungeCredential::setLocalHost("localhost");
    frame_test::Client cm;
    ASSERT_TRUE(cm.connectTcp(cluster.streamPort, KIND_CENTRAL_MANAGER));
    string id(step.c_str());
    string user("root");
    ASSERT_TRUE(cm.begin(6, KIND_CENTRAL_MANAGER, KIND_SCHEDD) && cm.stream().route(id) &&
                cm.stream().route(user) && cm.send());
    cm.endTransmission();
    MungeCredential::setLocalHost(nullptr);
    EXPECT_TRUE(cluster.waitForLog(step + ": The credential proxy process " + std::to_string(pid) +
                                   " is sent signal 15."))
        << cluster.log();
    EXPECT_TRUE(harness::eventually([&] { return ::kill(pid, 0) != 0; }, kWaitMs));
}

TEST_F(SendCredentials, ACredentialWithoutTheProxyFlagGoesWithoutAProxyAndOnlyToTheStepsMachines) {
    const std::string step = startedStep(0);
    EXPECT_NE(ask("localhost", step), "-") << cluster.log();
    EXPECT_EQ(cluster.occurrences("The credential proxy of step"), 0);
    // A daemon of another machine, and a step that does not exist, get nothing.
    EXPECT_EQ(ask("elsewhere", step, false), "-");
    EXPECT_TRUE(cluster.waitForLog("SEND_CREDENTIALS: elsewhere is no machine of step " + step))
        << cluster.log();
    EXPECT_EQ(ask("localhost", "nowhere.1.0", false), "-");
    // A user's command on the step's machine is no daemon.
    EXPECT_EQ(ask("localhost", step, false, KIND_COMMAND), "-");
    EXPECT_TRUE(cluster.waitForLog("SEND_CREDENTIALS: ")) << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("is refused: only a daemon of a machine of the step asks."))
        << cluster.log();
    EXPECT_TRUE(
        cluster.waitForLog("SEND_CREDENTIALS: Unable to find step nowhere.1.0 requested by localhost."));
}

}  // namespace
