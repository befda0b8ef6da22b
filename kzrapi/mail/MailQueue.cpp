#include "kzrapi/mail/MailQueue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "kzrapi/base/dprintf.h"

namespace MailQueue {
namespace {

struct Queue {
    std::mutex lock;
    std::condition_variable posted;
    std::condition_variable done;
    std::deque<std::unique_ptr<LocalMailer>> waiting;
    // Messages taken by the sender whose run has not ended yet.
    int sending = 0;
    bool started = false;
    std::atomic<long long> delivered{0};
    std::atomic<long long> failed{0};

    void run() {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            posted.wait(hold, [this] { return !waiting.empty(); });
            std::unique_ptr<LocalMailer> mail = std::move(waiting.front());
            waiting.pop_front();
            ++sending;
            hold.unlock();
            const bool ok = mail->send() == 0;
            (ok ? delivered : failed).fetch_add(1);
            mail.reset();
            hold.lock();
            --sending;
            if (waiting.empty() && sending == 0) {
                done.notify_all();
            }
        }
    }
};

// Made once and never destroyed: the sender thread runs until the process ends.
std::atomic<Queue*> the_queue{nullptr};
std::once_flag made;

Queue& queue() {
    std::call_once(made, [] { the_queue.store(new Queue()); });
    return *the_queue.load();
}

}  // namespace

bool post(std::unique_ptr<LocalMailer> mail) {
    if (!mail) {
        return false;
    }
    Queue& q = queue();
    std::lock_guard<std::mutex> hold(q.lock);
    if (!q.started) {
        std::thread([&q] { q.run(); }).detach();
        q.started = true;
    }
    q.waiting.push_back(std::move(mail));
    q.posted.notify_one();
    return true;
}

bool drain(int seconds) {
    Queue* q = the_queue.load();
    if (q == nullptr) {
        return true;
    }
    const int limit = seconds > 0 ? seconds : LocalMailer::timeout();
    std::unique_lock<std::mutex> hold(q->lock);
    if (q->done.wait_for(hold, std::chrono::seconds(limit),
                         [q] { return q->waiting.empty() && q->sending == 0; })) {
        return true;
    }
    dprintfx(D_ALWAYS, "%s: %zu mail(s) not sent within %d seconds.\n", dprintf_command(),
             q->waiting.size() + static_cast<size_t>(q->sending), limit);
    return false;
}

long long delivered() {
    Queue* q = the_queue.load();
    return q != nullptr ? q->delivered.load() : 0;
}

long long failed() {
    Queue* q = the_queue.load();
    return q != nullptr ? q->failed.load() : 0;
}

}  // namespace MailQueue
