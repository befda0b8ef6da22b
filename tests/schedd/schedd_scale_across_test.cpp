// A scale-across job's distribution and job maps, with real job managers of two clusters on this machine
// (two_clusters.h: A, the scale-across main cluster, with B and C configured; C has no inbound job manager)
// and A's negotiator stand-in. The test speaks as A's central manager: 35 makes A's job a scale-across one,
// 173 distributes it, 108 delivers the job maps.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/Element.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/stream/NetStream.h"
#include "tests/frame/frame_client.h"
#include "tests/schedd/schedd_cluster.h"
#include "tests/schedd/two_clusters.h"

namespace {

using schedd_test::kWaitMs;

class ScaleAcross : public schedd_test::TwoClusters {
protected:
    void SetUp() override {
        stanzaA = "  MAIN_SCALE_ACROSS_CLUSTER = true\n";
        TwoClusters::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(schedd_test::nobody_ids(nobodyUid, nobodyGid));
        ASSERT_TRUE(startNegotiator(negotiatorA, *a, "cmA"));
        ::chmod(work.path().c_str(), 0755);
        std::ofstream(work.file("task.sh")) << "#!/bin/sh\necho ran\n";
        ::chmod(work.file("task.sh").c_str(), 0755);
        std::ofstream(work.file("job.cmd"))
            << "#KZ job_name = across\n#KZ executable = " << work.file("task.sh") << "\n#KZ queue\n";
    }
    void TearDown() override {
        negotiatorA.stop();
        TwoClusters::TearDown();
    }

    std::string submit() {
        std::string out;
        EXPECT_EQ(runKzsubmit(nobodyUid, nobodyGid, out, "job.cmd", 30), 0) << out;
        std::size_t at = out.find("localhost.");
        return at == std::string::npos ? std::string() : out.substr(at, out.find_first_of("\" ", at) - at);
    }

    // A transaction to A from this machine as a daemon of that kind: the int answer, -99 when none came.
    template <class Body>
    int toA(int kind, int code, Body body, const char* host = "localhost") {
        MungeCredential::setLocalHost(host);
        frame_test::Client c;
        std::string why;
        EXPECT_TRUE(c.connectTcp(a->streamPort, kind, &why)) << why;
        int answer = -99;
        if (c.begin(code, kind, KIND_SCHEDD) && body(c.stream()) && c.send() && c.reply()) {
            c.stream().decode();
            if (!c.stream().route(answer)) {
                answer = -99;
            }
        }
        c.endTransmission();
        MungeCredential::setLocalHost(nullptr);
        return answer;
    }

    int distribute(const std::string& job, const std::vector<std::string>& clusters) {
        return toA(KIND_CENTRAL_MANAGER, 173, [&](NetRecordStream& s) {
            string id(job.c_str());
            Vector<string> names(0, 5);
            for (const std::string& n : clusters) {
                names.insert(string(n.c_str()));
            }
            ArrayElement list(names);
            Element* e = &list;
            return s.route(id) && s.route(e);
        });
    }

    // 108 for the cluster with a job map and, when cred is not null, a credential map.
    int jobMap(const std::string& job, const char* cluster, const char* map, const char* cred,
               const char* host = "localhost") {
        return toA(
            KIND_CENTRAL_MANAGER, 108,
            [&](NetRecordStream& s) {
                string name(cluster);
                string id(job.c_str());
                int with_map = 1;
                int with_cred = cred != nullptr ? 1 : 0;
                datum m{const_cast<char*>(map), static_cast<int>(std::strlen(map))};
                datum c{const_cast<char*>(cred != nullptr ? cred : ""),
                        cred != nullptr ? static_cast<int>(std::strlen(cred)) : 0};
                return s.route(name) && s.route(id) && s.route(with_map) && s.route(&m) &&
                       s.route(with_cred) && (cred == nullptr || s.route(&c));
            },
            host);
    }

