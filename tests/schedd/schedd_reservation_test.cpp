// The job manager's copy of the reservations against Kelda_schedd as a real process, this test speaking as
// the central manager: ChangeReservation (124) stores and replaces reservations and their occurrences,
// RemoveReservation (125) cancels occurrences or removes a reservation (recorded in the reservation history
// file), SendAllReservations (131) exchanges all of them; the copy survives a restart; other senders are
// refused; the SIGHUP dump does not follow a link planted at its name.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/model/Reservation.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/MungeCredential.h"
#include "tests/frame/frame_client.h"
#include "tests/schedd/schedd_cluster.h"

namespace {

using schedd_test::Cluster;
using schedd_test::kWaitMs;

// A reservation of the central manager's making.
Ref<Reservation> reservation(const std::string& id, int number, int recurring = 0) {
    Ref<Reservation> r(new Reservation(), "test");
    r->id = id.c_str();
    r->number = number;
    r->owner = "alice";
    r->host = "node1";
    r->duration = 600;
    r->machines.insert(string("node2"));
    r->recurring = recurring;
    // Occurrence 0 began 100 seconds ago and is still running; one begins every hour.
    r->startTime = std::time(nullptr) - 100;
    r->schedule.start = r->startTime;
    r->schedule.interval = recurring != 0 ? 3600 : 0;
    r->schedule.end = -1;
    return r;
}

// The int answer of the job manager's next record, -99 when none came.
int read_int(frame_test::Client& c) {
    int v = -99;
    if (!c.reply()) {
        return -99;
    }
    c.stream().decode();
    return c.stream().route(v) ? v : -99;
}

int change(frame_test::Client& c, Reservation& r) {
    Element* e = &r;
    if (!c.begin(124, KIND_CENTRAL_MANAGER, KIND_SCHEDD) || !c.stream().route(e) || !c.send()) {
        return -99;
    }
    return read_int(c);
}

int remove(frame_test::Client& c, const std::string& id, int end_time, int type, std::vector<int> list) {
    string rid(id.c_str());
    Vector<int> occurrences(0, 5);
    for (int o : list) {
        occurrences.insert(o);
    }
    NetRecordStream& s = c.stream();
    if (!c.begin(125, KIND_CENTRAL_MANAGER, KIND_SCHEDD) || !s.route(rid) || !s.route(end_time) ||
        !s.route(type) || !s.route(occurrences) || !c.send()) {
        return -99;
    }
    return read_int(c);
}

// 131: the central manager sends `mine` after the job manager's list; the job manager's reservations, or
// false when the exchange broke.
bool exchange(frame_test::Client& c, std::vector<Reservation*> mine, std::vector<Ref<Reservation>>& theirs) {
    theirs.clear();
    if (!c.begin(131, KIND_CENTRAL_MANAGER, KIND_SCHEDD) || !c.send() || !c.reply()) {
        return false;
    }
    NetRecordStream& s = c.stream();
    s.decode();
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) {
            return false;
        }
        if (auto* r = dynamic_cast<Reservation*>(e)) {
            theirs.emplace_back(r, "test");
            continue;
        }
        int marker = 0;
        bool end = e->sub_type() == KZ_INTEGER && e->to_int(marker) && marker == -1;
        kz_discard_received(e);
        if (!end) {
            return false;
        }
        break;
    }
    s.encode();
    for (Reservation* r : mine) {
        Element* e = r;
        if (!s.route(e)) {
            return false;
        }
    }
    IntegerElement marker(-1);
    Element* m = &marker;
    if (!s.route(m) || !s.endofrecord(1)) {
        return false;
    }
    // The job manager's reports to the central manager go again.
    return c.begin(118, KIND_CENTRAL_MANAGER, KIND_SCHEDD) && c.send() && read_int(c) != -99;
}

std::string ids(const std::vector<Ref<Reservation>>& list) {
    std::string text;
    for (const Ref<Reservation>& r : list) {
        text += std::string(r->id.data()) + " ";
    }
    return text;
}

class ScheddReservations : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness::SuiteMunged::start(); }
    static void TearDownTestSuite() { harness::SuiteMunged::stop(); }

    void SetUp() override {
        KELDA_REQUIRE_ROOT("the job manager runs as root: it takes the configuration segment's lock");
        register_model_allocators();
        history = cluster.dir.file("reservation_history");
        cluster.debug = "D_STEP D_ARRIVAL D_STEPDUMP";
        ASSERT_EQ(cluster.writeConfiguration("ACCT = A_RES\nRESERVATION_HISTORY = " + history + "\n"), "");
        start();
    }

    void start() {
        cluster.startSchedd();
        ASSERT_TRUE(cluster.waitStarted()) << cluster.log();
    }

    void restart() {
        cluster.schedd.stop();
        ::truncate(cluster.logFile.c_str(), 0);
        start();
    }

    // As the central manager: a daemon on its host ("localhost").
    void connect(frame_test::Client& c) {
        std::string why;
        MungeCredential::setLocalHost("localhost");
        bool connected = c.connectTcp(cluster.streamPort, KIND_CENTRAL_MANAGER, &why);
        MungeCredential::setLocalHost(nullptr);
        ASSERT_TRUE(connected) << why;
    }

    Cluster cluster;
    std::string history;
};

