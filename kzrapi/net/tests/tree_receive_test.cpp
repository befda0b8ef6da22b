// The receivers of the tree messages on a socket pair, run through their command drivers as the frame runs
// them: a message is acknowledged, delivered on a thread of its own through the installed payload class and
// taken once per place in the tree; a sender that is not a daemon is answered 0; a failure report reaches
// the payload's reportFailure with its error list.
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/net/HierarchicalCommunique.h"
#include "kzrapi/net/HierarchicalMessageIn.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/net/TreePayloads.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "kzrapi/thread/Semaphore.h"
#include "kzrapi/thread/Thread.h"

namespace {

// What the installed payload class saw.
struct Seen {
    std::mutex m;
    std::condition_variable changed;
    std::vector<std::string> deliveries;  // "step@position parent level children on thread"
    std::vector<std::string> reports;     // "step name:code,..."

    void reset() {
        std::lock_guard<std::mutex> lock(m);
        deliveries.clear();
        reports.clear();
    }
    bool waitFor(size_t deliveries_wanted, size_t reports_wanted) {
        std::unique_lock<std::mutex> lock(m);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] {
            return deliveries.size() >= deliveries_wanted && reports.size() >= reports_wanted;
        });
    }
};
// Never destroyed: a delivery thread may still be ending when a test is over.
Seen* const seen = new Seen;

class RecordingCmd : public HierJobCmd {
public:
    void deliver(Semaphore* done, int&, HierarchicalCommunique& hc) override {
        {
            std::lock_guard<std::mutex> lock(seen->m);
            seen->deliveries.push_back(std::string(stepId().data()) + "@" + std::to_string(hc.position()) +
                                       " " + hc.parent().data() + " " + std::to_string(hc.level()) + " " +
                                       std::to_string(hc.childCount()) + " on " +
                                       (Thread::current() != nullptr ? Thread::current()->name() : "?"));
        }
        seen->changed.notify_all();
        done->post();
    }
    void reportFailure() override {
        std::string text = std::string(stepId().data()) + " ";
        for (int i = 0; i < errorCount(); ++i) {
            string name;
            int code = 0;
            getErrorMachine(i, name, code);
            text += (i > 0 ? "," : "") + std::string(name.data()) + ":" + std::to_string(code);
        }
        {
            std::lock_guard<std::mutex> lock(seen->m);
            seen->reports.push_back(text);
        }
        seen->changed.notify_all();
    }
};

class TreeReceive : public ::testing::Test {
protected:
    void SetUp() override {
        seen->reset();
        saved_ = HierJobCmd::_allocFcn;
        HierJobCmd::_allocFcn = []() -> HierJobCmd* { return new RecordingCmd; };
        HierarchicalMessageIn::forgetReceived();
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        server_ = new NetRecordStream(new FileDesc(fds[0]));
        client_ = new NetRecordStream(new FileDesc(fds[1]));
        server_->set_sender(0, 0, "parent.example", KIND_STARTD, "root");
    }
    void TearDown() override {
        delete client_;
        delete server_;
        HierJobCmd::_allocFcn = saved_;
        // The delivery threads have ended once their deliveries were seen; what they still do afterwards
        // touches no test object.
    }

    // Sends one transaction (code) carrying a message whose receiving node is at position, with the
    // given names and errors, runs the receiver's driver and answers the acknowledgement (-1: none).
    int exchange(int code, long long position, const std::vector<const char*>& names,
                 const std::vector<std::pair<const char*, int>>& errors = {}) {
        HierarchicalCommunique hc(KIND_SCHEDD, KIND_STARTD, 0);
        hc.originator("origin");
        auto* order = new HierJobCmd;
        order->stepId("s.1.0");
        for (const auto& [name, c] : errors) {
            order->addErrorMachine(name, c);
        }
        hc.data(order);
        HierarchicalHop hop;
        for (const char* n : names) {
            hop.names.insert(string(n));
        }
        hop.level = 1;
        hop.position = position;
        id_ = hc.id();
        client_->encode();
        unsigned int word = kz_route_word(KIND_STARTD, KIND_STARTD, code);
        if (!client_->route(word) || !hc.encodeHop(*client_, hop, "parent", !errors.empty()) ||
            !client_->endofrecord(1)) {
            return -1;
        }
        server_->decode();
        unsigned int got = 0;
        if (!server_->skiprecord() || !server_->route(got)) {
            return -1;
        }
        server_->set_command(got);
        if (code == HierarchicalCommunique::kMessageCode) {
            CommandDriver<HierarchicalMessageIn>::run(*server_, nullptr, nullptr);
        } else {
            CommandDriver<HierarchicalFailureIn>::run(*server_, nullptr, nullptr);
        }
        client_->decode();
        int ack = -1;
        if (!client_->skiprecord() || !client_->route(ack)) {
            return -1;
        }
        return ack;
    }

