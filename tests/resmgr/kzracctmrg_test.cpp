// kzracctmrg against a real job manager: its history file collected into the global file (and emptied
// only after that), an empty file, a host with no job manager, a missing directory and a plain user.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>

#include "tests/resmgr/resmgr_cluster.h"

namespace resmgr_test {
namespace {

constexpr int kNobody = 65534;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The files of dir whose names begin with prefix.
std::vector<std::string> files_of(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (struct dirent* e = ::readdir(d)) {
            if (std::string(e->d_name).rfind(prefix, 0) == 0) {
                out.push_back(dir + "/" + e->d_name);
            }
        }
        ::closedir(d);
    }
    return out;
}

class Kzracctmrg : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::SuiteMunged::start(); }
    static void TearDownTestSuite() { harness::SuiteMunged::stop(); }
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "kzracctmrg's tests need root (daemons run as root)";
        }
        global = cluster.dir.file("global");
        ASSERT_EQ(::mkdir(global.c_str(), 0755), 0);
        ASSERT_EQ(cluster.writeConfiguration("ACCT = A_ON\nGLOBAL_HISTORY = " + global + "\n"), "");
    }
    // The job manager up with that history file.
    void startJobManager(const std::string& history) {
        std::ofstream(cluster.spool + "/history") << history;
        cluster.startResmgr();
        ASSERT_TRUE(cluster.waitResmgr()) << cluster.log();
        cluster.startNegotiator();
        cluster.startSchedd();
        ASSERT_TRUE(cluster.waitForScheddLog("Setting job key range to 00010000")) << cluster.scheddLog();
    }
    harness::Outcome run(const std::vector<std::string>& words, int uid = -1) {
        return cluster.command(KZRACCTMRG, words, uid);
    }

    Cluster cluster;
    std::string global;
};

TEST_F(Kzracctmrg, CollectsTheHistoryIntoTheGlobalFileAndOnlyThenEmptiesIt) {
    const std::string records = "record one\nrecord two\n";
    startJobManager(records);

    // A plain user is refused before any host is asked: nothing is emptied.
    harness::Outcome user = run({"-h", cluster.host}, kNobody);
    EXPECT_EQ(user.status, 1);
    EXPECT_TRUE(
        has(user.out, "8393-025 Only the Keldane administrator is permitted to issue this command.\n"))
        << user.out << user.err;
    EXPECT_EQ(harness::read_file(cluster.spool + "/history"), records);

    // The host with a job manager gives its file; "nodeA" has none: reported, and the run fails.
    harness::Outcome o = run({"-h", cluster.host, "nodeA"});
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_TRUE(has(o.out, "kzracctmrg: History transferred successfully from " + cluster.host + " (" +
                               std::to_string(records.size()) + " bytes)\n"))
        << o.out << o.err;
    EXPECT_TRUE(has(o.out, "8393-021 Cannot connect to Kelda_schedd on host nodeA")) << o.out;
    std::vector<std::string> made = files_of(global, "globalhist.");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(harness::read_file(made[0]), records);
    struct stat st {};
    ASSERT_EQ(::stat(made[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(
        harness::eventually([&] { return harness::read_file(cluster.spool + "/history").empty(); }, kWaitMs));

    // Now empty: said so, the next host asked, and no failure.
    harness::Outcome empty = run({"-h", cluster.host});
    EXPECT_EQ(empty.status, 0) << empty.out << empty.err;
    EXPECT_TRUE(has(empty.out, "kzracctmrg: History file has a length of 0 on host " + cluster.host + ".\n"))
        << empty.out;
    // The global file of the minute is appended to, never cut.
    EXPECT_EQ(harness::read_file(files_of(global, "globalhist.")[0]), records);
}

TEST_F(Kzracctmrg, CommandLineAndDirectory) {
    ASSERT_EQ(cluster.writeConfiguration("GLOBAL_HISTORY =\n"), "");
    const std::string usage =
        "kzracctmrg: Usage: kzracctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] \n";
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string out;
    } cases[] = {
        {{"-R", "-?"}, 0, usage},
        {{"nodeA"}, 1, usage},
        {{"-x"}, 1, usage},
        {{"-h", "nodeA"}, 1, "8393-152 GLOBAL_HISTORY is not specified in config file\n"},
        // With -d the directory is there; nodeA has no job manager.
        {{"-h", "nodeA", "-d", global}, 1, "8393-021 Cannot connect to Kelda_schedd on host nodeA"},
    };
    for (const Case& c : cases) {
        harness::Outcome o = run(c.words);
        EXPECT_EQ(o.status, c.status) << o.out << o.err;
        EXPECT_TRUE(has(o.out, c.out)) << o.out << o.err;
    }
}

}  // namespace
}  // namespace resmgr_test
