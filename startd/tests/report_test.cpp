// The machine report (20) as it is encoded and sent, the shutdown report (27), and the links to the
// managers: the report of a silent central manager to the local master and the region manager's set-up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/model/KzMachineGroup.h"
#include "kzrapi/model/MachineContextReport.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/net/AdapterHeartbeatTimer.h"
#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/net/MachineQueue.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "kzrapi/thread/Semaphore.h"
#include "startd/links/ManagerLinks.h"
#include "startd/links/SendContextOutboundTransaction.h"
#include "startd/machine/StartdMachine.h"
#include "startd/StartdShutdownOutboundTransaction.h"
#include "tests/harness/harness.h"

namespace {

// Checks the reports by what is encoded, sent, logged and queued. The fixture links a machine and
// a machine group instance in both directions, and a machine report is encoded from them while its
// transaction is constructed; the tests decode that buffer or read it back over a socket pair. The
// shutdown report is taken through sending, failure and cancelling to count the posts on its
// semaphore. The links test passes in the seconds a manager has been silent and looks at the
// answer, the log and the local master's queue.
class MachineReport : public ::testing::Test {
protected:
    void SetUp() override {
        register_model_allocators();
        machine = new StartdMachine(string("node1"));
        machine->get_ref("test");
        instance = new KzMachineGroupInstance();
        instance->get_ref("test");
        instance->name("default.0");
        instance->add_machine(machine);
        // The report reaches the instance through the machine, so this link is needed as well as
        // add_machine; without it the encoding fails.
        machine->set_machine_group_instance(instance);
    }
    void TearDown() override {
        // The link is cut while both objects are still held by their "test" references.
        machine->set_machine_group_instance(nullptr);
        instance->rel_ref("test");
        machine->rel_ref("test");
    }
    StartdMachine* machine = nullptr;
    KzMachineGroupInstance* instance = nullptr;
};

TEST_F(MachineReport, CarriesTheInstanceAndTheChangedMachine) {
    machine->clear_changebits();
    machine->set_cpus(4);
    // Both transactions are built before either buffer is decoded, with no change to the machine
    // in between.
    SendContextOutboundTransaction to_collector(SendContextOutboundTransaction::TO_COLLECTOR, machine,
                                                nullptr);
    SendContextOutboundTransaction to_resmgr(SendContextOutboundTransaction::TO_RESOURCE_MANAGER, machine,
                                             nullptr);
    // The low byte, 0x14, is the report's number 20; the high byte differs with the destination.
    EXPECT_EQ(to_collector.routeFlag(), 0x43000014u);
    EXPECT_EQ(to_resmgr.routeFlag(), 0x4c000014u);
    ASSERT_TRUE(to_collector.encoded());
    MachineContextReport report;
    ASSERT_EQ(decode_machine_context(to_collector.buffer(), report), 1);
    EXPECT_EQ(report.instance->name(), "default.0");
    EXPECT_EQ(report.machine->name(), "node1");
    EXPECT_EQ(report.machine->get_cpus(), 4);
    // The standard set and the CPUs (and the feature list: the machine has no machine group).
    EXPECT_EQ(report.attributes.size(), 29u);
    // Two reports with nothing changed between them both carry the standard set.
    MachineContextReport again;
    // The whole attribute sets are compared, so encoding the collector's report must take nothing
    // away from the one built after it.
    ASSERT_EQ(decode_machine_context(to_resmgr.buffer(), again), 1);
    EXPECT_EQ(again.attributes, report.attributes);
}

TEST_F(MachineReport, UnencodableReportIsNotSentAndRetriesAreBounded) {
    // Cutting the link makes the instance part impossible to encode. The log capture has to exist
    // before the transaction, since the failure is logged during construction.
    machine->set_machine_group_instance(nullptr);
    LogCapture log;
    SendContextOutboundTransaction t(SendContextOutboundTransaction::TO_COLLECTOR, machine, nullptr);
    EXPECT_FALSE(t.encoded());
    EXPECT_TRUE(
        log.contains("SEND_CONTEXT: Failed to buffer KzMachineGroupInstance portion of machine context.\n"));
    // Three more attempts after the first, then it is given up.
    EXPECT_EQ(t.reInit(1), 1);
    EXPECT_EQ(t.reInit(2), 1);
    EXPECT_EQ(t.reInit(3), 1);
    EXPECT_EQ(t.reInit(4), 0);
}

TEST_F(MachineReport, SendsTheBufferAsItWasEncoded) {
    SendContextOutboundTransaction t(SendContextOutboundTransaction::TO_COLLECTOR, machine, nullptr);
    ASSERT_TRUE(t.encoded());
    FileDesc* ends[2];
    ASSERT_EQ(FileDesc::socketpair(ends), 0);
    NetRecordStream ours(ends[0]);
    NetRecordStream peer(ends[1]);
    // The status is nonzero before the call and must still be nonzero after it, which is how the
    // test tells that the send did not fail.
    t.status = 1;
    t.executeCommand(&ours);
    EXPECT_NE(t.status, 0);
    peer.decode();
    // Starting from a null pointer leaves it to route to supply the memory, which the test frees
    // at the end.
    datum got{nullptr, 0};
    ASSERT_TRUE(peer.skiprecord() && peer.route(&got));
    // The sizes must agree before the bytes are compared, or memcmp could read past the shorter
    // buffer.
    ASSERT_EQ(got.dsize, t.buffer().dsize);
    EXPECT_EQ(std::memcmp(got.dptr, t.buffer().dptr, static_cast<size_t>(got.dsize)), 0);
    std::free(got.dptr);
}

// Each case ends with a reInit call that must refuse a retry, and by then the semaphore must have
// been posted once, whichever way the transaction ended.
TEST(ShutdownReport, PostsItsWaiterExactlyOnce) {
    struct Case {
        const char* what;
        bool sent;
        bool cancelled;
    };
    for (Case c : {Case{"sent, then asked again", true, false}, Case{"failed", false, false},
                   Case{"cancelled unsent", false, true}}) {
        SCOPED_TRACE(c.what);
        // The count starts at 0, so one try_p that succeeds and a second that fails prove a single
        // post.
        Semaphore sync(0, 0, 0);
        auto* t = new StartdShutdownOutboundTransaction(&sync);
        // This reference keeps the transaction usable for the calls that follow executeCommand or
        // cancel.
        t->get_ref("test");
        if (c.sent) {
            FileDesc* ends[2];
            ASSERT_EQ(FileDesc::socketpair(ends), 0);
            NetRecordStream ours(ends[0]);
            NetRecordStream peer(ends[1]);
            t->status = 1;
            t->executeCommand(&ours);
            EXPECT_NE(t->status, 0);
        }
        if (c.cancelled) {
            t->cancel();
        }
        // In the failed case nothing ran before this call, so the post has to come from here; in
        // the other two it must not add a second one.
        EXPECT_EQ(t->reInit(1), 0);
        EXPECT_TRUE(sync.try_p());
        EXPECT_FALSE(sync.try_p());
        t->rel_ref("test");
    }
}

// A frame with the managers' settings, for the links.
class LinksFrame : public KzNetProcess {
public:
    LinksFrame() : KzNetProcess(1) {}
};

TEST(ManagerLinksTest, SilentCentralManagerIsReportedPastTheThreshold) {
    register_model_allocators();
    LinksFrame frame;
    frame.settings().cm_timeout = 300;
    AdapterHeartbeatTimer heartbeat;
    auto* local = new StartdMachine(string("node1"));
    local->get_ref("test");
    // Nothing listens at the master's port: the report stays queued for its next attempt.
    int port = harness::free_port(SOCK_STREAM);
    MachineQueues::setDaemonPort(MachineQueues::kMaster, SOCKET_STREAM, port);
    MachineQueue* master = local->queues().queue(MachineQueues::kMaster, port, SOCKET_STREAM);
    // Long delays keep the next attempt from falling within the test, so the queue count stays
    // steady.
    master->setRetryDelays(60000, 60000);
    {
        ManagerLinks links(frame, heartbeat, [local] { return local; });
        LogCapture log;
        EXPECT_EQ(links.cmRecovery("cm1", 300), 300);
        EXPECT_FALSE(log.contains("timed out"));
        EXPECT_EQ(master->queuedCount(), 0);
        // The limit itself is still in time: 300 seconds are answered with 300 and queue nothing,
        // while 301 gives 1, a log line and one queued report.
        EXPECT_EQ(links.cmRecovery("cm1", 301), 1);
        EXPECT_TRUE(log.contains("cmRecovery: CM \"cm1\" timed out after 301 seconds.\n"));
        EXPECT_EQ(master->queuedCount(), 1);
        // Without a machine of this host only the log line remains.
        ManagerLinks alone(frame, heartbeat, [] { return static_cast<StartdMachine*>(nullptr); });
        // With a null machine there is no queue to put the report on, so the answer is 0.
        EXPECT_EQ(alone.regmgrRecovery("rm1", 400), 0);
        EXPECT_TRUE(log.contains("regmgrRecovery: Unable to queue RegMgrTimeout to "));
    }
    // The report is still queued here, so it is cancelled before the test gives up its reference
    // to the machine.
    local->cancelTransactions();
    local->rel_ref("test");
}

}  // namespace