    decltype(HierJobCmd::_allocFcn) saved_;
    NetRecordStream* server_ = nullptr;
    NetRecordStream* client_ = nullptr;
    long long id_ = 0;
};

TEST_F(TreeReceive, MessageIsAcknowledgedAndDeliveredOnAThreadOfItsOwn) {
    // A leaf: nothing to forward.
    EXPECT_EQ(exchange(HierarchicalCommunique::kMessageCode, 3, {"leaf"}), 1);
    ASSERT_TRUE(seen->waitFor(1, 0));
    std::lock_guard<std::mutex> lock(seen->m);
    EXPECT_EQ(seen->deliveries[0], "s.1.0@3 parent 1 0 on HierarchicalMessageIn");
}

TEST_F(TreeReceive, SecondCopyAtTheSamePlaceIsAcknowledgedAndDropped) {
    HierarchicalCommunique hc(KIND_SCHEDD, KIND_STARTD, 0);
    hc.originator("origin");
    auto* order = new HierJobCmd;
    order->stepId("dup");
    hc.data(order);
    auto send = [&](long long position) {
        HierarchicalHop hop;
        hop.names.insert(string("leaf"));
        hop.level = 2;
        hop.position = position;
        client_->encode();
        unsigned int word = kz_route_word(KIND_STARTD, KIND_STARTD, HierarchicalCommunique::kMessageCode);
        EXPECT_TRUE(client_->route(word) && hc.encodeHop(*client_, hop, "p", false) &&
                    client_->endofrecord(1));
        server_->decode();
        unsigned int got = 0;
        EXPECT_TRUE(server_->skiprecord() && server_->route(got));
        server_->set_command(got);
        CommandDriver<HierarchicalMessageIn>::run(*server_, nullptr, nullptr);
        client_->decode();
        int ack = -1;
        EXPECT_TRUE(client_->skiprecord() && client_->route(ack));
        return ack;
    };
    EXPECT_EQ(send(4), 1);
    ASSERT_TRUE(seen->waitFor(1, 0));
    EXPECT_EQ(send(4), 1);
    EXPECT_EQ(send(9), 1);
    ASSERT_TRUE(seen->waitFor(2, 0));
    std::lock_guard<std::mutex> lock(seen->m);
    EXPECT_EQ(seen->deliveries, (std::vector<std::string>{"dup@4 p 2 0 on HierarchicalMessageIn",
                                                          "dup@9 p 2 0 on HierarchicalMessageIn"}));
}

TEST_F(TreeReceive, SenderThatIsNotADaemonIsAnsweredZero) {
    server_->set_sender(1000, 1000, "parent.example", KIND_COMMAND, "someone");
    EXPECT_EQ(exchange(HierarchicalCommunique::kMessageCode, 0, {"leaf"}), 0);
    EXPECT_EQ(exchange(HierarchicalCommunique::kFailureCode, 0, {"leaf"}, {{"node5", 4}}), 0);
    std::lock_guard<std::mutex> lock(seen->m);
    EXPECT_TRUE(seen->deliveries.empty());
    EXPECT_TRUE(seen->reports.empty());
}

TEST_F(TreeReceive, FailureReportReachesReportFailureWithItsList) {
    EXPECT_EQ(exchange(HierarchicalCommunique::kFailureCode, 1, {"node1", "node3"},
                       {{"node5", 4}, {"node9", 0x20}}),
              1);
    ASSERT_TRUE(seen->waitFor(0, 1));
    EXPECT_EQ(seen->reports[0], "s.1.0 node5:4,node9:32");
}

}  // namespace
