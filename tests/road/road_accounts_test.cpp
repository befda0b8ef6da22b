// A changed account on a running job manager: a group added to the submitting user after the job manager
// looked the user up is not yet the job manager's (the job it takes next gets the groups it read before)
// until it reads its configuration again (SIGHUP): the next job after it has the group.
// The system's group file is changed (a group of this test's own, the user nobody added to it) and put back.
#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/harness/harness.h"
#include "tests/road/road_cluster.h"

namespace {

const char* kJob =
    "#!/bin/sh\n"
    "#KZ executable = /bin/true\n"
    "#KZ hold = user\n"
    "#KZ queue\n";

int run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

class Accounts : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::SuiteMunged::start(); }
    static void TearDownTestSuite() { harness::SuiteMunged::stop(); }
    void SetUp() override {
        KELDA_REQUIRE_ROOT(
            "the daemons run as root, the jobs as nobody, and the test changes the group file");
        group = "kzrd" + std::to_string(::getpid());
        ASSERT_EQ(run("groupadd " + group), 0);
        struct group* g = ::getgrnam(group.c_str());
        ASSERT_NE(g, nullptr);
        gid = static_cast<int>(g->gr_gid);
    }
    void TearDown() override {
        if (!group.empty()) {
            run("gpasswd -d nobody " + group);
            run("groupdel " + group);
        }
    }
    // The job's number from its id ("host.N").
    static int number(const std::string& id) { return std::atoi(id.c_str() + id.rfind('.') + 1); }
    bool hasGroup(const std::string& id) const {
        const std::vector<int> groups = cluster.queuedJobGroups(number(id));
        return std::find(groups.begin(), groups.end(), gid) != groups.end();
    }
    bool logged(const char* text) const {
        return harness::read_file(cluster.dir.file("log/ScheddLog")).find(text) != std::string::npos;
    }
    int gid = -1;
    std::string group;
    road::Cluster cluster;
};

// The stored jobs (held, so that they stay) show the groups the job manager gave them: the user's groups as
// it read them for the first job, kept for the second (the group was added between them), read afresh after
// SIGHUP for the third.
TEST_F(Accounts, AnAddedGroupIsTheJobManagersAtOnceAfterSighup) {
    std::string why;
    ASSERT_TRUE(cluster.start(why, false)) << why;
    cluster.userFile("job.cmd", kJob, 0755);
    const std::string first = cluster.submit("job.cmd", why);
    ASSERT_FALSE(first.empty()) << why;

    ASSERT_EQ(run("gpasswd -a nobody " + group), 0);
    const std::string second = cluster.submit("job.cmd", why);
    ASSERT_FALSE(second.empty()) << why;

    cluster.schedd.signal(SIGHUP);
    ASSERT_TRUE(
        harness::eventually([&] { return logged("Read the cluster configuration again"); }, road::kWaitMs))
        << cluster.logs();
    const std::string third = cluster.submit("job.cmd", why);
    ASSERT_FALSE(third.empty()) << why;
    cluster.stop();

    ASSERT_FALSE(cluster.queuedJobGroups(number(first)).empty());
    EXPECT_FALSE(hasGroup(first));
    EXPECT_FALSE(hasGroup(second));
    EXPECT_TRUE(hasGroup(third)) << cluster.logs();
}

}  // namespace
