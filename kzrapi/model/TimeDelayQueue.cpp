#include "kzrapi/model/TimeDelayQueue.h"

#include <algorithm>
#include <climits>

#include "kzrapi/base/Clock.h"
#include "kzrapi/model/Context.h"

namespace {

constexpr const char* kLabel = "TimeDelayQueue";

}  // namespace

TimeDelayQueue::TimeDelayQueue(Compare compare, const char* name)
    : IntervalTimer(0, name), compare_(compare) {}

TimeDelayQueue::~TimeDelayQueue() {
    stop();
    std::vector<Context*> left;
    {
        std::lock_guard<std::mutex> lk(lock_);
        left.swap(queue_);
    }
    for (Context* c : left) {
        c->rel_ref(kLabel);
    }
}

int TimeDelayQueue::enqueue(Context* object) {
    if (object == nullptr) {
        return 0;
    }
    set_timestamp(object);
    std::lock_guard<std::mutex> lk(lock_);
    if (std::find(queue_.begin(), queue_.end(), object) != queue_.end()) {
        return 0;
    }
    // After every object that does not come after it: equal ones keep their queueing order.
    auto at = std::upper_bound(queue_.begin(), queue_.end(), object,
                               [this](Context* a, Context* b) { return compare_(a, b) < 0; });
    object->get_ref(kLabel);
    queue_.insert(at, object);
    reschedule_locked();
    return 1;
}

bool TimeDelayQueue::remove_locked(Context* object) {
    auto it = std::find(queue_.begin(), queue_.end(), object);
    if (it == queue_.end()) {
        return false;
    }
    queue_.erase(it);
    return true;
}

int TimeDelayQueue::dequeue(Context* object) {
    bool removed;
    {
        std::lock_guard<std::mutex> lk(lock_);
        removed = remove_locked(object);
        if (removed) {
            reschedule_locked();
        }
    }
    if (removed) {
        object->rel_ref(kLabel);
    }
    return removed ? 1 : 0;
}

bool TimeDelayQueue::contains(Context* object) const {
    std::lock_guard<std::mutex> lk(lock_);
    return std::find(queue_.begin(), queue_.end(), object) != queue_.end();
}

int TimeDelayQueue::size() const {
    std::lock_guard<std::mutex> lk(lock_);
    return static_cast<int>(queue_.size());
}

void TimeDelayQueue::reschedule_locked() {
    if (queue_.empty()) {
        update_interval(0);
        return;
    }
    long long due_ms = static_cast<long long>(get_timestamp(queue_.front())) * 1000;
    long long delay = due_ms - kz_now_us() / 1000;
    // At once (1 ms) when it is due already; an interval is an int of milliseconds.
    delay = std::clamp(delay, 1LL, static_cast<long long>(INT_MAX));
    update_interval(static_cast<int>(delay));
}

void TimeDelayQueue::IntervalAction() {
    // The objects due now, each held while it is processed.
    std::vector<Context*> due;
    {
        std::lock_guard<std::mutex> lk(lock_);
        long long now = kz_now_us() / 1000000;
        for (Context* c : queue_) {
            if (get_timestamp(c) > now) {
                break;
            }
            c->get_ref(kLabel);
            due.push_back(c);
        }
    }
    for (Context* c : due) {
        if (contains(c)) {
            process(c);
            std::lock_guard<std::mutex> lk(lock_);
            if (std::find(queue_.begin(), queue_.end(), c) != queue_.end() &&
                get_timestamp(c) <= kz_now_us() / 1000000 && remove_locked(c)) {
                c->rel_ref(kLabel);
            }
        }
        c->rel_ref(kLabel);
    }
    std::lock_guard<std::mutex> lk(lock_);
    reschedule_locked();
}
