// The election rules of one manager kind, on a host that records what the election asks of its master.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/Ref.h"
#include "master/elections/ElectionCommands.h"
#include "master/elections/ManagerElection.h"

namespace {

// One transaction the election handed to queueToMaster, copied into plain values so that a test
// can compare it after the transaction is gone. The body stays empty for anything but a
// ManagerNoticeOut.
struct Sent {
    std::string to;
    int code;
    bool datagram;
    std::string body;  // a notice's host name
};

// Stands in for the master on both sides of the election: the public fields are the answers it
// gives, and the vectors collect the calls it receives. Nothing is sent, mailed or started. A test
// sets the answers, calls the election, then compares the vectors, often clearing them first so
// that only the next step's effects are counted.
class RecordingHost : public ElectionHost {
public:
    std::string me = "b";
    // Other names of this host (as "localhost" is).
    std::vector<std::string> aliases;
    std::vector<std::string> candidates;
    bool validates = true;
    // Follows startManager and stopManager, and can also be preset by a test that needs a running
    // manager without a takeover.
    bool in_table = false;
    bool shutting_down = false;
    std::vector<Sent> sent;
    std::vector<std::string> mails;  // "subject|lines"
    std::vector<std::string> records;
    // Calls of several kinds share this one vector so that a test can check their order relative
    // to one another, such as "stop" coming before "switch a".
    std::vector<std::string> events;  // start, stop, switch NAME, local NAME, timer MS
    std::vector<std::string> machines;

    string electionHostName() override { return me.c_str(); }
    // Compares text alone and knows nothing of aliases: "localhost" and "a" differ here even when
    // isThisHost accepts both. That difference is what the test with another name for this host
    // relies on.
    int compareHosts(const char* a, const char* b) override { return std::string(a) == b ? 0 : 1; }
    bool isThisHost(const string& name) override {
        return std::string(name.data()) == me || std::count(aliases.begin(), aliases.end(), name.data()) != 0;
    }
    bool candidateSource(const ManagerKind&, std::vector<string>& names, string& region) override {
        names.clear();
        for (const auto& c : candidates) {
            names.push_back(c.c_str());
        }
        region = "r1";
        return true;
    }
    bool managerValidates(const ManagerKind&) override { return validates; }
    void startManager(const ManagerKind&) override {
        events.push_back("start");
        in_table = true;
    }
    void stopManager(const ManagerKind&) override {
        events.push_back("stop");
        in_table = false;
    }
    bool managerInTable(const ManagerKind&) override { return in_table; }
    string managerProgram(const ManagerKind&) override { return "/bin/manager"; }
    void mailAdministrators(const char* subject, const char* body, int lines) override {
        // Subject, body and line count are joined with bars, so one comparison covers the whole
        // call, as in "Keldane Problem\n|Central manager recovery took place|20".
        mails.push_back(std::string(subject) + "|" + body + "|" + std::to_string(lines));
    }
    void errorLogRecord(unsigned int, const char* text) override { records.push_back(text); }
    void switchManager(const ManagerKind&, const string& name) override {
        events.push_back(std::string("switch ") + name.data());
    }
    void writeManagerRecord(const ManagerKind&, const string&) override {}
    void removeManagerRecord(const ManagerKind&) override {}
    void queueToMaster(const string& host, OutboundTransAction* t, bool datagram) override {
        // Holds a reference while the fields below are read; the strings are copied into Sent, so
        // the record does not depend on the transaction afterwards.
        Ref<OutboundTransAction> held(t, "test");
        // Null for the messages that carry no host name, such as heartbeats, which are then
        // recorded with an empty body.
        auto* notice = dynamic_cast<ManagerNoticeOut*>(t);
        sent.push_back(
            {host.data(), t->code(), datagram, notice != nullptr ? notice->hostName().data() : ""});
    }
    void queueLocalNotices(const ManagerKind&, const string& name) override {
        events.push_back(std::string("local ") + name.data());
    }
    std::vector<string> clusterMachines(const ManagerKind&) override {
        std::vector<string> out;
        for (const auto& m : machines) {
            out.push_back(m.c_str());
        }
        return out;
    }
    void scheddHostTimerInterval(int ms) override { events.push_back("timer " + std::to_string(ms)); }
    SemaphoreConfig* electionConfigLock() override { return nullptr; }
    bool electionShuttingDown() override { return shutting_down; }

