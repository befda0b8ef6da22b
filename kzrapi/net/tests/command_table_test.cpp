// The command table and CommandDriver<T>::run: lookup, the default table, unknown codes, the sender rules
// and the filter refusal, the transaction counters of kinds 2 and 3, the result, references and the
// control lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/net/CommandTable.h"
#include "kzrapi/net/ServerConnection.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/thread/Thread.h"

namespace {

// What the probe transactions saw, reset by each test.
struct Seen {
    int constructed = 0;
    int destroyed = 0;
    int worked = 0;
    void* data = nullptr;
    bool had_control = false;
};
Seen seen;

// The class under the driver: its filter answer and its work's status come from the entry's data.
struct Behaviour {
    int filter = 0;
    int status_after_work = 1;
    int reruns = 0;  // reExecute answers 0 this many times
};

struct Probe : InboundTransAction {
    Probe(NetRecordStream* s, Machine* m) : InboundTransAction(3, s, m) { ++seen.constructed; }
    ~Probe() override { ++seen.destroyed; }
    Behaviour* behaviour() const { return static_cast<Behaviour*>(data()); }
    int commandFilter() override { return behaviour()->filter; }
    int reExecute() override {
        InboundTransAction::reExecute();
        if (behaviour()->reruns > 0) {
            --behaviour()->reruns;
            return 0;
        }
        return 1;
    }
    void do_command() override {
        ++seen.worked;
        seen.data = data();
        seen.had_control = Thread::holdsControl();
        status = behaviour()->status_after_work;
    }
};

int always_true(KzStream&, Machine*, void*) {
    return 1;
}

class Driver : public ::testing::Test {
protected:
    void SetUp() override {
        seen = Seen{};
        FileDesc* ends[2];
        ASSERT_EQ(FileDesc::socketpair(ends), 0);
        stream_ = std::make_unique<AcceptedStream>(ends[0]);
        other_.reset(ends[1]);
        machine_ = Machine::find_machine("driver-peer.example", 1);
    }
    void TearDown() override {
        machine_->rel_ref("test");
        Machine::clear_table();
    }
    int counts(int kind) const { return machine_->transactionCount(kind); }

    std::unique_ptr<AcceptedStream> stream_;
    std::unique_ptr<FileDesc> other_;
    Machine* machine_ = nullptr;
};

}  // namespace

TEST(CommandTable, EntriesByCodeAndTheDefaultTable) {
    CommandTable table;
    EXPECT_EQ(table.set(0, "EOT", always_true), -1);
    EXPECT_EQ(table.set(CommandTable::kMaxCode + 1, "TooBig", always_true), -1);
    EXPECT_EQ(table.set(5, "NoDriver", nullptr), -1);
    EXPECT_EQ(table.size(), 0);

    int tag = 0;
    ASSERT_EQ(table.set(34, "JobArrived", always_true, &tag), 0);
    ASSERT_EQ(table.set(34, "JobArrivedAgain", always_true, &tag), 0);  // replaces, still one entry
    EXPECT_EQ(table.size(), 1);
    ASSERT_NE(table.find(34), nullptr);
    EXPECT_STREQ(table.name(34), "JobArrivedAgain");
    EXPECT_EQ(table.find(34)->data, &tag);
    EXPECT_EQ(table.find(33), nullptr);
    EXPECT_EQ(table.find(-1), nullptr);
    EXPECT_EQ(table.find(1000000), nullptr);
    EXPECT_STREQ(table.name(33), "Unknown Transaction");

    // A code served by every program: found through the default table, overridden by the process's.
    ASSERT_EQ(CommandTable::frameworkDefaults().set(111, "FrameworkDefault", always_true), 0);
    EXPECT_STREQ(table.name(111), "FrameworkDefault");
    EXPECT_EQ(table.find(111), nullptr);
    ASSERT_NE(table.lookup(111), nullptr);
    table.set(111, "Own", always_true);
    EXPECT_STREQ(table.name(111), "Own");
    CommandTable::frameworkDefaults().initialize();

    table.initialize();
    EXPECT_EQ(table.size(), 0);
    EXPECT_EQ(table.find(34), nullptr);
}

TEST(CommandTable, UnknownCodeIsLoggedAndClosesTheConnection) {
    CommandTable table;
    FileDesc* ends[2];
    ASSERT_EQ(FileDesc::socketpair(ends), 0);
    AcceptedStream stream(ends[0]);
    std::unique_ptr<FileDesc> other(ends[1]);
    stream.set_command(kz_route_word(KIND_SCHEDD, KIND_STARTD, 4242));
    LogCapture log;
    EXPECT_EQ(table.dispatch(4242, stream, nullptr, "10.0.0.9:777"), 0);
    EXPECT_TRUE(log.contains("Unknown transaction code 4242 (route word 0x24001092) from 10.0.0.9:777"))
        << log.text();
}

