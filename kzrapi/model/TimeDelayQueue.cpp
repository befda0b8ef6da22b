/*
 * Keeps elements in a vector sorted by compare_ and drives the timer from the front one. enqueue()
 * and dequeue() change the vector under m_ and then call rearm(), which turns the front element's
 * time into the next interval; when the timer fires, IntervalAction() passes the current time to
 * runDue(). compare_ and get_timestamp() are called with m_ held, so neither may call back into
 * this queue.
 */
#include "kzrapi/model/TimeDelayQueue.h"

#include <algorithm>
#include <climits>

#include "kzrapi/base/Ref.h"
#include "kzrapi/thread/TimerMgr.h"

TimeDelayQueue::TimeDelayQueue(Compare compare, const char* name)
    : IntervalTimer(0, name), compare_(compare) {}

TimeDelayQueue::~TimeDelayQueue() {
    stop();
    std::vector<Context*> held;
    {
        // Swapped out under the lock and released outside it, since a release may delete the
        // element.
        std::lock_guard<std::mutex> g(m_);
        held.swap(elements_);
    }
    for (Context* c : held) {
        c->rel_ref("TimeDelayQueue");
    }
}

void TimeDelayQueue::enqueue(Context* element) {
    if (element == nullptr) {
        return;
    }
    set_timestamp(element);
    // Taken before the old reference of a requeued element is dropped below, so its count can't
    // touch zero in between.
    element->get_ref("TimeDelayQueue");
    bool was_there = false;
    {
        std::lock_guard<std::mutex> g(m_);
        auto at = std::find(elements_.begin(), elements_.end(), element);
        if (at != elements_.end()) {
            elements_.erase(at);
            was_there = true;
        }
        // Goes behind its equals: with times 10, 20, 20, 30 a new 20 lands just before 30.
        auto place = std::upper_bound(elements_.begin(), elements_.end(), element,
                                      [this](Context* a, Context* b) { return compare_(a, b) < 0; });
        elements_.insert(place, element);
        rearm(TimerMgr::instance().now());
    }
    if (was_there) {
        element->rel_ref("TimeDelayQueue");
    }
}

int TimeDelayQueue::dequeue(Context* element) {
    {
        std::lock_guard<std::mutex> g(m_);
        auto at = std::find(elements_.begin(), elements_.end(), element);
        if (at == elements_.end()) {
            return 0;
        }
        elements_.erase(at);
        rearm(TimerMgr::instance().now());
    }
    element->rel_ref("TimeDelayQueue");
    return 1;
}

bool TimeDelayQueue::contains(Context* element) const {
    std::lock_guard<std::mutex> g(m_);
    return std::find(elements_.begin(), elements_.end(), element) != elements_.end();
}

int TimeDelayQueue::size() const {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<int>(elements_.size());
}

std::vector<Context*> TimeDelayQueue::elements() const {
    std::lock_guard<std::mutex> g(m_);
    return elements_;
}

int TimeDelayQueue::runDue(long long now) {
    std::vector<Ref<Context>> due;
    {
        std::lock_guard<std::mutex> g(m_);
        for (Context* c : elements_) {
            if (get_timestamp(c) > now) {
                // Stopping here relies on compare_ ordering the elements by the same time that
                // get_timestamp() gives.
                break;
            }
            due.emplace_back(c, "TimeDelayQueue::runDue");
        }
    }
    int handed = 0;
    for (Ref<Context>& c : due) {
        // An earlier process() may have taken this one out or moved it.
        bool still_due = false;
        {
            std::lock_guard<std::mutex> g(m_);
            still_due = std::find(elements_.begin(), elements_.end(), c.get()) != elements_.end() &&
                        get_timestamp(c.get()) <= now;
        }
        if (still_due) {
            process(c.get());
            ++handed;
        }
    }
    std::lock_guard<std::mutex> g(m_);
    rearm(TimerMgr::instance().now());
    return handed;
}

void TimeDelayQueue::IntervalAction() {
    runDue(TimerMgr::instance().now());
}

void TimeDelayQueue::rearm(long long now) {
    if (elements_.empty()) {
        update_interval(0);
        return;
    }
    long long at = get_timestamp(elements_.front());
    // An overdue element gets 1 ms because 0 stops the timer; 105 at 100 gives 5000. A wait beyond
    // INT_MAX ms is cut short, and that run merely rearms.
    long long ms = at <= now ? 1 : (at - now) * 1000;
    update_interval(static_cast<int>(std::min<long long>(ms, INT_MAX)));
}
