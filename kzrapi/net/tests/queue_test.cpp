/*
 * Runs the outbound transaction queues against small servers in the same process. A test hands a
 * queue Probe transactions that record in a shared Tally how often they ran, failed, were dequeued
 * and were destroyed; the queue connects, sends and retries in the background, and the test then
 * compares the Tally with what the TestServer received. Races are kept out by blocking a queue
 * while work is added and by waiting with waitIdle(), waitFor() or eventually() before counts are
 * read. A queue made with new starts with one reference, which the test gives back with rel_ref()
 * when it is done. The later tests apply the same pattern to the classes that hold queues for
 * managers, machines and clusters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzMCluster.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/net/EOTCmd.h"
#include "kzrapi/net/MachineQueue.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/net/ManagerQueues.h"
#include "kzrapi/net/tests/queue_test_server.h"
#include "kzrapi/net/tests/queue_test_support.h"
#include "kzrapi/stream/MemoryStream.h"
#include "tests/harness/harness.h"

using namespace queue_test;

namespace {

// Formats an address with %p, so that an expected log line can name a transaction by its pointer.
// The match depends on the log printing pointers in the same form.
std::string pointer_text(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

}  // namespace

TEST_F(QueueTest, DeliversInOrderOnOneConnectionThenEndsIt) {
    TestServer server;
    ASSERT_TRUE(server.startTcp());
    auto* q = new MachineStreamQueue("Startd", server.port());
    q->setDestinationDaemon(KIND_STARTD);
    Tally tally;
    // Queued while blocked, so that all four are waiting when the thread starts: a thread that finds its
    // queue empty ends its connection, and one that sent the first before the second was queued would
    // make a second connection.
    q->blockQueue();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(q->enQueue(new Probe(&tally, 100 + i), host_), 1);
    }
    // Kinds a transaction sets itself are kept.
    auto* own = new Probe(&tally, 200);
    own->source_kind = KIND_MASTER;
    own->destination_kind = KIND_API;
    EXPECT_EQ(q->enQueue(own, host_), 1);
    q->unBlockQueue();
    ASSERT_TRUE(q->waitIdle(5000));
    // An idle queue only says that this side has finished. The server may still be reading, so its
    // end-of-transmission count is awaited before received() is examined.
    ASSERT_TRUE(server.waitFor([&] { return server.eots() == 1; }));

    auto got = server.received();
    ASSERT_EQ(got.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].value, 100 + i);
        // The word combines the sender's kind, the kind set by setDestinationDaemon() and the
        // probe's transaction code, 24 unless the constructor is told otherwise.
        EXPECT_EQ(got[i].word, kz_route_word(KIND_SCHEDD, KIND_STARTD, 24));
        EXPECT_EQ(got[i].sender_kind, KIND_SCHEDD);
    }
    EXPECT_EQ(got[3].word, kz_route_word(KIND_MASTER, KIND_API, 24));
    EXPECT_EQ(tally.replies(), (std::vector<int>{101, 102, 103, 201}));
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(q->connectionCount(), 1);
    EXPECT_EQ(tally.enqueued, 4);
    EXPECT_EQ(tally.dequeued, 4);
    EXPECT_EQ(tally.destroyed, 4);
    EXPECT_TRUE(tally.reInits().empty());
    EXPECT_EQ(q->queuedCount(), 0);
    EXPECT_FALSE(q->active());
    EXPECT_EQ(host_->getVersion(), KZ_PROTOCOL_VERSION);
    q->rel_ref("test");
}

TEST_F(QueueTest, NothingListeningIsRetriedAsReInitSaysThenDropped) {
    TestServer closed;  // bound, not listening: every connection is refused
    ASSERT_TRUE(closed.startTcp(false));
    auto* q = new MachineStreamQueue("Startd", closed.port());
    Tally first;
    Tally second;
    // A connection that cannot be made is a failed attempt of every transaction waiting for it.
    q->blockQueue();
    // The third argument sets how many retries the probe's reInit allows: 1 here and 3 for the
    // next one, so the two give up at different times while they share the same failing
    // connections.
    q->enQueue(new Probe(&first, 1, 1), host_);
    q->enQueue(new Probe(&second, 2, 3), host_);
    auto start = std::chrono::steady_clock::now();
    q->unBlockQueue();
    ASSERT_TRUE(q->waitIdle(5000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // reInit is asked after every failed attempt, the last one included: one allowed retry gives
    // attempts 1 and 2, three give 1 to 4. The second probe goes on alone after the first is
    // dropped.
    EXPECT_EQ(first.reInits(), (std::vector<int>{1, 2}));
    EXPECT_EQ(second.reInits(), (std::vector<int>{1, 2, 3, 4}));
    for (Tally* t : {&first, &second}) {
        // do_command() runs only on a made connection, so it never ran here. A transaction given
        // up by its reInit is told dequeued() but not cancel(), and the queue's release destroys
        // it.
        EXPECT_EQ(t->runs, 0);
        EXPECT_EQ(t->dequeued, 1);
        EXPECT_EQ(t->cancelled, 0);
        EXPECT_EQ(t->destroyed, 1);
    }
    EXPECT_EQ(q->queuedCount(), 0);
    EXPECT_EQ(q->connectionCount(), 0);
    q->rel_ref("test");
}

TEST_F(QueueTest, DestinationThatComesUpLateGetsItOnce) {
    TestServer server;
    ASSERT_TRUE(server.startTcp(false));
    auto* q = new MachineStreamQueue("Startd", server.port());
    Tally tally;
    q->enQueue(new Probe(&tally, 7), host_);
    // Two failures must be on record before the server opens. Otherwise the first attempt could
    // find it listening and the test would pass without any retry.
    ASSERT_TRUE(eventually([&] { return tally.reInits().size() >= 2; }));
    ASSERT_TRUE(server.open());
    ASSERT_TRUE(eventually([&] { return tally.destroyed == 1; }));
    ASSERT_TRUE(q->waitIdle(5000));
    ASSERT_TRUE(server.waitFor([&] { return server.eots() == 1; }));
    EXPECT_EQ(server.count(), 1);
    // Failed connections do not count as runs: the body is built and sent once, on the first
    // connection that succeeds, and 7 is answered with 8.
    EXPECT_EQ(tally.runs, 1);
    EXPECT_EQ(tally.replies(), std::vector<int>{8});
    q->rel_ref("test");
}

TEST_F(QueueTest, RetryDelayGrowsToItsMaximum) {
    TestServer closed;
    ASSERT_TRUE(closed.startTcp(false));
    auto* q = new MachineStreamQueue("Startd", closed.port());
    // The first wait is 20 ms and each later one doubles until it reaches 80 ms. The five retries
    // allowed below make six attempts and so five waits.
    q->setRetryDelays(20, 80);
    Tally tally;
    auto start = std::chrono::steady_clock::now();
    q->enQueue(new Probe(&tally, 1, 5), host_);
    ASSERT_TRUE(q->waitIdle(5000));
    auto elapsed = std::chrono::steady_clock::now() - start;
    // Six failed attempts with waits of 20, 40, 80, 80 and 80 ms between them.
    EXPECT_EQ(tally.reInits().size(), 6u);
    // 20 + 40 + 80 + 80 + 80 is 300 ms, a firm lower bound because no wait may be cut short. The
    // upper bound is loose, to allow for a busy machine, yet still catches delays that grow past
    // the maximum.
    EXPECT_GE(elapsed, std::chrono::milliseconds(300));
    EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
    q->rel_ref("test");
}

// A reply lost after the peer acted delivers the body twice under the default reInit; a transaction that
// must not repeat says so in its reInit. A send that fails, or a connection that fails, delivers once.
TEST_F(QueueTest, FaultInjectionShowsRepeatsAndHowToRefuseThem) {
    // effects is how many times the server gets the body, destroyed_after_runs how many times
    // do_command() runs before the transaction is destroyed. They differ when a send fails: the
    // first run delivers nothing and the second delivers, giving 1 effect from 2 runs. A lost
    // reply gives 2 and 2, since the server had already acted on the first body. A failed
    // connection gives 1 and 1, since its attempt never reached do_command().
    struct Case {
        const char* name;
        void (*fault)(int);
        bool once_only;
        int effects;
        int destroyed_after_runs;
    };
    const Case cases[] = {
        {"reply lost", NetFaults::fail_reply, false, 2, 2},
        {"reply lost, once only", NetFaults::fail_reply, true, 1, 1},
        {"send fails", NetFaults::fail_send, false, 1, 2},
        {"send fails, once only", NetFaults::fail_send, true, 1, 2},
        {"connection fails", NetFaults::fail_connection, false, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server;
        ASSERT_TRUE(server.startTcp());
        auto* q = new MachineStreamQueue("Startd", server.port());
        Tally tally;
        auto* probe = new Probe(&tally, 5);
        probe->once_only = c.once_only;
        // The fault is set before the hand-over because the queue may connect as soon as it has
        // work. The argument 1 makes the first such operation fail, so each case has exactly one
        // failed attempt, which is why reInits() is {1} in all of them.
        c.fault(1);
        q->enQueue(probe, host_);
        ASSERT_TRUE(q->waitIdle(5000));
        EXPECT_TRUE(server.waitFor([&] { return server.count() == c.effects; }));
        EXPECT_EQ(tally.reInits(), std::vector<int>{1});
        EXPECT_EQ(tally.runs, c.destroyed_after_runs);
        EXPECT_EQ(tally.dequeued, 1);
        EXPECT_EQ(tally.destroyed, 1);
        q->rel_ref("test");
        // waitFor() returns as soon as the count is reached, so it would miss a further delivery
        // arriving later. Counting again after the server has stopped shows that there was none.
        server.stop();
        EXPECT_EQ(server.count(), c.effects);
        // The faults are set through static functions and are not tied to one queue, so they are
        // cleared before the next case makes its own connections.
        NetFaults::clear();
    }
}

TEST_F(QueueTest, BlockedQueueHoldsWorkUntilUnblocked) {
    TestServer server;
    ASSERT_TRUE(server.startTcp());
    auto* q = new MachineStreamQueue("Startd", server.port());
    Tally tally;
    q->blockQueue();
    q->enQueue(new Probe(&tally, 1), host_);
    q->enQueue(new Probe(&tally, 2), host_);
    // That nothing happens cannot be waited for. The pause gives a queue that ignored the block
    // time to start its thread and connect, which the checks below would then see.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(q->blocked());
    EXPECT_FALSE(q->active());
    EXPECT_EQ(q->queuedCount(), 2);
    EXPECT_EQ(server.connections(), 0);
    q->unBlockQueue();
    ASSERT_TRUE(q->waitIdle(5000));
    ASSERT_TRUE(server.waitFor([&] { return server.eots() == 1; }));
    EXPECT_EQ(server.count(), 2);
    EXPECT_EQ(tally.destroyed, 2);
    q->rel_ref("test");
}

TEST_F(QueueTest, CancelAndPurgeTakeTransactionsOff) {
    TestServer server;
    ASSERT_TRUE(server.startTcp());
    auto* q = new MachineStreamQueue("Startd", server.port());
    Tally cancelled;
    q->blockQueue();
    for (int i = 0; i < 3; ++i) {
        q->enQueue(new Probe(&cancelled, i), host_);
    }
    // The return value is the number of transactions taken off. All three are still waiting, so
    // each is told cancel() and dequeued() and is destroyed before the call returns. The queue
    // stays blocked and usable for the second half of the test.
    EXPECT_EQ(q->cancelTransactions(), 3);
    EXPECT_EQ(cancelled.cancelled, 3);
    EXPECT_EQ(cancelled.dequeued, 3);
    EXPECT_EQ(cancelled.destroyed, 3);
    EXPECT_EQ(q->queuedCount(), 0);

    // purge() asks the transaction's queue to drop it: it is not run, and not told cancel().
    Tally purged;
    Tally kept;
    auto* doomed = new Probe(&purged, 10);
    q->enQueue(doomed, host_);
    q->enQueue(new Probe(&kept, 11), host_);
    // The queue is still blocked, so the transaction is certainly waiting and not being sent.
    // purge() leads to its destruction, so doomed must not be used after this line.
    doomed->purge();
    EXPECT_EQ(purged.destroyed, 1);
    EXPECT_EQ(purged.dequeued, 1);
    EXPECT_EQ(purged.cancelled, 0);
    EXPECT_EQ(q->queuedCount(), 1);
    q->unBlockQueue();
    ASSERT_TRUE(q->waitIdle(5000));
    ASSERT_TRUE(server.waitFor([&] { return server.eots() == 1; }));
    ASSERT_EQ(server.count(), 1);
    EXPECT_EQ(server.received()[0].value, 11);
    EXPECT_EQ(cancelled.runs + purged.runs, 0);
    q->rel_ref("test");
}

TEST_F(QueueTest, CancelledInFlightIsNotRetried) {
    TestServer closed;
    ASSERT_TRUE(closed.startTcp(false));
    auto* q = new MachineStreamQueue("Startd", closed.port());
    q->setRetryDelays(5, 5);
    Tally tally;
    q->enQueue(new Probe(&tally), host_);
    // A recorded reInit proves that the queue has already taken the transaction up and failed with
    // it, so the cancel below meets one that is being retried and not one still waiting untouched.
    ASSERT_TRUE(eventually([&] { return !tally.reInits().empty(); }));
    EXPECT_GE(q->cancelTransactions(), 1);
    // The port never listens, so the queue can become idle only by letting the transaction go
    // undelivered. The counts of one show that cancelling and the retry path do not both release
    // it.
    ASSERT_TRUE(q->waitIdle(5000));
    EXPECT_EQ(tally.cancelled, 1);
    EXPECT_EQ(tally.dequeued, 1);
    EXPECT_EQ(tally.destroyed, 1);
    q->rel_ref("test");
}

// Many threads queue while the queue keeps running dry, so its thread keeps ending the connection (end of
// transmission, close) and a new thread keeps starting; meanwhile another thread blocks and unblocks the
// queue. One thread sends at any time, on a connection nobody else closes: every transaction goes out
// exactly once and the queue ends idle with every reference given back.
TEST_F(QueueTest, OneSenderWhileManyThreadsQueueAndTheLinkClosesAndReopens) {
    TestServer server;
    ASSERT_TRUE(server.startTcp());
    auto* q = new MachineStreamQueue("Startd", server.port());
    q->setRetryDelays(1, 2);
    Tally tally;
    constexpr int kThreads = 8;
    constexpr int kEach = 120;
    std::atomic<bool> done{false};
    // Blocks for about 300 microseconds and then leaves the queue open for about 3 ms, so it is
    // open most of the time and work keeps flowing. Each round ends unblocked, so joining this
    // thread cannot leave the queue held.
    std::thread blocker([&] {
        while (!done) {
            q->blockQueue();
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            q->unBlockQueue();
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Queues just after the queue ran dry, while its thread ends the connection.
                auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
                // The wait is limited to 20 ms because the queue may be blocked or kept filled by
                // the other threads, and a sender waiting for zero could then stall for long.
                while (q->queuedCount() != 0 && std::chrono::steady_clock::now() < until) {
                    std::this_thread::yield();
                }
                // Spreads the hand-overs over 0 to 39 microseconds after the queue ran dry, so
                // that they meet different stages of the closing connection. For i = 5 and t = 2
                // it is (35 + 6) % 40 = 1 microsecond.
                std::this_thread::sleep_for(std::chrono::microseconds((i * 7 + t * 3) % 40));
                EXPECT_EQ(q->enQueue(new Probe(&tally, t * 1000 + i), host_), 1);
            }
        });
    }
    for (auto& s : senders) {
        s.join();
    }
    done = true;
    blocker.join();
    q->unBlockQueue();
    ASSERT_TRUE(q->waitIdle(30000));
    ASSERT_TRUE(server.waitFor([&] { return server.count() == kThreads * kEach; }, 10000));

    std::vector<int> values;
    for (const Received& r : server.received()) {
        values.push_back(r.value);
    }
    // Threads interleave freely, so arrival order means nothing here. Values are t * 1000 + i with
    // i below 120, so the threads' ranges never overlap and the expected list is built already
    // sorted. Comparing whole lists finds a lost value as well as a repeated one.
    std::sort(values.begin(), values.end());
    std::vector<int> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            expected.push_back(t * 1000 + i);
        }
    }
    EXPECT_EQ(values, expected);
    // No two probes were ever inside their run at the same time, although many sending threads
    // came and went.
    EXPECT_EQ(tally.most_inside, 1);
    EXPECT_EQ(tally.dequeued, kThreads * kEach);
    EXPECT_EQ(tally.destroyed, kThreads * kEach);
    EXPECT_TRUE(tally.reInits().empty());
    // More than one connection shows that the queue really ran dry and reconnected during the
    // test. With a single connection the race it is meant to exercise would not have occurred.
    EXPECT_GT(q->connectionCount(), 1);
    // The last thread gives its reference back just after it counts as ended.
    EXPECT_TRUE(eventually([&] { return q->ref_count() == 1; }));
    q->rel_ref("test");
}

TEST_F(QueueTest, ReferenceCountsAndTheirLogLines) {
    LogCapture log(D_LOCKING | D_REFCOUNT);
    auto* q = new MachineQueue("Startd", 9605, SOCKET_STREAM);
    // The log lines name the holder of a reference by the constructor's full signature. If its
    // parameters change, this text and the one for the path constructor below must change with
    // them.
    const char* ctor = "MachineQueue::MachineQueue(const char*, int, SocketType)";
    EXPECT_TRUE(log.contains(
        (std::string(ctor) + ": Machine Queue port 9605 reference count incremented to 1\n").c_str()));
    EOTCmd* eot = q->eotCommand();
    ASSERT_NE(eot, nullptr);
    EXPECT_TRUE(log.contains(
        (std::string(ctor) + ": Transaction[" + pointer_text(eot) + "] reference count incremented to 1\n")
            .c_str()));
    // The creator owns the first reference, and the queue in turn owns one to its
    // end-of-transmission transaction. That transaction therefore lives exactly as long as the
    // queue unless someone else takes a reference.
    EXPECT_EQ(q->ref_count(), 1);
    EXPECT_EQ(eot->display_ref(), 1);
    EXPECT_EQ(eot->code(), 0);
    EXPECT_EQ(eot->socketType(), SOCKET_STREAM);
    EXPECT_EQ(q->destinationKind(), MachineQueue::QUEUE_PORT);
    EXPECT_EQ(q->description(), "port 9605");

    EXPECT_EQ(q->get_ref("holder"), 2);
    EXPECT_TRUE(log.contains("holder: Machine Queue port 9605 reference count incremented to 2\n"));
    EXPECT_EQ(q->rel_ref("holder"), 1);
    EXPECT_TRUE(log.contains("holder: Machine Queue port 9605 reference count decremented to 1\n"));

    // Destroying a queue that still holds transactions tells every one of them dequeued().
    Tally tally;
    q->blockQueue();
    for (int i = 0; i < 3; ++i) {
        q->enQueue(new Probe(&tally, i), host_);
    }
    // The text is made while the transaction still exists. The release on the next line brings the
    // count to 0 and destroys the queue together with its end-of-transmission transaction, so
    // neither pointer may be used afterwards.
    std::string eot_text = pointer_text(eot);
    EXPECT_EQ(q->rel_ref("owner"), 0);
    EXPECT_TRUE(log.contains(("virtual MachineQueue::~MachineQueue(): Transaction[" + eot_text +
                              "] reference count decremented to 0\n")
                                 .c_str()));
    EXPECT_EQ(tally.dequeued, 3);
    EXPECT_EQ(tally.destroyed, 3);
    EXPECT_EQ(tally.runs, 0);

    auto* path_queue = new MachineQueue("/tmp/kelda-test.sock", SOCKET_DATAGRAM);
    EXPECT_TRUE(
        log.contains("MachineQueue::MachineQueue(const char*, SocketType): Machine Queue path "
                     "/tmp/kelda-test.sock reference count incremented to 1\n"));
    EXPECT_EQ(path_queue->destinationKind(), MachineQueue::QUEUE_PATH);
    EXPECT_EQ(path_queue->eotCommand()->socketType(), SOCKET_DATAGRAM);
    path_queue->rel_ref("owner");
}

TEST_F(QueueTest, RefusedHandOverIsReleased) {
    Tally tally;
    auto* q = new MachineStreamQueue("Startd", 9605);  // no destination machine yet
    // With neither a machine in the call nor one set on the queue there is nowhere to send. The
    // queue returns 0 and still releases the transaction, so a caller without its own reference
    // must not touch or delete it after a refusal.
    EXPECT_EQ(q->enQueue(new Probe(&tally), nullptr), 0);
    EXPECT_EQ(tally.destroyed, 1);
    EXPECT_EQ(tally.enqueued, 0);
    // A caller that holds its own reference keeps the transaction.
    auto* kept = new Probe(&tally);
    // The reference is taken before the hand-over, since the refusal releases the transaction. The
    // count of destroyed ones therefore stays at 1 until the caller's rel_ref() returns 0 and
    // destroys it.
    kept->get_ref("caller");
    q->shutdown();
    EXPECT_EQ(q->enQueue(kept, host_), 0);
    EXPECT_EQ(tally.destroyed, 1);
    EXPECT_EQ(kept->rel_ref("caller"), 0);
    EXPECT_EQ(tally.destroyed, 2);
    q->rel_ref("test");
}

TEST_F(QueueTest, UnixPathStreamQueue) {
    TestServer server;
    std::string path = socketPath("startd.sock");
    ASSERT_TRUE(server.startUnix(path));
    auto* q = new MachineStreamQueue(path.c_str());
    EXPECT_EQ(std::string(q->description().data()), "path " + path);
    Tally tally;
    EXPECT_EQ(q->enQueue(new Probe(&tally, 41), host_), 1);
    ASSERT_TRUE(q->waitIdle(5000));
    ASSERT_TRUE(server.waitFor([&] { return server.eots() == 1; }));
    EXPECT_EQ(server.count(), 1);
    EXPECT_EQ(tally.replies(), std::vector<int>{42});
    q->rel_ref("test");
}

TEST_F(QueueTest, DatagramQueuesSendOneDatagramPerTransaction) {
    TestServer udp;
    ASSERT_TRUE(udp.startUdp());
    TestServer unix_dgram;
    std::string path = socketPath("startd.dgram");
    ASSERT_TRUE(unix_dgram.startUnixDgram(path));
    auto* to_port = new MachineDgramQueue("Master", udp.port());
    to_port->setDestinationDaemon(KIND_MASTER);
    auto* to_path = new MachineDgramQueue(path.c_str());
    Tally tally;
    NetFaults::fail_send(2);  // the second datagram is lost on the way out and sent again
    // All three probes share one Tally, so the single {1} expected from reInits() means that one
    // failure occurred among all of them. The two for the port must still arrive in order, 1
    // before 2.
    to_port->enQueue(new Probe(&tally, 1, -1, SOCKET_DATAGRAM, 80), host_);
    to_port->enQueue(new Probe(&tally, 2, -1, SOCKET_DATAGRAM, 80), host_);
    to_path->enQueue(new Probe(&tally, 3, -1, SOCKET_DATAGRAM, 81), host_);
    ASSERT_TRUE(to_port->waitIdle(5000));
    ASSERT_TRUE(to_path->waitIdle(5000));
    ASSERT_TRUE(udp.waitFor([&] { return udp.count() == 2; }));
    ASSERT_TRUE(unix_dgram.waitFor([&] { return unix_dgram.count() == 1; }));
    auto got = udp.received();
    EXPECT_EQ(got[0].value, 1);
    EXPECT_EQ(got[1].value, 2);
    EXPECT_TRUE(got[0].datagram);
    EXPECT_EQ(got[0].sender_kind, KIND_SCHEDD);
    EXPECT_EQ(got[0].word, kz_route_word(KIND_SCHEDD, KIND_MASTER, 80));
    EXPECT_EQ(unix_dgram.received()[0].value, 3);
    // to_path was never given a destination kind, so its word carries KIND_NONE, while to_port
    // carries the kind set above.
    EXPECT_EQ(unix_dgram.received()[0].word, kz_route_word(KIND_SCHEDD, KIND_NONE, 81));
    EXPECT_EQ(tally.reInits(), std::vector<int>{1});
    EXPECT_EQ(tally.destroyed, 3);
    EXPECT_EQ(udp.refused() + unix_dgram.refused(), 0);
    to_port->rel_ref("test");
    to_path->rel_ref("test");
}

namespace {

// Runs in process: records its stream and fails its first attempt.
class LocalProbe : public Probe {
public:
    using Probe::Probe;
    // Replaces the probe's exchange with a peer, so nothing is sent or read. The run count is
    // raised first, which makes the first run see 1 and fail with status 0 and the second see 2
    // and succeed with status 1.
    void do_command() override {
        ++tally_->runs;
        word = stream_->command();
        memory = dynamic_cast<MemoryStream*>(stream_) != nullptr;
        status = tally_->runs > 1 ? 1 : 0;
    }
    unsigned int word = 0;
    bool memory = false;
};

}  // namespace

TEST_F(QueueTest, LocalQueueRunsTransactionsInProcess) {
    auto* q = new MachineLocalQueue();
    EXPECT_EQ(q->destinationKind(), MachineQueue::QUEUE_LOCAL);
    Tally tally;
    auto* t = new LocalProbe(&tally, 0, -1, SOCKET_STREAM, 120);
    // The queue releases the transaction when it is done. This extra reference keeps it alive so
    // that word and memory can still be read below.
    t->get_ref("test");
    EXPECT_EQ(q->enQueue(t, host_), 1);
    ASSERT_TRUE(q->waitIdle(5000));
    EXPECT_EQ(tally.runs, 2);
    EXPECT_EQ(tally.reInits(), std::vector<int>{1});
    EXPECT_TRUE(t->memory);
    EXPECT_EQ(t->word, kz_route_word(KIND_SCHEDD, KIND_NONE, 120));
    EXPECT_EQ(tally.dequeued, 1);
    t->rel_ref("test");
    EXPECT_EQ(q->connectionCount(), 0);
    q->rel_ref("test");
}

namespace {

// On its first failure hands itself to another queue and leaves this one.
class Mover : public Probe {
public:
    Mover(Tally* tally, MachineQueue* next, Machine* machine)
        : Probe(tally, 9), next_(next), machine_(machine) {}
    // A return of 1 asks the same queue to try again, and 2 tells it that the transaction has gone
    // elsewhere. next_ is cleared before the hand-over because the other queue may start on this
    // object at once and call reInit itself, which must then be an ordinary retry. For the same
    // reason no member is touched after enQueue().
    int reInit(int attempts) override {
        Probe::reInit(attempts);
        if (next_ == nullptr) {
            return 1;
        }
        MachineQueue* next = next_;
        next_ = nullptr;
        next->enQueue(this, machine_);
        return 2;
    }

private:
    MachineQueue* next_;
    Machine* machine_;
};

}  // namespace

TEST_F(QueueTest, ReInitMayHandTheTransactionToAnotherQueue) {
    TestServer closed;
    ASSERT_TRUE(closed.startTcp(false));
    TestServer server;
    ASSERT_TRUE(server.startTcp());
    auto* first = new MachineStreamQueue("Schedd", closed.port());
    auto* second = new MachineStreamQueue("Schedd", server.port());
    Tally tally;
    first->enQueue(new Mover(&tally, second, host_), host_);
    // The second queue is idle until the move happens, so waiting for it alone could succeed too
    // early. The destruction of the transaction marks the end of the whole path.
    ASSERT_TRUE(eventually([&] { return tally.destroyed == 1; }));
    ASSERT_TRUE(first->waitIdle(5000));
    ASSERT_TRUE(second->waitIdle(5000));
    EXPECT_EQ(server.count(), 1);
    // Both queues accepted the transaction, but leaving the first by returning 2 brings no
    // dequeued(). Only the queue that finishes with it reports that.
    EXPECT_EQ(tally.enqueued, 2);
    EXPECT_EQ(tally.dequeued, 1);
    EXPECT_EQ(first->queuedCount(), 0);
    first->rel_ref("test");
    second->rel_ref("test");
}

TEST_F(QueueTest, CentralManagerQueuesFollowTheManager) {
    TestServer cm1;
    ASSERT_TRUE(cm1.startTcp(true, "127.0.0.1"));
    TestServer cm2;
    // The second manager listens on the first one's port at another loopback address. The port
    // setting can thus stay as it is, and only the change of manager decides which server gets the
    // work.
    ASSERT_TRUE(cm2.startTcp(true, "127.0.0.2", cm1.port()));
    ManagerQueues managers;
    managers.setRetryDelays(5, 20);
    Tally tally;
    // No central manager known yet: refused, and the transaction is released.
    EXPECT_EQ(managers.queueNegotiator(new Probe(&tally, 1)), 0);
    EXPECT_EQ(tally.destroyed, 1);

    managers.setNegotiatorPort(cm1.port());
    managers.setCollectorPort(cm1.port());
    managers.setCentralManager("127.0.0.1");
    EXPECT_EQ(managers.centralManager(), "127.0.0.1");
    EXPECT_EQ(managers.queueNegotiator(new Probe(&tally, 2)), 1);
    ASSERT_TRUE(cm1.waitFor([&] { return cm1.count() == 1; }));
    EXPECT_EQ(cm1.received()[0].word, kz_route_word(KIND_SCHEDD, KIND_CENTRAL_MANAGER, 24));

    managers.setCentralManager("127.0.0.2");
    EXPECT_EQ(managers.queueNegotiator(new Probe(&tally, 3)), 1);
    EXPECT_EQ(managers.queueCollector(new Probe(&tally, 4)), 1);
    ASSERT_TRUE(cm2.waitFor([&] { return cm2.count() == 2; }));

    managers.setResourceManagerPort(cm1.port());
    managers.setResourceManager("127.0.0.1");
    EXPECT_EQ(managers.queueResourceManager(new Probe(&tally, 5)), 1);
    ASSERT_TRUE(cm1.waitFor([&] { return cm1.count() == 2; }));
    EXPECT_EQ(cm1.received()[1].word, kz_route_word(KIND_SCHEDD, KIND_RESOURCE_MANAGER, 24));

    // A CMStreamQueue handed a transaction for another machine re-points itself.
    Machine* other = Machine::find_machine("127.0.0.1", 1);
    EXPECT_EQ(managers.negotiatorQueue()->enQueue(new Probe(&tally, 6), other), 1);
    // Gives back the reference that find_machine() returned. The delivery may still be under way,
    // so the queue cannot rely on the caller to keep the machine.
    other->rel_ref("test");
    ASSERT_TRUE(cm1.waitFor([&] { return cm1.count() == 3; }));
    managers.shutdown();
    // One probe was refused and five were delivered, which makes six. The next hand-over, after
    // shutdown(), is refused and released on the spot, which makes seven.
    EXPECT_EQ(tally.destroyed, 6);
    EXPECT_EQ(managers.queueCollector(new Probe(&tally, 7)), 0);
    EXPECT_EQ(tally.destroyed, 7);
}

TEST_F(QueueTest, MachineQueuesKeepOneQueuePerNamePortAndType) {
    TestServer server;
    ASSERT_TRUE(server.startTcp());
    Tally tally;
    {
        MachineQueues queues(host_);
        MachineQueue* api = queues.queue(MachineQueues::kApi, server.port(), SOCKET_STREAM);
        EXPECT_EQ(queues.queue(MachineQueues::kApi, server.port(), SOCKET_STREAM), api);
        EXPECT_NE(queues.queue(MachineQueues::kApi, server.port() + 1, SOCKET_STREAM), api);
        api->setRetryDelays(5, 20);
        EXPECT_EQ(api->host(), "127.0.0.1");
        EXPECT_EQ(queues.queueTransaction("API", server.port(), new Probe(&tally, 1), SOCKET_STREAM, 0), 1);
        // Daemon ports are set through a static function and hold for all MachineQueues objects.
        // The test sets this one back to 0 at its end so that later tests do not inherit the
        // server's port.
        MachineQueues::setDaemonPort(MachineQueues::kMaster, SOCKET_STREAM, server.port());
        EXPECT_EQ(queues.queueStreamMaster(new Probe(&tally, 2)), 1);
        EXPECT_EQ(queues.queueLocal(new LocalProbe(&tally, 3)), 1);
        ASSERT_TRUE(server.waitFor([&] { return server.count() == 2; }));
        ASSERT_TRUE(eventually([&] { return tally.destroyed == 3; }));
        // The four are the API queue, the one for the next port, the stream master queue and the
        // local queue. The hand-over by the name "API" added none, since it found the queue
        // already made for that port and type.
        EXPECT_EQ(queues.queueCount(), 4);
        queues.shutdown();
        EXPECT_EQ(queues.queueStartd(new Probe(&tally, 4)), 0);
        EXPECT_EQ(tally.destroyed, 4);
    }
    std::vector<unsigned int> words;
    for (const Received& r : server.received()) {
        words.push_back(r.word);
    }
    // The API and master queues send independently, so either word may arrive first. Sorting makes
    // the comparison independent of that. The local probe never reaches the server.
    std::sort(words.begin(), words.end());
    EXPECT_EQ(words, (std::vector<unsigned int>{kz_route_word(KIND_SCHEDD, KIND_MASTER, 24),
                                                kz_route_word(KIND_SCHEDD, KIND_API, 24)}));
    MachineQueues::setDaemonPort(MachineQueues::kMaster, SOCKET_STREAM, 0);
}

TEST_F(QueueTest, KzMachineHoldsItsQueues) {
    TestServer server;
    ASSERT_TRUE(server.startTcp());
    Tally tally;
    auto* machine = new KzMachine("127.0.0.1");
    machine->get_ref("test");
    EXPECT_EQ(machine->queueTransaction("API", server.port(), new Probe(&tally, 1), SOCKET_STREAM, 0), 1);
    ASSERT_TRUE(eventually([&] { return tally.destroyed == 1; }));
    // Asking again by the same name, port and type returns the queue that delivered the first
    // probe. Blocking it keeps the next two waiting, so what cancels them is certain.
    machine->queues().queue("API", server.port(), SOCKET_STREAM)->blockQueue();
    machine->queueTransaction("API", server.port(), new Probe(&tally, 2), SOCKET_STREAM, 0);
    EXPECT_EQ(machine->cancelTransactions(), 1);
    // The machine's queues go with it; what they still hold is cancelled.
    machine->queueTransaction("API", server.port(), new Probe(&tally, 3), SOCKET_STREAM, 0);
    machine->rel_ref("test");
    EXPECT_EQ(tally.destroyed, 3);
    // The second probe was cancelled by cancelTransactions() and the third by the release of the
    // machine. The first was delivered and counts only as destroyed.
    EXPECT_EQ(tally.cancelled, 2);
    EXPECT_EQ(server.count(), 1);
}

TEST_F(QueueTest, SilentManagerIsReportedOncePerThreshold) {
    TestClock clock;
    kz_set_clock(&clock);
    auto* q = new CMStreamQueue("CollectorService", harness::free_port(SOCK_STREAM));
    std::mutex m;
    std::vector<int> reported;
    q->setSilenceHandler(
        [&](const string& host, int seconds) {
            EXPECT_EQ(host, "127.0.0.1");
            // The handler may be called from the queue's own thread, so the list is locked here
            // and wherever the test reads it.
            std::lock_guard<std::mutex> lk(m);
            reported.push_back(seconds);
        },
        300);
    // Gives the queue its destination, which lets the attempts below pass a null machine to
    // enQueue() and still be accepted.
    q->reset(host_);
    Tally tally;
    // Each attempt is one failed connection; the test clock says how long the manager has been silent.
    auto attempt = [&](long long advance_s) {
        clock.advance(advance_s);
        // No retry is allowed, so each call makes exactly one failed connection, and waiting for
        // idle keeps the next clock step from reaching into this attempt.
        EXPECT_EQ(q->enQueue(new Probe(&tally, 1, 0), nullptr), 1);
        EXPECT_TRUE(q->waitIdle(5000));
    };
    attempt(0);    // the silence begins
    attempt(300);  // 300 s: not beyond the threshold
    {
        std::lock_guard<std::mutex> lk(m);
        EXPECT_TRUE(reported.empty());
    }
    attempt(1);    // 301 s: reported, and the count begins again
    attempt(200);  // 200 s since the report: quiet
    attempt(101);  // 301 s since the report: reported again
    {
        std::lock_guard<std::mutex> lk(m);
        EXPECT_EQ(reported, (std::vector<int>{301, 301}));
    }
    q->rel_ref("test");
    // The clock is a local object, so the process must stop using it before the test returns. It
    // is detached only after the queue, whose work reads the time, has been released.
    kz_set_clock(nullptr);
}

// Another cluster's negotiator is reached only once its central manager was contacted: before, the
// hand-over is released at once; after, it goes to the named central manager at the named port with the
// central manager's destination kind.
TEST_F(QueueTest, AClustersCentralManagerTakesWorkOnlyOnceContacted) {
    TestServer server;
    ASSERT_TRUE(server.startTcp());
    Tally tally;
    auto* east = new KzMCluster("east");
    east->get_ref("test");
    EXPECT_EQ(east->queueCM(new Probe(&tally, 1)), 0);
    EXPECT_EQ(tally.destroyed, 1);
    east->set_centralManager("127.0.0.1");
    east->set_negotiatorPort(server.port());
    // The address and the port are both known now, yet the hand-over is still refused and
    // released. The contacted flag set below is the only thing that changes before the next one is
    // accepted.
    EXPECT_EQ(east->queueCM(new Probe(&tally, 2)), 0);
    EXPECT_EQ(tally.destroyed, 2);
    east->set_flags(KzMCluster::MC_CM_CONTACTED, 1);
    EXPECT_EQ(east->queueCM(new Probe(&tally, 3)), 1);
    ASSERT_TRUE(server.waitFor([&] { return server.count() == 1; }));
    ASSERT_TRUE(eventually([&] { return tally.destroyed == 3; }));
    EXPECT_EQ(server.received()[0].word, kz_route_word(KIND_SCHEDD, KIND_CENTRAL_MANAGER, 24));
    EXPECT_EQ(server.received()[0].value, 3);
    east->rel_ref("test");
}
