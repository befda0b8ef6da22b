// The job manager's links to its managers without the process around it: the machine record it fills and
// encodes, the collector's fair-share answer, the job key range from the resource manager, the notices'
// sender filter, and the report to the master that the central manager is silent. The peers are the other
// ends of socket pairs.
#include <sys/socket.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/model/Element.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/net/MachineQueue.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/net/ManagerQueues.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "kzrapi/net/SenderRule.h"
#include "kzrapi/security/PeerIdentity.h"
#include "schedd/CMnotifyInboundTransaction.h"
#include "schedd/CMtimeoutOutboundTransaction.h"
#include "schedd/FairShare.h"
#include "schedd/KwDaemon.h"
#include "schedd/KwJob.h"
#include "schedd/RESDnotifyInboundTransaction.h"
#include "schedd/ResetResMgrOutboundTransaction.h"
#include "schedd/ScheddStep.h"
#include "schedd/SendKzMachineOutboundTransaction.h"
#include "schedd/SendKzMachineResMgrOutboundTransaction.h"
#include "tests/harness/harness.h"

namespace {

// One daemon object for the whole program: it installs the job manager's factories.
KwDaemon& daemon_object() {
    // The daemon is built on the first call and never deleted, so what one test leaves in it
    // (stored jobs, queued reports) is still there for the next test in the same process.
    static KwDaemon* d = new KwDaemon(1);
    return *d;
}

// The two ends of a connection: the transaction's stream and the peer's.
struct Link {
    // The checks are EXPECT rather than ASSERT because a fatal gtest assertion returns from the
    // function, which a constructor does not allow.
    Link() {
        FileDesc* ends[2];
        EXPECT_EQ(FileDesc::socketpair(ends), 0);
        ours = std::make_unique<NetRecordStream>(ends[0]);
        peer = std::make_unique<NetRecordStream>(ends[1]);
    }
    // The peer answers one int in a record of its own.
    void answer(unsigned int v) {
        // Tests call this before the transaction runs. The bytes wait in the socket until our side
        // reads them, so one thread can play both ends.
        peer->encode();
        EXPECT_TRUE(peer->route(v) && peer->endofrecord(1));
    }
    // The peer sends nothing more: reading on our side meets the end of the connection.
    void hangUp() { ::shutdown(peer->get_fd(), SHUT_WR); }
    // The peer reads one counted byte string (the machine record) from the next record.
    std::vector<unsigned char> readRecord() {
        peer->decode();
        // The datum starts out null, and whatever buffer the read leaves in it is copied out and
        // then released with free, which accepts null as well. A failed read therefore comes back
        // as an empty vector, which callers must check for.
        datum d{nullptr, 0};
        std::vector<unsigned char> bytes;
        if (peer->skiprecord() && peer->route(&d) && d.dptr != nullptr) {
            bytes.assign(d.dptr, d.dptr + d.dsize);
        }
        std::free(d.dptr);
        return bytes;
    }
    std::unique_ptr<NetRecordStream> ours;
    std::unique_ptr<NetRecordStream> peer;
};

// Builds a job with the given number of steps but does not store it. The job and step factories
// must be installed first, which the fixture's SetUp sees to by creating the daemon. Numbers count
// up over the whole process because the store outlives a test: the first job is node1.1, and with
// 3 steps it has node1.1.0 to node1.1.2.
KwJob* make_job(int steps) {
    static int next = 1;
    KwJob* job = static_cast<KwJob*>(Job::_allocFcn());
    int number = next++;
    job->scheddHost("node1");
    job->number(number);
    job->id(string("node1.") + std::to_string(number).c_str());
    job->schedulerId("");
    for (int i = 0; i < steps; ++i) {
        Step* s = Step::_allocFcn();
        s->id(job->id() + "." + std::to_string(i).c_str());
        s->stepVars(new StepVars());
        job->addStep(s);
    }
    return job;
}

// The fair-share settings are static, so a test that switches them would leak into the next one.
// Each test starts with fair share off and an interval of 0.
class Managers : public ::testing::Test {
protected:
    void SetUp() override {
        daemon_object();
        FairShare::isOn = false;
        FairShare::fair_share_interval = 0;
        FairShare::wait_to_be_sent = false;
    }
    KwDaemon& d() { return daemon_object(); }
};

// The expected total is 3 + 1 = 4 steps, which holds only if the store was empty beforehand. No
// other test in this fixture inserts jobs.
TEST_F(Managers, MachineRecordTakesStepCountsDrainStateAndTotal) {
    ASSERT_EQ(d().store().insertJob(make_job(3), 0), 0);
    ASSERT_EQ(d().store().insertJob(make_job(1), 0), 0);
    d().drain().drainState(KwDaemon::DRAINING);
    {
        LogCapture log(D_STEP);
        // The machine record is filled by this call, so the jobs and the drain state have to be in
        // place before it.
        d().links().updateKzMachine();
        EXPECT_TRUE(log.contains("updateKzMachine: Total job steps in ScheddTree: 4")) << log.text();
    }
    KzMachine* m = d().ownMachine();
    ASSERT_NE(m, nullptr);
    // The same index is cast to both enums, so the first SC_COUNTS entries of KwDaemon::Counter
    // must stay in the order of KzMachine::ScheddCount. Reordering one of them alone breaks this
    // loop.
    for (int i = 0; i < KzMachine::SC_COUNTS; ++i) {
        EXPECT_EQ(m->get_schedd_count(static_cast<KzMachine::ScheddCount>(i)),
                  d().counters().counter(static_cast<KwDaemon::Counter>(i)))
            << "count " << i;
    }
    EXPECT_EQ(m->get_schedd_count(KzMachine::SC_IDLE), 4);
    EXPECT_EQ(m->get_schedd_state(), KwDaemon::DRAINING);
    EXPECT_EQ(m->get_schedd_total_steps(), 4);
    // This puts the shared daemon back for later tests. The machine record is not refilled, so it
    // still says DRAINING, and that is what the reports built from it below are expected to carry.
    d().drain().drainState(KwDaemon::DRAIN_NONE);

    // The reports carry the record of the moment they were made, addressed to their receivers, and the
    // collector's report reads the collector's answer after the record.
    SendKzMachineOutboundTransaction to_collector(m);
    SendKzMachineResMgrOutboundTransaction to_resmgr(m);
    // The two flags differ only in their second hex digit, 3 for the collector and c for the
    // resource manager.
    EXPECT_EQ(to_collector.routeFlag(), 0x23000013u);
    EXPECT_EQ(to_resmgr.routeFlag(), 0x2c000013u);
    EXPECT_EQ(to_collector.reInit(1), 0);
    EXPECT_EQ(to_resmgr.reInit(1), 0);
    // The store now holds 4 + 2 = 6 steps, yet both reports must still say 4: sending may not pick
    // up anything that changed after they were built.
    ASSERT_EQ(d().store().insertJob(make_job(2), 0), 0);
    // Both reports are run through the base type, so the resource manager's variant has to keep
    // the same sending sequence and differ only in what it overrides.
    for (SendKzMachineOutboundTransaction* t :
         std::vector<SendKzMachineOutboundTransaction*>{&to_collector, &to_resmgr}) {
        Link link;
        link.answer(3600);
        t->status = 1;  // as the queue sets it before an attempt
        t->executeCommand(link.ours.get());
        EXPECT_NE(t->status, 0);
        std::vector<unsigned char> bytes = link.readRecord();
        ASSERT_FALSE(bytes.empty());
        const datum& kept = t->record();
        // What went over the wire must equal the kept record byte for byte; only then is it
        // decoded to check the values inside.
        EXPECT_EQ(bytes, std::vector<unsigned char>(kept.dptr, kept.dptr + kept.dsize));
        KzMachine* got = new KzMachine;
        // This reference is paired with the rel_ref after the checks; the test never deletes the
        // object itself.
        got->get_ref("test");
        MemoryStream in(bytes);
        // Decoding takes an Element pointer and fills the object it already points to, which is
        // why the checks can read the result through got.
        Element* target = got;
        ASSERT_TRUE(Element::route_decode(in, target));
        EXPECT_EQ(got->name(), m->name());
        EXPECT_EQ(got->get_schedd_total_steps(), 4);
        EXPECT_EQ(got->get_schedd_count(KzMachine::SC_IDLE), 4);
        EXPECT_EQ(got->get_schedd_state(), KwDaemon::DRAINING);
        got->rel_ref("test");
    }
    // Only the collector's answer is read.
    EXPECT_TRUE(FairShare::isOn.load());
    EXPECT_EQ(FairShare::fair_share_interval.load(), 3600);
}

// An answer of 0 switches fair share off and leaves the interval alone, a positive one becomes the
// interval and switches it on, and a negative or missing one changes neither setting.
TEST_F(Managers, CollectorAnswerSwitchesFairShare) {
    const char* kOn = "Turn on Fair Share Scheduling on this Schedd.";
    const char* kOff = "Turn off Fair Share Scheduling on this Schedd.";
    const char* kFailed = "Failed to receive FAIR_SHARE_INTERVAL value from the CM.";
    // The text has both numbers in it, so it fits only a case that starts at 86400 and is answered
    // 7200.
    const char* kChanged =
        "FAIR_SHARE_INTERVAL has been changed from 86400 to 7200 to be consistent with the CM.";
    struct Case {
        const char* what;
        bool answers;
        int answer;
        bool on_before;
        int interval_before;
        bool on_after;
        int interval_after;
        // Each text in logged must appear exactly once and each in not_logged not at all, so a
        // message repeated by mistake fails the case too.
        std::vector<const char*> logged;
        std::vector<const char*> not_logged;
    };
    // Take "7200 while off": the interval goes from 86400 to 7200, which logs the change, and the
    // switch goes from off to on, which logs that. With 7200 already set and fair share on,
    // neither message may appear, and the bare word "changed" rules out a change message with any
    // numbers.
    const Case cases[] = {
        {"0 while on", true, 0, true, 86400, false, 86400, {kOff}, {kOn, kFailed, kChanged}},
        {"0 while off", true, 0, false, 86400, false, 86400, {}, {kOff, kOn, kFailed}},
        {"7200 while off", true, 7200, false, 86400, true, 7200, {kChanged, kOn}, {kOff, kFailed}},
        {"7200 while on with 7200", true, 7200, true, 7200, true, 7200, {}, {kOn, kOff, kFailed, "changed"}},
        {"a negative answer", true, -1, true, 86400, true, 86400, {kFailed}, {kOn, kOff}},
        {"no answer", false, 0, true, 86400, true, 86400, {kFailed}, {kOn, kOff}},
    };
    KzMachine* m = d().ownMachine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FairShare::isOn = c.on_before;
        FairShare::fair_share_interval = c.interval_before;
        Link link;
        if (c.answers) {
            // The value travels as unsigned: -1 is sent as 0xffffffff and has to be read back as a
            // negative number to be refused.
            link.answer(static_cast<unsigned int>(c.answer));
        } else {
            link.hangUp();
        }
        SendKzMachineOutboundTransaction t(m);
        LogCapture log(D_FAIRSHARE);
        t.status = 1;
        t.executeCommand(link.ours.get());
        // The status tells whether an answer arrived, not whether it was usable: -1 is logged as a
        // failure, but the attempt still counts as done.
        EXPECT_EQ(t.status != 0, c.answers);
        EXPECT_EQ(FairShare::isOn.load(), c.on_after);
        EXPECT_EQ(FairShare::fair_share_interval.load(), c.interval_after);
        for (const char* text : c.logged) {
            EXPECT_EQ(log.count(text), 1) << text << "\n" << log.text();
        }
        for (const char* text : c.not_logged) {
            EXPECT_EQ(log.count(text), 0) << text << "\n" << log.text();
        }
        if (c.answers) {
            EXPECT_EQ(
                log.count(("FAIR_SHARE_INTERVAL = " + std::to_string(c.answer) + " in the CM.").c_str()), 1)
                << log.text();
        }
    }
}

