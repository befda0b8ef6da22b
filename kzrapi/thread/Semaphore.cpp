#include "kzrapi/thread/Semaphore.h"

#include <algorithm>

#include "kzrapi/thread/Thread.h"

SynchronizationEvent::~SynchronizationEvent() = default;

void SynchronizationEvent::post_ready() {}

Semaphore::Semaphore(int value, int, sem_type) : initial_(std::max(value, 0)), value_(std::max(value, 0)) {}

Semaphore::~Semaphore() = default;

std::vector<std::pair<std::thread::id, int>>::iterator Semaphore::find_reader(std::thread::id id) {
    return std::find_if(reader_threads_.begin(), reader_threads_.end(),
                        [id](const std::pair<std::thread::id, int>& r) { return r.first == id; });
}

void Semaphore::add_reader(std::thread::id id) {
    auto it = find_reader(id);
    if (it != reader_threads_.end()) {
        ++it->second;
    } else {
        reader_threads_.emplace_back(id, 1);
    }
    ++readers_;
}

void Semaphore::p() {
    std::unique_lock<std::mutex> lk(m_);
    if (exclusive_free()) {
        --value_;
        return;
    }
    // Give up the control lock before blocking; take it back only after m_ is released again.
    lk.unlock();
    Thread::ControlGap gap;
    lk.lock();
    ++waiting_writers_;
    cv_.wait(lk, [this] { return exclusive_free(); });
    --waiting_writers_;
    --value_;
    lk.unlock();
}

void Semaphore::pr() {
    const std::thread::id me = std::this_thread::get_id();
    std::unique_lock<std::mutex> lk(m_);
    const bool holds_shared = find_reader(me) != reader_threads_.end();
    if (shared_free(holds_shared)) {
        add_reader(me);
        return;
    }
    lk.unlock();
    Thread::ControlGap gap;
    lk.lock();
    cv_.wait(lk, [this, holds_shared] { return shared_free(holds_shared); });
    add_reader(me);
    lk.unlock();
}

bool Semaphore::try_p() {
    std::lock_guard<std::mutex> lk(m_);
    if (!exclusive_free()) {
        return false;
    }
    --value_;
    return true;
}

bool Semaphore::try_pr() {
    const std::thread::id me = std::this_thread::get_id();
    std::lock_guard<std::mutex> lk(m_);
    if (!shared_free(find_reader(me) != reader_threads_.end())) {
        return false;
    }
    add_reader(me);
    return true;
}

void Semaphore::v() {
    std::lock_guard<std::mutex> lk(m_);
    auto it = find_reader(std::this_thread::get_id());
    if (it == reader_threads_.end() && value_ >= initial_ && readers_ > 0) {
        // Not this thread's hold and no exclusive hold taken: the release is of a shared hold that
        // another thread took for this one.
        it = reader_threads_.begin();
    }
    if (it != reader_threads_.end()) {
        if (--it->second == 0) {
            reader_threads_.erase(it);
        }
        --readers_;
    } else {
        ++value_;
    }
    cv_.notify_all();
}

void Semaphore::post_ready() {
    v();
}

const char* Semaphore::state_locked() const {
    if (readers_ > 0) {
        return kSharedLock;
    }
    return value_ > 0 ? kUnlocked : kLockedExclusive;
}

const char* Semaphore::state() const {
    std::lock_guard<std::mutex> lk(m_);
    return state_locked();
}

int Semaphore::shared_holders() const {
    std::lock_guard<std::mutex> lk(m_);
    return readers_;
}

int Semaphore::value() const {
    std::lock_guard<std::mutex> lk(m_);
    return value_;
}

int Semaphore::pending_writers() const {
    std::lock_guard<std::mutex> lk(m_);
    return waiting_writers_;
}

void Semaphore::lock_write(const char* fn, const char* name) {
    if (dprintf_flag_is_set(D_LOCKING)) {
        dprintfx(D_LOCKING,
                 "LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared locks\n", fn,
                 name, state(), shared_holders());
    }
    p();
    if (dprintf_flag_is_set(D_LOCKING)) {
        dprintfx(D_LOCKING, "%s : Got %s write lock.  state = %s, %d shared locks\n", fn, name, state(),
                 shared_holders());
    }
}

void Semaphore::lock_read(const char* fn, const char* name) {
    if (dprintf_flag_is_set(D_LOCKING)) {
        dprintfx(D_LOCKING,
                 "LOCK: (%s) Attempting to lock %s for read.  Current state is %s, %d shared locks\n", fn,
                 name, state(), shared_holders());
    }
    pr();
    if (dprintf_flag_is_set(D_LOCKING)) {
        dprintfx(D_LOCKING, "%s : Got %s read lock.  state = %s, %d shared locks\n", fn, name, state(),
                 shared_holders());
    }
}

void Semaphore::release(const char* fn, const char* name) {
    if (dprintf_flag_is_set(D_LOCKING)) {
        dprintfx(D_LOCKING, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", fn, name,
                 state(), shared_holders());
    }
    v();
}
