// TimeDelayQueue: elements handed to process() in time order once due, each once, moved by a new enqueue,
// and held by one reference while queued.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kzrapi/model/Context.h"
#include "kzrapi/model/TimeDelayQueue.h"

namespace {

struct Item : Context {
    Item(const char* n, int t) : name(n), when(t) {}
    std::string name;
    int when;
};

int by_time_then_name(Context* a, Context* b) {
    auto* l = static_cast<Item*>(a);
    auto* r = static_cast<Item*>(b);
    if (l->when != r->when) {
        return l->when < r->when ? -1 : 1;
    }
    return l->name.compare(r->name) < 0 ? -1 : (l->name == r->name ? 0 : 1);
}

class Queue : public TimeDelayQueue {
public:
    Queue() : TimeDelayQueue(by_time_then_name, "test queue") {}
    ~Queue() override { stop(); }
    int get_timestamp(Context* c) override { return static_cast<Item*>(c)->when; }
    int process(Context* c) override {
        dequeue(c);
        seen.push_back(static_cast<Item*>(c)->name);
        return 0;
    }
    std::vector<std::string> seen;
};

TEST(TimeDelayQueue, DueElementsAreProcessedInOrderOnce) {
    // Far in the future, so the queue's own timer never fires during the test.
    const int base = 2000000000;
    Item b("b", base + 10);
    Item a("a", base + 10);
    Item c("c", base + 5);
    Item late("late", base + 100);
    b.get_ref("test");
    a.get_ref("test");
    c.get_ref("test");
    late.get_ref("test");
    {
        Queue q;
        q.enqueue(&b);
        q.enqueue(&late);
        q.enqueue(&a);
        q.enqueue(&c);
        EXPECT_EQ(b.display_ref(), 2);
        EXPECT_EQ(q.runDue(base + 4), 0);
        EXPECT_EQ(q.runDue(base + 10), 3);
        EXPECT_EQ(q.seen, (std::vector<std::string>{"c", "a", "b"}));
        EXPECT_EQ(b.display_ref(), 1);
        // A new enqueue moves the element; it is held once.
        late.when = base + 20;
        q.enqueue(&late);
        EXPECT_EQ(q.size(), 1);
        EXPECT_EQ(late.display_ref(), 2);
        EXPECT_EQ(q.runDue(base + 10), 0);
        EXPECT_EQ(q.dequeue(&late), 1);
        EXPECT_EQ(q.dequeue(&late), 0);
        q.enqueue(&late);
    }
    // The queue's end released what it held.
    EXPECT_EQ(late.display_ref(), 1);
}

}  // namespace