// Each rule of the vocabulary on the identities that matter: root or not, this host or another, the kind.
TEST(SenderRule, EachRuleAdmitsOnlyItsSenders) {
    MungeCredential::setLocalHost("here");
    struct Case {
        int uid;
        const char* host;
        int kind;
        const char* cluster;  // proved by a link from another cluster
        // any peer, any daemon, execution daemon, master of this host, root of this host, root or an
        // administrator (none configured), a link or an execution daemon
        bool admitted[7];
    } cases[] = {
        {0, "node1", KIND_STARTD, "", {true, true, true, false, false, true, true}},
        {1000, "node1", KIND_STARTD, "", {true, false, false, false, false, false, false}},
        {0, "node1", KIND_SCHEDD, "", {true, true, false, false, false, true, false}},
        {0, "here", KIND_MASTER, "", {true, true, false, true, true, true, false}},
        {0, "node1", KIND_MASTER, "", {true, true, false, false, false, true, false}},
        {1000, "here", KIND_MASTER, "", {true, false, false, false, false, false, false}},
        {0, "here", KIND_COMMAND, "", {true, false, false, false, true, true, false}},
        {-1, "", 0, "", {true, false, false, false, false, false, false}},
        {-1, "b1", KIND_SCHEDD, "B", {true, false, false, false, false, false, true}},
    };
    const SenderRule rules[7] = {SenderRule::anyPeer(),
                                 SenderRule::anyDaemon(),
                                 SenderRule::daemon(KIND_STARTD),
                                 SenderRule::localDaemon(KIND_MASTER),
                                 SenderRule::localRoot(),
                                 SenderRule::administrator(),
                                 SenderRule::linkOrDaemon(KIND_STARTD)};
    for (const Case& k : cases) {
        NetRecordStream s(nullptr, false);
        s.set_sender(k.uid, k.uid, k.host, k.kind, "");
        s.set_sender_cluster(k.cluster);
        for (int r = 0; r < 7; ++r) {
            EXPECT_EQ(rules[r].admits(PeerIdentity::of(s)), k.admitted[r])
                << rules[r].describe().data() << ": uid " << k.uid << " " << k.host << " kind " << k.kind;
        }
    }
    // Without a frame no central manager is known: nobody is it.
    NetRecordStream daemon(nullptr, false);
    daemon.set_sender(0, 0, "here", KIND_CENTRAL_MANAGER, "");
    EXPECT_FALSE(SenderRule::centralManager().admits(PeerIdentity::of(daemon)));
    EXPECT_TRUE(SenderRule::own("a region manager").admits(PeerIdentity()));
    EXPECT_STREQ(SenderRule::own("a region manager").describe().data(), "a region manager");
    MungeCredential::setLocalHost(nullptr);
}

// The entry's rule goes before the class's filter: a sender it does not admit is refused and logged, and
// neither the filter nor the work runs; one it admits meets the filter as before.
TEST_F(Driver, TheEntrysSenderRuleRefusesBeforeTheClassFilter) {
    Behaviour admit{0, 1, 0};
    CommandTable table;
    ASSERT_EQ(table.set(3, "Probe", CommandDriver<Probe>::run, &admit, SenderRule::daemon(KIND_SCHEDD)), 0);
    stream_->set_command(kz_route_word(KIND_COMMAND, KIND_STARTD, 3));
    stream_->set_sender(1000, 1000, "driver-peer.example", KIND_COMMAND, "");
    LogCapture log;
    EXPECT_EQ(table.dispatch(3, *stream_, machine_, "peer"), 1);
    EXPECT_EQ(seen.worked, 0);
    EXPECT_TRUE(log.contains(
        ("Transaction Probe (3) is taken only from a daemon of kind " + std::to_string(KIND_SCHEDD)).c_str()))
        << log.text();
    EXPECT_TRUE(log.contains("Filter prevented transaction from executing.\n")) << log.text();
    EXPECT_EQ(counts(2), 1);
    EXPECT_EQ(counts(3), 0);

    stream_->set_sender(0, 0, "driver-peer.example", KIND_SCHEDD, "");
    EXPECT_EQ(table.dispatch(3, *stream_, machine_, "peer"), 1);
    EXPECT_EQ(seen.worked, 1);
    // The class's filter still has its say after the rule.
    admit.filter = 1;
    table.dispatch(3, *stream_, machine_, "peer");
    EXPECT_EQ(seen.worked, 1);
    // A rule with a refusal line of its own logs it after the rule's line, with the sender.
    ASSERT_EQ(table.set(3, "Probe", CommandDriver<Probe>::run, &admit,
                        SenderRule::localRoot().refusalLine("PROBE: ", " may not probe.")),
              0);
    table.dispatch(3, *stream_, machine_, "peer");
    EXPECT_EQ(seen.worked, 1);
    EXPECT_TRUE(log.contains("Transaction Probe (3) is taken only from root on this host.\n")) << log.text();
    EXPECT_TRUE(log.contains(
        ("PROBE: uid 0 kind " + std::to_string(KIND_SCHEDD) + " on driver-peer.example may not probe.\n")
            .c_str()))
        << log.text();
    // The driver run directly, outside a table, has no rule.
    admit.filter = 0;
    stream_->set_sender(1000, 1000, "driver-peer.example", KIND_COMMAND, "");
    CommandDriver<Probe>::run(*stream_, machine_, &admit);
    EXPECT_EQ(seen.worked, 2);
}