TEST_F(ScheddReservations, ChangesAndRemovalsAreStoredRecordedAndKeptAcrossARestart) {
    frame_test::Client cm;
    connect(cm);
    Ref<Reservation> a = reservation("node1.5.r", 5, 1);
    Ref<Reservation> b = reservation("node1.6.r", 6);
    ASSERT_EQ(change(cm, *a), 0) << cluster.log();
    ASSERT_EQ(change(cm, *b), 0);
    EXPECT_TRUE(cluster.waitForLog("Store Reservation node1.6.r in ReservationQueue, rc=0."))
        << cluster.log();
    // The whole reservation again: it replaces the stored one.
    a->updateCount = 2;
    ASSERT_EQ(change(cm, *a), 0) << cluster.log();
    EXPECT_TRUE(cluster.waitForLog("Update Reservation node1.5.r in ReservationQueue, rc=0."))
        << cluster.log();
    // An occurrence: the reservation's first occurrence (in memory); one of a reservation not there is only
    // logged.
    Ref<Reservation> occurrence = reservation("node1.5.r.1", 5, 1);
    occurrence->occurrence = 1;
    ASSERT_EQ(change(cm, *occurrence), 0);
    Ref<Reservation> stray = reservation("node1.9.r.1", 9, 1);
    stray->occurrence = 1;
    ASSERT_EQ(change(cm, *stray), 0);
    EXPECT_TRUE(
        cluster.waitForLog("failed to find reservation  node1.9.r in globalScheddReservationTreePath."))
        << cluster.log();

    // Occurrences cancelled: only those not yet cancelled are added, and the reservation stays.
    EXPECT_EQ(remove(cm, "node1.5.r", 0, 1, {2, 3}), 0);
    EXPECT_EQ(remove(cm, "node1.5.r", 0, 1, {3, 4, -1}), 0);
    // Refused: no such reservation, a type of no meaning.
    EXPECT_EQ(remove(cm, "node1.77.r", 0, 0, {}), -1);
    EXPECT_EQ(remove(cm, "node1.6.r", 0, 7, {}), -1);
    cm.endTransmission();
    cm.close();

    // After a restart each stored reservation is back once, with its cancelled occurrences.
    restart();
    EXPECT_EQ(cluster.occurrences("Reservation node1.5.r has been added to globalScheddReservationTreePath"),
              1)
        << cluster.log();
    EXPECT_EQ(cluster.occurrences("Reservation node1.6.r has been added to globalScheddReservationTreePath"),
              1);
    frame_test::Client cm2;
    connect(cm2);
    std::vector<Ref<Reservation>> got;
    ASSERT_TRUE(exchange(cm2, {}, got)) << cluster.log();
    ASSERT_EQ(ids(got), "node1.5.r node1.6.r ");
    const Vector<int>& cancelled = got[0]->cancelledOccurrences;
    ASSERT_EQ(cancelled.size(), 3);
    EXPECT_EQ(cancelled[0], 2);
    EXPECT_EQ(cancelled[1], 3);
    EXPECT_EQ(cancelled[2], 4);
    EXPECT_EQ(got[0]->updateCount, 2);

    // Each cancelled occurrence was recorded once, when it was cancelled.
    std::string recorded = harness::read_file(history);
    EXPECT_EQ(harness::count_of(recorded, "node1.5.r!3!"), 1) << recorded;
    EXPECT_EQ(harness::count_of(recorded, "\n"), 3) << recorded;

    // {-1}: the whole recurring reservation goes, its running occurrence 0 recorded.
    const int end_time = static_cast<int>(std::time(nullptr));
    EXPECT_EQ(remove(cm2, "node1.5.r", end_time, 1, {-1}), 0);
    // Type 0 removes the one-time reservation, recorded whole.
    EXPECT_EQ(remove(cm2, "node1.6.r", end_time, 0, {}), 0);
    recorded = harness::read_file(history);
    EXPECT_NE(recorded.find("node1.5.r!0!alice!node1!"), std::string::npos) << recorded;
    EXPECT_NE(recorded.find("node1.6.r!-1!alice!node1!"), std::string::npos) << recorded;
    EXPECT_NE(recorded.find("!" + std::to_string(end_time) + "!node2!\n"), std::string::npos) << recorded;
    EXPECT_EQ(harness::count_of(recorded, "\n"), 5) << recorded;

    // From an empty tree only the marker comes; the central manager's reservations are taken over.
    Ref<Reservation> c = reservation("node1.40.r", 40);
    ASSERT_TRUE(exchange(cm2, {c.get()}, got)) << cluster.log();
    EXPECT_EQ(ids(got), "");
    ASSERT_TRUE(exchange(cm2, {}, got)) << cluster.log();
    EXPECT_EQ(ids(got), "node1.40.r ");
    cm2.endTransmission();
    cm2.close();
    restart();
    EXPECT_EQ(cluster.occurrences("Reservation node1.40.r has been added"), 1) << cluster.log();
    EXPECT_EQ(cluster.occurrences("Reservation node1.5.r has been added"), 0) << cluster.log();
}

