// Shared pieces of the connection and queue tests: a private munged for every test, short time-outs and
// retry delays, and Probe, an outbound transaction that sends one int and reads the test server's answer
// while it counts what its queue tells it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "kzrapi/model/Machine.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/net/MachineQueue.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/MungeCredential.h"
#include "tests/harness/munge.h"

namespace queue_test {

// Polls pred every 2 ms for at most ms milliseconds.
inline bool eventually(const std::function<bool()>& pred, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// What the queues told the probes of one test.
struct Tally {
    std::atomic<int> runs{0};
    std::atomic<int> enqueued{0};
    std::atomic<int> dequeued{0};
    std::atomic<int> cancelled{0};
    std::atomic<int> destroyed{0};
    // Probes inside do_command now, and the most there ever were at once.
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
    mutable std::mutex m;
    std::vector<int> reinits;  // the arguments of reInit, in order
    std::vector<int> answers;

    std::vector<int> reInits() const {
        std::lock_guard<std::mutex> lock(m);
        return reinits;
    }
    std::vector<int> replies() const {
        std::lock_guard<std::mutex> lock(m);
        return answers;
    }
};

// Sends value and (on a stream) reads one int answer. limit: the failed attempts it accepts before it gives
// up (-1: without limit, the default reInit). once_only: after a body has been sent, a failure is not
// retried (the peer may have acted on it already).
class Probe : public OutboundTransAction {
public:
    Probe(Tally* tally, int value = 0, int limit = -1, SocketType type = SOCKET_STREAM, int code = 24)
        : OutboundTransAction(code, type), tally_(tally), value_(value), limit_(limit) {}
    ~Probe() override { ++tally_->destroyed; }

    void do_command() override {
        ++tally_->runs;
        int now = ++tally_->inside;
        for (int most = tally_->most_inside.load(); now > most;) {
            tally_->most_inside.compare_exchange_weak(most, now);
        }
        send();
        --tally_->inside;
    }

    int reInit(int attempts) override {
        {
            std::lock_guard<std::mutex> lock(tally_->m);
            tally_->reinits.push_back(attempts);
        }
        if (once_only && sent_) {
            return 0;
        }
        return limit_ < 0 || attempts <= limit_ ? 1 : 0;
    }
    void enqueued(MachineQueue* q) override {
        ++tally_->enqueued;
        OutboundTransAction::enqueued(q);
    }
    void dequeued() override {
        ++tally_->dequeued;
        OutboundTransAction::dequeued();
    }
    void cancel() override { ++tally_->cancelled; }

    bool once_only = false;

protected:
    // The body and the answer.
    void send() {
        int v = value_;
        if (!stream_->route(v) || !stream_->endofrecord(1)) {
            status = 0;
            return;
        }
        sent_ = true;
        if (socketType() == SOCKET_DATAGRAM) {
            return;
        }
        stream_->decode();
        int answer = 0;
        if (!stream_->skiprecord() || !stream_->route(answer)) {
            status = 0;
            return;
        }
        std::lock_guard<std::mutex> lock(tally_->m);
        tally_->answers.push_back(answer);
    }

    Tally* tally_;
    int value_;
    int limit_;
    bool sent_ = false;
};

// Every test gets its own munged, this process the kind of a job manager, short time-outs and retry
// delays; fault settings are cleared around each test.
class QueueTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        munged_ = new harness::PrivateMunged;
        ASSERT_TRUE(munged_->start()) << munged_->error();
    }
    static void TearDownTestSuite() {
        delete munged_;
        munged_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(munged_, nullptr);
        MungeCredential::setSocketPath(munged_->socket().c_str());
        Connection::setLocalKind(KIND_SCHEDD);
        Connection::io_timeout_s = 5;
        Connection::connect_timeout_ms = 2000;
        MachineQueue::default_first_retry_ms = 5;
        MachineQueue::default_max_retry_ms = 20;
        NetFaults::clear();
        host_ = Machine::find_machine("127.0.0.1", 1);
    }
    void TearDown() override {
        NetFaults::clear();
        if (host_ != nullptr) {
            host_->rel_ref("QueueTest");
        }
        Machine::clear_table();
    }

    // The directory for Unix-domain sockets of this test.
    std::string socketPath(const char* name) const { return munged_->directory() + "/" + name; }

    static harness::PrivateMunged* munged_;
    Machine* host_ = nullptr;
};

inline harness::PrivateMunged* QueueTest::munged_ = nullptr;

}  // namespace queue_test
