// TimeDelayQueue on a test clock: due objects are processed once, in the compare order, and the queue's
// references follow what it holds.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kzrapi/base/Clock.h"
#include "kzrapi/model/Context.h"
#include "kzrapi/thread/Thread.h"
#include "kzrapi/model/TimeDelayQueue.h"
#include "kzrapi/thread/TimerMgr.h"

namespace {

struct Due : Context {
    Due(std::string i, int t) : id(std::move(i)), due(t) {}
    std::string id;
    int due;
};

// A test's hold on a Due (one reference), so that the queue's references are the rest of the count.
struct Held {
    Held(std::string id, int due) : d(new Due(std::move(id), due)) { d->get_ref("test"); }
    ~Held() { d->rel_ref("test"); }
    Due* operator->() { return d; }
    int queued_refs() const { return d->display_ref() - 1; }
    Due* d;
};

int by_time_then_id(Context* l, Context* r) {
    auto* a = static_cast<Due*>(l);
    auto* b = static_cast<Due*>(r);
    if (a->due != b->due) {
        return a->due < b->due ? -1 : 1;
    }
    return a->id.compare(b->id);
}

class Queue : public TimeDelayQueue {
public:
    Queue() : TimeDelayQueue(&by_time_then_id, "test delay queue") {}
    ~Queue() override { stop(); }
    int get_timestamp(Context* c) override { return static_cast<Due*>(c)->due; }
    int process(Context* c) override {
        had_control = had_control && Thread::holdsControl();
        order.push_back(static_cast<Due*>(c)->id);
        if (on_process) {
            on_process(static_cast<Due*>(c));
        }
        return 0;
    }
    std::vector<std::string> order;
    std::function<void(Due*)> on_process;
    bool had_control = true;
};

class DelayQueueTest : public ::testing::Test {
protected:
    void SetUp() override { kz_set_clock(&clock_); }
    void TearDown() override { kz_set_clock(nullptr); }
    void advance_ms(long long ms) {
        clock_.advance_us(ms * 1000);
        TimerMgr::instance().settle();
    }
    int now() const { return static_cast<int>(clock_.now_us() / 1000000); }
    TestClock clock_;
};

TEST_F(DelayQueueTest, DueObjectsAreProcessedOnceInCompareOrder) {
    Held late("c", now() + 5), b("b", now() + 2), a("a", now() + 2), gone("d", now() + 1);
    Queue q;
    q.on_process = [&q](Due* d) { q.dequeue(d); };
    EXPECT_EQ(q.enqueue(late.d), 1);
    EXPECT_EQ(q.enqueue(b.d), 1);
    EXPECT_EQ(q.enqueue(a.d), 1);
    EXPECT_EQ(q.enqueue(gone.d), 1);
    EXPECT_EQ(q.enqueue(a.d), 0);  // queued already
    EXPECT_EQ(a.queued_refs(), 1);
    EXPECT_EQ(q.dequeue(gone.d), 1);  // taken out before its time: never processed
    EXPECT_EQ(q.dequeue(gone.d), 0);
    EXPECT_EQ(gone.queued_refs(), 0);

    advance_ms(1999);
    EXPECT_TRUE(q.order.empty());
    advance_ms(1);
    // Equal times go by the compare function (the ids), not by the order they were queued in.
    EXPECT_EQ(q.order, (std::vector<std::string>{"a", "b"}));
    advance_ms(2999);
    EXPECT_EQ(q.order.size(), 2u);
    advance_ms(1);
    EXPECT_EQ(q.order, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(q.size(), 0);
    EXPECT_EQ(late.queued_refs(), 0);
    EXPECT_TRUE(q.had_control);
}

TEST_F(DelayQueueTest, ProcessRequeuesForLaterOrLeavesTheObjectToTheQueue) {
    Held again("again", now() + 1), left("left", now() + 1);
    Queue q;
    int rounds = 0;
    q.on_process = [&](Due* d) {
        if (d == again.d && ++rounds < 3) {
            // Out and in again for ten seconds later, as a periodic timer does.
            q.dequeue(d);
            d->due = now() + 10;
            q.enqueue(d);
        }
        // "left" is not taken out by its process: the queue does it, so it runs once.
    };
    q.enqueue(again.d);
    q.enqueue(left.d);
    advance_ms(1000);
    EXPECT_EQ(q.order, (std::vector<std::string>{"again", "left"}));
    EXPECT_FALSE(q.contains(left.d));
    EXPECT_EQ(left.queued_refs(), 0);
    advance_ms(10000);
    advance_ms(10000);
    EXPECT_EQ(rounds, 3);
    EXPECT_EQ(q.size(), 0);
    advance_ms(60000);
    EXPECT_EQ(q.order.size(), 4u);
}

TEST_F(DelayQueueTest, DestructionReleasesWhatIsStillQueued) {
    Held held("held", now() + 100);
    {
        Queue q;
        q.enqueue(held.d);
        EXPECT_EQ(held.queued_refs(), 1);
    }
    EXPECT_EQ(held.queued_refs(), 0);
}

}  // namespace
