#include "kzrapi/thread/Semaphore.h"

#include <algorithm>

#include "kzrapi/thread/Thread.h"

SynchronizationEvent::~SynchronizationEvent() = default;

void SynchronizationEvent::post_ready() {}

Semaphore::Semaphore(int value, int, sem_type) : initial_(std::max(value, 0)), value_(std::max(value, 0)) {}

Semaphore::Semaphore(LockClass* lock_class) : initial_(1), value_(1), lock_class_(lock_class) {}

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

// The lock primitive itself: it changes the state the capability stands for, which the analysis cannot see.
void Semaphore::p() KZ_NO_THREAD_SAFETY_ANALYSIS {
    if constexpr (LockOrder::checked) {
        LockOrder::waiting(this, lock_class_, false);
    }
    take_exclusive();
    if constexpr (LockOrder::checked) {
        LockOrder::acquired(this, lock_class_, false);
    }
}

void Semaphore::take_exclusive() {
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

// The lock primitive itself: it changes the state the capability stands for, which the analysis cannot see.
void Semaphore::pr() KZ_NO_THREAD_SAFETY_ANALYSIS {
    if constexpr (LockOrder::checked) {
        LockOrder::waiting(this, lock_class_, true);
    }
    take_shared();
    if constexpr (LockOrder::checked) {
        LockOrder::acquired(this, lock_class_, true);
    }
}

void Semaphore::take_shared() {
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

// The lock primitive itself: it changes the state the capability stands for, which the analysis cannot see.
bool Semaphore::try_p() KZ_NO_THREAD_SAFETY_ANALYSIS {
    {
        std::lock_guard<std::mutex> lk(m_);
        if (!exclusive_free()) {
            return false;
        }
        --value_;
    }
    if constexpr (LockOrder::checked) {
        LockOrder::acquired(this, lock_class_, false);
    }
    return true;
}

// The lock primitive itself: it changes the state the capability stands for, which the analysis cannot see.
bool Semaphore::try_pr() KZ_NO_THREAD_SAFETY_ANALYSIS {
    const std::thread::id me = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> lk(m_);
        if (!shared_free(find_reader(me) != reader_threads_.end())) {
            return false;
        }
        add_reader(me);
    }
    if constexpr (LockOrder::checked) {
        LockOrder::acquired(this, lock_class_, true);
    }
    return true;
}

// The lock primitive itself: it changes the state the capability stands for, which the analysis cannot see.
void Semaphore::v() KZ_NO_THREAD_SAFETY_ANALYSIS {
    if constexpr (LockOrder::checked) {
        if (lock_class_ != nullptr) {
            LockOrder::released(this);
        }
    }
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

// The event's ready signal releases the semaphore a waiter of the event took: a release on another
// thread's behalf, beyond the analysis.
void Semaphore::post_ready() KZ_NO_THREAD_SAFETY_ANALYSIS {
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

// The traced form of the primitive (see p, pr and v): it takes or releases the capability itself.
void Semaphore::lock_write(const char* fn, const char* name) KZ_NO_THREAD_SAFETY_ANALYSIS {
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

// The traced form of the primitive (see p, pr and v): it takes or releases the capability itself.
void Semaphore::lock_read(const char* fn, const char* name) KZ_NO_THREAD_SAFETY_ANALYSIS {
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

// The traced form of the primitive (see p, pr and v): it takes or releases the capability itself.
void Semaphore::release(const char* fn, const char* name) KZ_NO_THREAD_SAFETY_ANALYSIS {
    if (dprintf_flag_is_set(D_LOCKING)) {
        dprintfx(D_LOCKING, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", fn, name,
                 state(), shared_holders());
    }
    v();
}