    // The central manager changes the job's step into a scale-across one (cluster option, kind 16).
    bool makeScaleAcross(const std::string& job) {
        KzModifyParms parms;
        parms.stepIds().insert(string((job + ".0").c_str()));
        parms.addText(16, string("scale_across"));
        MungeCredential::setLocalHost("localhost");
        frame_test::Client cm;
        bool sent = cm.connectTcp(a->streamPort, KIND_CENTRAL_MANAGER) &&
                    cm.begin(35, KIND_CENTRAL_MANAGER, KIND_SCHEDD) && parms.route(cm.stream()) && cm.send();
        cm.endTransmission();
        MungeCredential::setLocalHost(nullptr);
        return sent;
    }

    harness::Child negotiatorA;
    int nobodyUid = -1;
    int nobodyGid = -1;
};

// A job without cluster information is not distributed; once it is a scale-across job, 173 naming B, an
// unconfigured X and C (no inbound job manager) sends the job to B alone, which becomes the step's only step
// cluster; the job stays here. 108 stores B's maps (1), refuses a cluster that is not a step cluster and an
// unknown job (0), and is taken from the central manager only. After a restart the step cluster, which
// holds a job map, is back.
TEST_F(ScaleAcross, TheDistributionFillsTheStepClustersAndTheJobMapsAreKept) {
    const std::string job = submit();
    ASSERT_FALSE(job.empty());
    EXPECT_EQ(distribute(job, {"B"}), 2);
    EXPECT_EQ(distribute("localhost.999", {"B"}), 1);
    ASSERT_TRUE(makeScaleAcross(job));
    int answer = -1;
    ASSERT_TRUE(harness::eventually(
        [&] {
            return (answer = distribute(job, {"B", "X", "C"})) != 2;
        },
        kWaitMs))
        << a->log();
    EXPECT_EQ(answer, 0);
    EXPECT_TRUE(a->waitForLog("The remote cluster \"X\" is not configured.")) << a->log();
    EXPECT_TRUE(a->waitForLog("8393-259 No inbound_hosts are configured for the remote cluster \"C\"."))
        << a->log();
    EXPECT_TRUE(a->waitForLog("sending " + job + " to: B  ")) << a->log();
    // B takes no distribution (ack 5): the job stays on A. A's central manager hears of each cluster the job
    // did not reach: X and C from the distribution (flag 0), B from its refusal (flag 1).
    EXPECT_TRUE(a->waitForLog("Remote Schedd " + std::string(schedd_test::kHostB) + " is not configured"))
        << a->log();
    for (const char* failed : {"X failed (flag 0)", "C failed (flag 0)", "B failed (flag 1)"}) {
        const std::string line = "Distribution of step " + job + ".0 to cluster " + failed;
        EXPECT_TRUE(harness::eventually(
            [&] { return harness::read_file(work.file("cmA.log")).find(line) != std::string::npos; },
            kWaitMs))
            << line << "\n"
            << harness::read_file(work.file("cmA.log"));
    }

    EXPECT_EQ(jobMap(job, "C", "map-C", nullptr), 0);
    EXPECT_EQ(jobMap("localhost.999", "B", "map-B", "cred-B"), 0);
    EXPECT_EQ(jobMap(job, "B", "map-B", "cred-B"), 1);
    EXPECT_EQ(jobMap(job, "B", "map-B2", nullptr), 1);
    // From a host that is not the central manager: refused without an answer.
    EXPECT_EQ(jobMap(job, "B", "map-B3", nullptr, "elsewhere"), -99);

    ::truncate(a->logFile.c_str(), 0);
    a->startSchedd({"--machine=localhost"});
    ASSERT_TRUE(a->waitStarted()) << a->log();
    EXPECT_EQ(jobMap(job, "B", "map-B4", nullptr), 1) << a->log();
    EXPECT_EQ(jobMap(job, "C", "map-C", nullptr), 0);
}

}  // namespace