TEST_F(Managers, JobKeyBaseFromTheResourceManager) {
    // The transaction writes the base through this pointer. The object is shared by both blocks,
    // so the second one can show that a failed attempt keeps the base set by the first.
    JobKeys keys;
    {
        Link link;
        link.answer(0x00120000u);
        ResetResMgrOutboundTransaction t(&keys);
        LogCapture log(D_STEP);
        t.status = 1;
        t.executeCommand(link.ours.get());
        EXPECT_NE(t.status, 0);
        EXPECT_TRUE(log.contains("Setting job key range to 00120000.")) << log.text();
        EXPECT_EQ(keys.base(), 0x00120000);
        EXPECT_EQ(t.reInit(1), 1);
    }
    {
        // No answer: the base stays, and the attempt counts as failed (queued again).
        Link link;
        link.hangUp();
        ResetResMgrOutboundTransaction t(&keys);
        LogCapture log;
        t.status = 1;
        t.executeCommand(link.ours.get());
        EXPECT_EQ(t.status, 0);
        EXPECT_TRUE(log.contains("Cannot receive job key range from resource manager daemon on"))
            << log.text();
        EXPECT_EQ(keys.base(), 0x00120000);
    }
}

TEST_F(Managers, NoticesComeOnlyFromTheLocalMaster) {
    // The cases below keep pointers into this string, so it must outlive them and stay unmodified.
    string here = MungeCredential::localHost();
    struct Case {
        const char* what;
        int uid;
        const char* host;
        int kind;
        int filter;
    };
    // Each refused case departs from the first in one respect, its kind, uid or host, so a rule
    // that stopped checking one of them would fail here. A filter of 0 means admitted and 1 means
    // refused.
    const Case cases[] = {
        {"the local master", 0, here.data(), KIND_MASTER, 0},
        {"a central manager on this host", 0, here.data(), KIND_CENTRAL_MANAGER, 1},
        {"a user with the master's kind", 1000, here.data(), KIND_MASTER, 1},
        {"a master elsewhere", 0, "elsewhere.example", KIND_MASTER, 1},
        {"an unauthenticated peer", -1, here.data(), KIND_MASTER, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Link link;
        link.ours->set_sender(c.uid, c.uid, c.host, c.kind, c.uid == 0 ? "root" : "");
        // The rule of both notices' command-table entries (67, 193).
        EXPECT_EQ(SenderRule::localDaemon(KIND_MASTER).admits(PeerIdentity::of(*link.ours)) ? 0 : 1,
                  c.filter);
    }
}

TEST_F(Managers, NoticeWithoutANameChangesNothing) {
    string cm_before = d().centralManagerName();
    string rm_before = d().resourceManagerName();
    // The two queue lengths are added up before and after, so a notice that failed but still
    // queued a report to either manager would show.
    int queued = d().managerQueues().collectorQueue()->queuedCount() +
                 d().managerQueues().resourceManagerQueue()->queuedCount();
    {
        Link link;
        link.hangUp();
        // The handler reads from a stream that is already set to decode, so the test sets the
        // direction before do_command.
        link.ours->decode();
        CMnotifyInboundTransaction t(link.ours.get(), nullptr);
        LogCapture log;
        t.do_command();
        EXPECT_EQ(t.status, 0);
        EXPECT_TRUE(log.contains("CM_NOTIFY: Cannot receive CM name from master.")) << log.text();
    }
    {
        Link link;
        link.hangUp();
        link.ours->decode();
        RESDnotifyInboundTransaction t(link.ours.get(), nullptr);
        LogCapture log;
        t.do_command();
        EXPECT_EQ(t.status, 0);
        EXPECT_TRUE(log.contains("RESD_NOTIFY: Cannot receive Resource Manager name from master."))
            << log.text();
    }
    EXPECT_EQ(d().centralManagerName(), cm_before);
    EXPECT_EQ(d().resourceManagerName(), rm_before);
    EXPECT_EQ(d().managerQueues().collectorQueue()->queuedCount() +
                  d().managerQueues().resourceManagerQueue()->queuedCount(),
              queued);
}

// Callback for MachineQueue::scan: data must point to a vector of string. The cast skips other
// kinds of transaction, so whatever else is queued for the master does not disturb the count.
void collect(OutboundTransAction* t, void* data) {
    if (auto* c = dynamic_cast<CMtimeoutOutboundTransaction*>(t)) {
        static_cast<std::vector<string>*>(data)->push_back(c->centralManager());
    }
}

TEST_F(Managers, SilentCentralManagerIsReportedToTheMaster) {
    // Nothing listens on the master's port: the report stays queued, retried, until it is cancelled.
    int port = harness::free_port(SOCK_STREAM);
    MachineQueues::setDaemonPort(MachineQueues::kMaster, SOCKET_STREAM, port);
    KzMachine* m = d().ownMachine();
    // The queue is looked up with the port and socket type just set for the master, so the one
    // scanned here is the one cmRecovery puts its report on.
    MachineQueue* master = m->queues().queue(MachineQueues::kMaster, port, SOCKET_STREAM);
    ASSERT_NE(master, nullptr);
    {
        LogCapture log;
        // With a timeout of 0 seconds nothing is logged and nothing is queued.
        d().cmRecovery("cm.example", 0);
        EXPECT_FALSE(log.contains("cmRecovery")) << log.text();
        std::vector<string> names;
        master->scan(&collect, &names);
        EXPECT_TRUE(names.empty());
    }
    {
        LogCapture log;
        d().cmRecovery("cm.example", 30);
        EXPECT_TRUE(log.contains("cmRecovery: CM \"cm.example\" timed out after 30 seconds.")) << log.text();
        std::vector<string> names;
        master->scan(&collect, &names);
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(names[0], "cm.example");
    }
    // The machine object outlives this test, so a report left on the queue would go on being
    // retried while later tests run.
    m->cancelTransactions();

    // The report itself: the name, then the end of the record; nothing is read.
    Link link;
    // Nothing can take the queued report, so a separate one is run directly over a socket pair to
    // check what it sends.
    CMtimeoutOutboundTransaction t("cm.example");
    t.status = 1;
    t.executeCommand(link.ours.get());
    EXPECT_NE(t.status, 0);
    // The mask clears the top four bits, so only the lower 28 are compared.
    EXPECT_EQ(t.routeFlag() & 0x0fffffffu, 0x06000042u);
    link.peer->decode();
    string name;
    ASSERT_TRUE(link.peer->skiprecord() && link.peer->route(name));
    EXPECT_EQ(name, "cm.example");
}

}  // namespace