TEST_F(Driver, FilterRefusalLogsAndSkipsTheWork) {
    Behaviour refuse{1, 1, 0};
    stream_->set_command(kz_route_word(KIND_COMMAND, KIND_STARTD, 3));
    LogCapture log;
    int result = CommandDriver<Probe>::run(*stream_, machine_, &refuse);
    EXPECT_EQ(seen.worked, 0);
    EXPECT_TRUE(log.contains("Filter prevented transaction from executing.\n")) << log.text();
    EXPECT_TRUE(log.contains("from driver-peer.example (an unauthenticated peer): filter answer 1"))
        << log.text();
    // Counted as received (2), not as failed (3); the connection stands, so the driver goes on.
    EXPECT_EQ(counts(2), 1);
    EXPECT_EQ(counts(3), 0);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(seen.constructed, 1);
    EXPECT_EQ(seen.destroyed, 1);
}

TEST_F(Driver, OutcomesOfTheWork) {
    struct Case {
        const char* what;
        Behaviour behaviour;
        bool lose_connection;
        int worked;
        int kind3;
        int result;
    };
    const Case cases[] = {
        {"work succeeds", {0, 1, 0}, false, 1, 0, 1},
        {"work clears the status word", {0, 0, 0}, false, 1, 1, 0},
        {"reExecute asks twice for another run", {0, 1, 2}, false, 3, 0, 1},
        {"work succeeds on a lost connection", {0, 1, 0}, true, 1, 0, 0},
    };
    int received = 0;
    int failed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seen = Seen{};
        if (c.lose_connection) {
            stream_->markLost();
        }
        Behaviour b = c.behaviour;
        int result = CommandDriver<Probe>::run(*stream_, machine_, &b);
        ++received;
        failed += c.kind3;
        EXPECT_EQ(seen.worked, c.worked);
        EXPECT_EQ(seen.data, &b);
        EXPECT_TRUE(seen.had_control);
        EXPECT_FALSE(Thread::holdsControl());
        EXPECT_EQ(counts(2), received);
        EXPECT_EQ(counts(3), failed);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(seen.destroyed, 1);
    }
}

TEST_F(Driver, ReferenceTracesNameTheDriver) {
    Behaviour ok{0, 1, 0};
    LogCapture log(D_REFCOUNT);
    CommandDriver<Probe>::run(*stream_, machine_, &ok);
    // The driver's full signature names the class, in the compiler's own spelling: "static int
    // CommandDriver<CMD>::run(KzStream&, Machine*, void*) [with CMD = ...Probe]" (gcc) or "static int
    // CommandDriver<...Probe>::run(KzStream &, Machine *, void *) [CMD = ...Probe]" (clang).
    EXPECT_THAT(log.text(),
                ::testing::ContainsRegex("CommandDriver<[^>]*>::run\\(KzStream ?&, Machine ?\\*, "
                                         "void ?\\*\\) \\[(with )?CMD = [^]]*Probe\\]: Transaction\\["))
        << log.text();
    EXPECT_TRUE(log.contains("] reference count incremented to 1\n"));
    EXPECT_TRUE(log.contains("] reference count decremented to 0\n"));
}

TEST_F(Driver, NoPeerMachineCountsNothing) {
    Behaviour fail{0, 0, 0};
    EXPECT_EQ(CommandDriver<Probe>::run(*stream_, nullptr, &fail), 0);
    EXPECT_EQ(seen.worked, 1);
    EXPECT_EQ(counts(2), 0);
}