    std::vector<int> codes() const {
        std::vector<int> out;
        for (const auto& s : sent) {
            out.push_back(s.code);
        }
        return out;
    }
};

const ManagerKind& cm() {
    return ManagerKind::of(ManagerKind::CM);
}

// An election already set up on its own recording host. The member order matters: the election is
// constructed with the host, so the host must be built before it and destroyed after it.
struct Fixture {
    RecordingHost host;
    ManagerElection election;
    int flags = 0;

    Fixture(const std::string& me, std::vector<std::string> candidates, bool validates = true,
            const ManagerKind& kind = cm())
        : election(kind, host) {
        // The host's answers are filled in before init, because the role, the index and any mail
        // are settled from them by the time the constructor ends.
        host.me = me;
        host.candidates = std::move(candidates);
        host.validates = validates;
        election.init(flags);
        // Seconds: an active host works at an interval of 10 and a stand-by host at 30. The
        // offsets added to the time in the tests below (5, 10, 29, 30) are chosen around these two
        // numbers.
        election.setTimes(10, 30);
        election.startTimer();
    }
    // The timer calls the election from its own thread, so it is stopped here, before the members
    // it uses are destroyed.
    ~Fixture() { election.timer().stop(); }
};

TEST(ManagerElection, TheListGivesEachHostItsRoleIndexAndTimer) {
    struct Case {
        const char* what;
        std::string me;
        std::vector<std::string> list;
        bool validates;
        // The expected values after construction. A self of 0 does not by itself mean the primary:
        // a host outside the list has it too, and only the role tells them apart.
        int role, self, interval, flags, mails;
    };
    const std::vector<Case> cases = {
        {"the primary is active at once", "a", {"a", "b", "c"}, true, ManagerElection::ACTIVE, 0, 10, 0x1, 0},
        {"an alternate stands by", "b", {"a", "b", "c"}, true, ManagerElection::STAND_BY, 1, 30, 0x40, 0},
        {"a host not listed has no role and no timer",
         "x",
         {"a", "b"},
         true,
         ManagerElection::NONE,
         0,
         0,
         0,
         0},
        {"a host listed twice takes its later place",
         "b",
         {"a", "b", "c", "b"},
         true,
         ManagerElection::STAND_BY,
         3,
         30,
         0x40,
         0},
        {"an alternate that cannot run the manager has no role",
         "b",
         {"a", "b"},
         false,
         ManagerElection::NONE,
         1,
         0,
         0,
         1},
        {"a one-name list: the primary alone", "a", {"a"}, true, ManagerElection::ACTIVE, 0, 10, 0x1, 0},
        {"no candidate at all", "a", {}, true, ManagerElection::NONE, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Fixture f(c.me, c.list, c.validates);
        EXPECT_EQ(f.election.state(), c.role) << c.what;
        EXPECT_EQ(f.election.self(), c.self) << c.what;
        // The current candidate starts as index 0 whatever this host's own place is, even with an
        // empty list.
        EXPECT_EQ(f.election.current(), 0) << c.what;
        EXPECT_EQ(f.election.interval(), c.interval) << c.what;
        EXPECT_EQ(f.flags, c.flags) << c.what;
        ASSERT_EQ(static_cast<int>(f.host.mails.size()), c.mails) << c.what;
        if (c.mails != 0) {
            EXPECT_EQ(f.host.mails[0],
                      "Keldane Problem\n|Machine is unable to serve as an alternate central manager|5");
            EXPECT_EQ(f.host.records,
                      std::vector<std::string>{"b is unable to serve as alternate Central Manager"});
        }
        // An empty list has no first name to compare with; otherwise the manager's name starts as
        // the first candidate, also on hosts without a role.
        if (!c.list.empty()) {
            EXPECT_EQ(f.election.managerName(), string(c.list[0].c_str())) << c.what;
        }
    }
}

TEST(ManagerElection, TicksSendHeartbeatsOnlyToLaterCandidatesAndOnlyWhenActive) {
    Fixture primary("a", {"a", "b", "c"});
    // One time is taken and passed to the ticks, so the rounds depend on the offsets below and not
    // on how long the test runs.
    const time_t now = ::time(nullptr);
    primary.election.tick(primary.election.timer(), now);
    ASSERT_EQ(primary.host.sent.size(), 2u);
    EXPECT_EQ(primary.host.sent[0].to, "b");
    EXPECT_EQ(primary.host.sent[1].to, "c");
    EXPECT_TRUE(primary.host.sent[0].datagram);
    EXPECT_EQ(primary.host.sent[0].code, 68);
    // Within the interval nothing more; after it the next round.
    primary.election.tick(primary.election.timer(), now + 5);
    EXPECT_EQ(primary.host.sent.size(), 2u);
    // Ten seconds after the first round the interval has passed, and both later candidates are
    // sent to again: 2 + 2 = 4.
    primary.election.tick(primary.election.timer(), now + 10);
    EXPECT_EQ(primary.host.sent.size(), 4u);

    // Active, but with nobody after it in the list, so a tick has no one to send to.
    Fixture alone("a", {"a"});
    alone.election.tick(alone.election.timer(), now);
    EXPECT_TRUE(alone.host.sent.empty());
    Fixture outsider("x", {"a", "b"});
    outsider.election.tick(outsider.election.timer(), now);
    EXPECT_TRUE(outsider.host.sent.empty());
}

TEST(ManagerElection, TheFirstAlternateTakesOverAndTheSecondFollowsItWhenThePrimaryFallsSilent) {
    // The two elections are not connected: what one records as sent never reaches the other, so
    // the test delivers the heartbeats by hand.
    Fixture b("b", {"a", "b", "c"});
    Fixture c("c", {"a", "b", "c"});
    // Both lists were made at or before this moment's clock reading, so at least the 30-second
    // time-out has passed for each.
    const time_t later = ::time(nullptr) + 30;

    // With c at index 2, the silence of index 0 only moves current to index 1. It does not take
    // over, because the next candidate in line is b and not c itself.
    c.election.checkOn(later);
    EXPECT_EQ(c.election.state(), ManagerElection::STAND_BY);
    EXPECT_EQ(c.election.current(), 1) << "c presumes b active";

    // The same silence seen from index 1: the next in line is this host, so it becomes active and
    // its interval changes from 30 to 10.
    b.election.checkOn(later);
    EXPECT_EQ(b.election.state(), ManagerElection::ACTIVE);
    EXPECT_EQ(b.election.current(), 1);
    EXPECT_EQ(b.election.interval(), 10);
    EXPECT_EQ(b.host.events, (std::vector<std::string>{"start", "switch b", "timer 5000"}));
    EXPECT_EQ(b.election.managerName(), string("b"));
    ASSERT_EQ(b.host.sent.size(), 1u) << "the candidates after b hear from it at once";
    EXPECT_EQ(b.host.sent[0].to, "c");
    ASSERT_EQ(b.host.mails.size(), 1u);
    EXPECT_EQ(b.host.mails[0], "Keldane Problem\n|Central manager recovery took place|20");
    EXPECT_EQ(b.host.records,
              std::vector<std::string>{"Alternate Central Manager b will become an active Central Manager."});

    // b's heartbeats keep c behind it.
    c.election.heartbeat("b");
    // One second short of the time-out, counted from the heartbeat just delivered.
    c.election.checkOn(::time(nullptr) + 29);
    EXPECT_EQ(c.election.state(), ManagerElection::STAND_BY);
    EXPECT_EQ(c.election.current(), 1);

    // The primary heard again: c makes it current, b steps back and tells it so.
    c.election.heartbeat("a");
    EXPECT_EQ(c.election.current(), 0);
    EXPECT_EQ(c.election.managerName(), string("a"));
    // Clears what the takeover recorded, so the checks below see the step back alone.
    b.host.sent.clear();
    b.host.events.clear();
    b.election.heartbeat("a");
    EXPECT_EQ(b.election.state(), ManagerElection::STAND_BY);
    EXPECT_EQ(b.election.current(), 0);
    EXPECT_EQ(b.election.interval(), 30);
    ASSERT_EQ(b.host.sent.size(), 1u);
    EXPECT_EQ(b.host.sent[0].to, "a");
    EXPECT_EQ(b.host.sent[0].code, 70);
    // The order is part of the check: the local manager stops before the switch to "a", and the
    // daemons are told of "a" last.
    EXPECT_EQ(b.host.events, (std::vector<std::string>{"stop", "timer 0", "switch a", "local a"}));
    EXPECT_EQ(b.host.mails.back(),
              "Keldane Information\n|Alternate central manager returned to stand-by state|20");
}

// The times an election keeps (when a host was heard, when this one took over) are the process clock's:
// with a test clock the stand-by host's time-out falls exactly a time-out after the last heartbeat.
TEST(ManagerElection, AStandByHostTimesTheActiveOneOutOnTheClockFromItsLastHeartbeat) {
    // Puts the process clock back when the scope ends. It is declared before the fixture, so the
    // fixture is destroyed first, while the test clock still exists.
    struct Installed {
        TestClock clock;
        Installed() { kz_set_clock(&clock); }
        ~Installed() { kz_set_clock(nullptr); }
    } installed;
    TestClock& clock = installed.clock;
    Fixture b("b", {"a", "b"});
    // The test drives the checks itself: the election's timer, which runs on the same clock, would make
    // them too (from its own thread) once the clock moves past its interval.
    b.election.timer().stop();
    const time_t start = clock.now();
    // The time-out runs from the making of the list until a first heartbeat arrives; 29 seconds is
    // one too few.
    b.election.checkOn(start + 29);
    EXPECT_EQ(b.election.state(), ManagerElection::STAND_BY) << "the list was made at the clock's time";

    clock.advance(20);
    b.election.heartbeat("a");
    // 49 seconds after the list was made but only 29 after the heartbeat at start + 20, so b still
    // stands by. Counting from the list would have made it take over here.
    b.election.checkOn(start + 49);
    EXPECT_EQ(b.election.state(), ManagerElection::STAND_BY) << "heard at the clock's time";
    clock.advance(30);
    // The clock now stands at start + 50, exactly 30 seconds after the heartbeat: the time-out is
    // reached at equality, not only beyond it.
    b.election.checkOn(clock.now());
    EXPECT_EQ(b.election.state(), ManagerElection::ACTIVE);
    EXPECT_EQ(b.election.stateTime(), clock.now());
}

TEST(ManagerElection, TheJobManagerHostListFollowsTheCentralAndTheResourceManagerRoles) {
    struct Case {
        ManagerKind::Id kind;
        bool list;
    } cases[] = {{ManagerKind::CM, true}, {ManagerKind::RESD, true}, {ManagerKind::REGMGR, false}};
    for (const Case& c : cases) {
        Fixture b("b", {"a", "b"}, true, ManagerKind::of(c.kind));
        // Keeps only the timer calls, since starts and switches are recorded for these kinds too.
        // rfind with position 0 can match only at the beginning, which makes it a prefix test.
        auto timer_events = [&] {
            std::vector<std::string> out;
            for (const std::string& e : b.host.events) {
                if (e.rfind("timer ", 0) == 0) {
                    out.push_back(e);
                }
            }
            return out;
        };
        b.election.checkOn(::time(nullptr) + 30);
        ASSERT_EQ(b.election.state(), ManagerElection::ACTIVE) << c.kind;
        EXPECT_EQ(timer_events(),
                  c.list ? std::vector<std::string>{"timer 5000"} : std::vector<std::string>{})
            << c.kind;
        // Without this the "timer 5000" of the takeover would still be in the list when the step
        // back is checked.
        b.host.events.clear();
        b.election.heartbeat("a");
        ASSERT_EQ(b.election.state(), ManagerElection::STAND_BY) << c.kind;
        EXPECT_EQ(timer_events(), c.list ? std::vector<std::string>{"timer 0"} : std::vector<std::string>{})
            << c.kind;
    }
}

TEST(ManagerElection, NoticesAreAdoptedByRankAndIgnoredByThePrimary) {
    // An alternate hearing of a candidate after it changes nothing.
    Fixture b("b", {"a", "b", "c"});
    // Here b has index 1 and c index 2: a notice for a lower-ranked candidate does not displace
    // the manager already known.
    b.election.notify("c");
    EXPECT_TRUE(b.host.events.empty());
    EXPECT_EQ(b.election.managerName(), string("a"));
    // The primary logs and ignores every notice.
    Fixture a("a", {"a", "b"});
    a.election.notify("b");
    EXPECT_TRUE(a.host.events.empty());
    EXPECT_EQ(a.election.state(), ManagerElection::ACTIVE);
    // A host that is no candidate adopts what it is told and passes it on to its daemons.
    Fixture x("x", {"a", "b"});
    x.election.notify("b");
    EXPECT_EQ(x.host.events, (std::vector<std::string>{"switch b", "local b"}));
    EXPECT_EQ(x.election.managerName(), string("b"));
    // A heartbeat from a host outside the list changes nothing.
    b.election.heartbeat("z");
    EXPECT_TRUE(b.host.events.empty());
}

TEST(ManagerElection, NoticesGoToEveryOtherHostAndNeverToThisOneUnderAnotherName) {
    // The primary "a", also configured as "localhost" (a machine and a candidate): the notices reach the
    // later candidate and the other machines, each once, and none reaches this host.
    Fixture a("a", {"a", "localhost", "b"});
    // Only isThisHost knows this alias; an election that compared names by text would treat
    // "localhost" as another host and send to it.
    a.host.aliases = {"localhost"};
    a.host.machines = {"a", "localhost", "b", "m1"};
    a.election.sendNotifications();
    std::vector<std::string> to;
    for (const Sent& s : a.host.sent) {
        EXPECT_EQ(s.code, cm().notify_code);
        EXPECT_EQ(s.body, "a");
        to.push_back(s.to);
    }
    // The name "b" is both a later candidate and a machine, yet it appears once; "a" and
    // "localhost" are in both lists and appear not at all.
    EXPECT_EQ(to, (std::vector<std::string>{"b", "m1"}));
    // This host asking itself (under its other name) who is active gets no answer.
    a.host.sent.clear();
    // Neither call returns an answer directly: a reply shows up as a message in sent, and only the
    // one for "b" does.
    a.election.request("localhost");
    a.election.request("b");
    ASSERT_EQ(a.host.sent.size(), 1u);
    EXPECT_EQ(a.host.sent[0].to, "b");
}

TEST(ManagerElection, TimeoutReportsMailTheActiveHostOrAskTheCandidates) {
    Fixture a("a", {"a", "b"});
    // Constructing the fixture starts no manager, even on the active host, so the table entry is
    // set by hand to play a primary whose manager runs.
    a.host.in_table = true;
    a.election.timeout("a");
    EXPECT_EQ(a.host.mails.size(), 1u);
    EXPECT_TRUE(a.host.sent.empty()) << "no request while this host is active and runs the manager";

    Fixture b("b", {"a", "b"});
    // The name reported is the one b also holds, but b stands by and cannot settle the matter
    // itself, so it asks instead of mailing.
    b.election.timeout("a");
    EXPECT_TRUE(b.host.mails.empty());
    ASSERT_EQ(b.host.sent.size(), 2u) << "every candidate is asked, this host too";
    EXPECT_EQ(b.host.sent[0].to, "a");
    EXPECT_EQ(b.host.sent[1].to, "b");
    EXPECT_EQ(b.host.sent[0].code, 69);

    // A report naming another manager than the master's: the local daemons get the master's again.
    b.host.sent.clear();
    // The name differs from the manager b knows, so the reporter is taken to be out of date: no
    // candidate is asked, and b's own "a" is repeated locally.
    b.election.timeout("elsewhere");
    EXPECT_TRUE(b.host.sent.empty());
    EXPECT_EQ(b.host.events, std::vector<std::string>{"local a"});

    // Only the active candidate answers a request, with a notice naming its manager.
    a.election.request("b");
    ASSERT_EQ(a.host.sent.size(), 1u);
    EXPECT_EQ(a.host.sent[0].code, 67);
    EXPECT_EQ(a.host.sent[0].body, "a");
    b.host.sent.clear();
    // A stand-by host stays silent even though it knows the manager's name.
    b.election.request("a");
    EXPECT_TRUE(b.host.sent.empty());
}

TEST(ManagerElection, ARetiringNoticeRecyclesOnlyAfterMoreThanOneHeartbeatInterval) {
    Fixture a("a", {"a", "b"});
    // Taken from the election and not from the system clock, so that the one-second difference
    // between the two calls below is exact.
    const time_t since = a.election.stateTime();
    a.election.retiring("b", since + 10);
    EXPECT_TRUE(a.host.events.empty()) << "active for exactly one interval";
    // Eleven seconds is the first whole second beyond the interval of 10. The manager is stopped
    // and started again while this host remains the active one.
    a.election.retiring("b", since + 11);
    EXPECT_EQ(a.host.events, (std::vector<std::string>{"stop", "start"}));
    // A host standing by does nothing with it.
    Fixture b("b", {"a", "b"});
    // The time passed is far beyond the interval, so it is the role alone that keeps b from
    // acting.
    b.election.retiring("a", since + 100);
    EXPECT_TRUE(b.host.events.empty());
}

TEST(ManagerElection, AReconfigurationStepsAnActiveAlternateBackToThePrimary) {
    Fixture b("b", {"a", "b"});
    b.election.checkOn(::time(nullptr) + 30);
    ASSERT_EQ(b.election.state(), ManagerElection::ACTIVE);
    // Leaves only what the step back sends to be counted below.
    b.host.sent.clear();
    b.election.beforeReconfiguration();
    EXPECT_EQ(b.election.state(), ManagerElection::STAND_BY);
    ASSERT_EQ(b.host.sent.size(), 1u);
    EXPECT_EQ(b.host.sent[0].code, 70);
    EXPECT_EQ(b.host.sent[0].to, "a");
    // The primary keeps its role.
    Fixture a("a", {"a", "b"});
    // The primary has no earlier candidate to hand the role back to, so the same call leaves it
    // active.
    a.election.beforeReconfiguration();
    EXPECT_EQ(a.election.state(), ManagerElection::ACTIVE);
}

TEST(ManagerElection, NoticesAreTriedTwiceAndHeartbeatsFallBackToOneStreamCopy) {
    RecordingHost host;
    Ref<ManagerNoticeOut> notice(makeNoticeOut(cm(), "a", host), "test");
    // The argument is the number of the try that failed, and a result of 1 asks for another: after
    // the first try yes, after the second no.
    EXPECT_EQ(notice->reInit(1), 1);
    EXPECT_EQ(notice->reInit(2), 0);
    Ref<ManagerNoticeOut> late(makeNoticeOut(cm(), "a", host), "test");
    // Set after the notice was made, so the shutdown must be looked up when the retry is decided
    // and not when the notice is created.
    host.shutting_down = true;
    EXPECT_EQ(late->reInit(1), 0) << "no retry during a shutdown";

    Ref<ElectionBareOut> beat(makeElectionOut(cm(), ElectionBareOut::HEARTBEAT, "c", SOCKET_DATAGRAM, host),
                              "test");
    // The datagram itself is not retried. Instead a new heartbeat with the same code is queued as
    // a stream, which is why the result is 0 and yet one message is recorded.
    EXPECT_EQ(beat->reInit(1), 0);
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_FALSE(host.sent[0].datagram);
    EXPECT_EQ(host.sent[0].code, 68);
    Ref<ElectionBareOut> stream_beat(
        makeElectionOut(cm(), ElectionBareOut::HEARTBEAT, "c", SOCKET_STREAM, host), "test");
    // A heartbeat that was already a stream queues no further copy; otherwise an unreachable host
    // would bring forth copies without end.
    EXPECT_EQ(stream_beat->reInit(1), 0);
    EXPECT_EQ(host.sent.size(), 1u) << "the stream copy is the last";
    Ref<ElectionBareOut> request(makeElectionOut(cm(), ElectionBareOut::REQUEST, "c", SOCKET_STREAM, host),
                                 "test");
    // A request gets no second try, not even after its first failure.
    EXPECT_EQ(request->reInit(1), 0);
}

}  // namespace
