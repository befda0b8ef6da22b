// GetHistory against Kelda_schedd as a real process with job accounting on: root fetches the job history
// file whole, and the file is emptied only after the collector acknowledged it; a user who is not an
// administrator is refused and the file stays as it was.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "kzrapi/model/Job.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/stream/NetFile.h"
#include "schedd/History.h"
#include "schedd/HistoryFile.h"
#include "tests/frame/frame_client.h"
#include "tests/schedd/schedd_cluster.h"

namespace {

using schedd_test::Cluster;
using schedd_test::kWaitMs;

// GetHistory on a connected client: kind (-1: none, as a peer at protocol version 89 or below sends), the
// result; after a file (saved at save_as) the acknowledgement ack. -100 when the exchange broke.
int get_history(frame_test::Client& c, int kind, int ack, const std::string& save_as) {
    if (!c.begin(49, KIND_COMMAND, KIND_SCHEDD)) {
        return -100;
    }
    if (kind >= 0 && !c.stream().route(kind)) {
        return -100;
    }
    int result = -100;
    if (!c.send() || !c.reply() || !c.stream().route(result)) {
        return -100;
    }
    if (result != 1) {
        return result;
    }
    NetFile file(save_as.c_str(), c.stream());
    if (file.receiveFile(0600) < 0) {
        return -100;
    }
    c.stream().encode();
    if (!c.stream().route(ack) || !c.stream().endofrecord(1)) {
        return -100;
    }
    return result;
}

class ScheddHistory : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::SuiteMunged::start(); }
    static void TearDownTestSuite() { harness::SuiteMunged::stop(); }

    // A history file of two records, written through the job history file, and the job manager started
    // on it with job accounting on.
    void SetUp() override {
        KELDA_REQUIRE_ROOT(
            "the job manager runs as root: it takes the configuration segment's lock, which is root's");
        history = cluster.dir.file("history");
        Job job;
        job.id("node1.4");
        job.name("prefilled");
        for (int i = 0; i < 2; ++i) {
            Step* s = new Step();
            s->id(string("node1.4.") + ::to_string(static_cast<long long>(i)));
            job.addStep(s);
        }
        // The file written by a history of its own, outside any job manager.
        std::atomic<int> shutting_down{0};
        History accounting(shutting_down);
        JobHistoryFile file(accounting, history.c_str());
        JobStep::cursor_t cursor = nullptr;
        for (Step* s = job.getFirstStep(cursor); s != nullptr; s = job.getNextStep(cursor)) {
            ASSERT_EQ(file.append(s), 0);
        }
        file.close();
        original = harness::read_file(history);
        ASSERT_FALSE(original.empty());

        ASSERT_EQ(cluster.writeConfiguration("ACCT = A_ON\nHISTORY = " + history + "\n"), "");
        cluster.startSchedd();
        ASSERT_TRUE(cluster.waitStarted()) << cluster.log();
    }

    // Waits until the job manager has finished n GetHistory transfers (its trace of the end).
    bool transfersDone(int n) {
        return harness::eventually([&] { return cluster.occurrences("GET_HISTORY: trunc = ") >= n; },
                                   kWaitMs);
    }

    Cluster cluster;
    std::string history;
    std::string original;
};

TEST_F(ScheddHistory, RootFetchesTheFileAndItIsEmptiedOnlyAfterAnAcknowledgement) {
    struct Case {
        int version;
        int kind;
        int ack;
        int result;
        bool emptied;
    } cases[] = {
        // Acknowledgement 0: the file keeps its records.
        {KZ_PROTOCOL_VERSION, 0, 0, 1, false},
        // A peer at version 89 sends no kind and gets the job history; acknowledgement 1 empties it.
        {89, -1, 1, 1, true},
        // Now the file is empty: nothing is sent.
        {KZ_PROTOCOL_VERSION, 0, 1, -1, true},
        // No reservation accounting, so no reservation history file.
        {KZ_PROTOCOL_VERSION, 1, 1, -2, true},
    };
    int done = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "version " << k.version << " kind " << k.kind << " ack " << k.ack);
        frame_test::Client c;
        if (k.version == KZ_PROTOCOL_VERSION) {
            std::string why;
            ASSERT_TRUE(c.connectTcp(cluster.streamPort, KIND_COMMAND, &why)) << why;
        } else {
            string credential;
            string error;
            ASSERT_EQ(MungeCredential::encode(KIND_COMMAND, credential, error), 0) << error.data();
            ASSERT_EQ(c.handshakeWith(cluster.streamPort, credential.data(), k.version, KIND_COMMAND), 1);
        }
        std::string saved = cluster.dir.file("received");
        ::unlink(saved.c_str());
        EXPECT_EQ(get_history(c, k.kind, k.ack, saved), k.result);
        if (k.result == 1) {
            EXPECT_EQ(harness::read_file(saved), original);
        }
        ASSERT_TRUE(transfersDone(++done)) << cluster.log();
        c.endTransmission();
        EXPECT_EQ(harness::read_file(history), k.emptied ? std::string() : original);
    }
    EXPECT_EQ(cluster.occurrences("GET_HISTORY: trunc = 1 ack = 1"), 1);
}

TEST_F(ScheddHistory, AUserWhoIsNotAnAdministratorIsRefused) {
    // The client runs in a child process as nobody (uid 65534) and reports the result through a pipe.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(out[0]);
        int result = -200;
        if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
            frame_test::Client c;
            result = c.connectTcp(cluster.streamPort, KIND_COMMAND) ? get_history(c, 0, 1, "/nonexistent/x")
                                                                    : -300;
            c.endTransmission();
        }
        ssize_t n = ::write(out[1], &result, sizeof result);
        ::_exit(n == sizeof result ? 0 : 1);
    }
    ::close(out[1]);
    int result = 0;
    EXPECT_EQ(::read(out[0], &result, sizeof result), static_cast<ssize_t>(sizeof result));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(result, -3);
    EXPECT_TRUE(cluster.waitForLog("GET_HISTORY:  User is not authorized.")) << cluster.log();
    EXPECT_EQ(cluster.occurrences("GET_HISTORY: Username failed to match admin names."), 1);
    EXPECT_EQ(harness::read_file(history), original);
}

}  // namespace