// Only the central manager changes, removes or exchanges reservations: a daemon of another host and a
// command of root on this one are refused and change nothing.
TEST_F(ScheddReservations, OnlyTheCentralManagerKeepsTheReservations) {
    frame_test::Client cm;
    connect(cm);
    Ref<Reservation> a = reservation("node1.5.r", 5);
    ASSERT_EQ(change(cm, *a), 0) << cluster.log();

    struct Sender {
        const char* host;
        int kind;
    } senders[] = {{"elsewhere.example", KIND_CENTRAL_MANAGER}, {nullptr, KIND_COMMAND}};
    int refusals = 0;
    for (const Sender& who : senders) {
        for (int code : {124, 125, 131}) {
            SCOPED_TRACE(testing::Message() << "code " << code << " kind " << who.kind);
            MungeCredential::setLocalHost(who.host);
            frame_test::Client c;
            std::string why;
            bool connected = c.connectTcp(cluster.streamPort, who.kind, &why);
            MungeCredential::setLocalHost(nullptr);
            ASSERT_TRUE(connected) << why;
            // The request whole; no answer comes to a refused one.
            Ref<Reservation> other = reservation("node1.5.r", 5);
            other->owner = "mallory";
            NetRecordStream& s = c.stream();
            ASSERT_TRUE(c.begin(code, who.kind, KIND_SCHEDD));
            if (code == 124) {
                Element* e = other.get();
                ASSERT_TRUE(s.route(e));
            } else if (code == 125) {
                string id("node1.5.r");
                int zero = 0;
                Vector<int> none(0, 5);
                ASSERT_TRUE(s.route(id) && s.route(zero) && s.route(zero) && s.route(none));
            }
            ASSERT_TRUE(c.send());
            ++refusals;
            EXPECT_TRUE(harness::eventually(
                [&] {
                    return cluster.occurrences("Filter prevented transaction from executing.") >= refusals;
                },
                kWaitMs))
                << cluster.log();
            c.close();
        }
    }
    std::vector<Ref<Reservation>> got;
    ASSERT_TRUE(exchange(cm, {}, got)) << cluster.log();
    ASSERT_EQ(ids(got), "node1.5.r ");
    EXPECT_STREQ(got[0]->owner.data(), "alice");
    EXPECT_EQ(cluster.occurrences("RES: ChangeReservationCmd: Received Reservation"), 1);
    EXPECT_EQ(cluster.occurrences("RES: RemoveReservationCmd: Received reservation_id"), 0);
    EXPECT_EQ(cluster.occurrences("RES: SEND_ALL_RESERVATIONS received from CM."), 1);
}

// The SIGHUP dump goes to its fixed name without following a link planted there.
TEST_F(ScheddReservations, TheDumpDoesNotFollowALinkAtItsName) {
    const char* dump = "/tmp/SCHEDD.KzReservation";
    frame_test::Client cm;
    connect(cm);
    Ref<Reservation> a = reservation("node1.5.r", 5);
    ASSERT_EQ(change(cm, *a), 0) << cluster.log();
    cm.endTransmission();

    std::string target = cluster.dir.file("target");
    {
        std::FILE* f = std::fopen(target.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("untouched\n", f);
        std::fclose(f);
    }
    ::unlink(dump);
    ASSERT_EQ(::symlink(target.c_str(), dump), 0);
    cluster.schedd.signal(SIGHUP);
    EXPECT_TRUE(cluster.waitForLog(std::string("Cannot open the dump file ") + dump)) << cluster.log();
    EXPECT_EQ(harness::read_file(target), "untouched\n");
    ::unlink(dump);

    cluster.schedd.signal(SIGHUP);
    EXPECT_TRUE(harness::eventually(
        [&] { return harness::read_file(dump).find("Reservation: node1.5.r\n") != std::string::npos; },
        kWaitMs))
        << cluster.log();
    struct stat st {};
    ASSERT_EQ(::lstat(dump, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::unlink(dump);
}

}  // namespace
