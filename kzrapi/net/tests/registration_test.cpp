// The registry of a daemon's scheduler registrations: which registrations an event's target selects, and
// a registration whose scheduler cannot be reached: after the bounded attempts its event queue is disabled
// once, the registry is told, and later events for it are dropped without a connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "kzrapi/model/RmEvent.h"
#include "kzrapi/net/SchedulerRegistrationManager.h"
#include "kzrapi/net/tests/queue_test_server.h"
#include "kzrapi/net/tests/queue_test_support.h"
#include "tests/harness/harness.h"

using namespace queue_test;

namespace {

class Registry : public SchedulerRegistrationManager {
public:
    void eventQueueDisabled(SchedulerRegistration* r) override {
        std::lock_guard<std::mutex> g(m);
        disabled.push_back(r->id().data());
    }
    std::vector<std::string> disabledIds() {
        std::lock_guard<std::mutex> g(m);
        return disabled;
    }
    std::mutex m;
    std::vector<std::string> disabled;
};

SchedulerRegistration* registration(const char* id, int port) {
    return new SchedulerRegistration(id, "127.0.0.1", port);
}

class RegistrationTest : public QueueTest {};

TEST_F(RegistrationTest, AddingAnIdAgainReplacesIt) {
    Registry r;
    RegistryLock lock(r, "test");
    r.addSchedulerRegistration(registration("s1", 1000));
    r.addSchedulerRegistration(registration("s1", 2000));
    r.addSchedulerRegistration(registration("", 3000));
    EXPECT_EQ(r.count(), 2);
    ASSERT_NE(r.getSchedulerRegistration("s1"), nullptr);
    EXPECT_EQ(r.getSchedulerRegistration("s1")->port(), 2000);
    EXPECT_TRUE(r.removeSchedulerRegistration("s1"));
    EXPECT_FALSE(r.removeSchedulerRegistration("s1"));
    EXPECT_EQ(r.count(), 1);
}

TEST_F(RegistrationTest, TheTargetSelectsAndAnUnreachableQueueIsDisabledOnce) {
    TestServer a;
    TestServer b;
    TestServer any;
    ASSERT_TRUE(a.startTcp(false));
    ASSERT_TRUE(b.startTcp(false));
    ASSERT_TRUE(any.startTcp(false));
    Registry r;
    {
        RegistryLock lock(r, "test");
        r.addSchedulerRegistration(registration("A", a.port()));
        r.addSchedulerRegistration(registration("B", b.port()));
        // Without an id: every event, targeted or not.
        r.addSchedulerRegistration(registration("", any.port()));
        auto* targeted = new ResourceManagerUpRmEvent();
        targeted->target("A");
        r.queueEvent(targeted);
    }
    ASSERT_TRUE(harness::eventually([&] { return r.disabledIds().size() == 2; }));
    std::vector<std::string> first = r.disabledIds();
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<std::string>{"", "A"}));
    {
        RegistryLock lock(r, "test");
        EXPECT_TRUE(r.getSchedulerRegistration("A")->queueDisabled());
        EXPECT_FALSE(r.getSchedulerRegistration("B")->queueDisabled());
        r.queueEvent(new ResourceManagerDownRmEvent());
    }
    ASSERT_TRUE(harness::eventually([&] { return r.disabledIds().size() == 3; }));
    EXPECT_EQ(r.disabledIds()[2], "B");
    // The disabled queues stayed disabled: the second event made no connection attempt there.
    r.shutdownQueues();
    EXPECT_EQ(r.disabledIds().size(), 3u);
}

}  // namespace
