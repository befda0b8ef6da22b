/*
 * Checks lock acquisitions against a declared order kept as a bit matrix. A declaration resolves
 * names to numbered classes, sets a bit for each ordered pair and closes the matrix transitively,
 * all matrix writes under the registry's mutex. Each thread lists its own holds: waiting()
 * compares the wanted class with that list, acquired() adds to it and released() takes from it.
 * Contradictions and violations print a message and abort.
 */
#include "kzrapi/thread/LockOrder.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "kzrapi/base/dprintf.h"

namespace {

// One bit per class: 128 classes fill two words, and class 70 is bit 6 of word 1.
constexpr int kWords = LockClass::kMaxClasses / 64;

// The classes and what the declared orders say of them. after[i] holds the classes that come after class
// i, directly or through others; it only grows, and is read without the registry's mutex.
struct Registry {
    std::mutex m;
    LockClass* classes[LockClass::kMaxClasses] = {};
    int count = 0;
    std::atomic<std::uint64_t> after[LockClass::kMaxClasses][kWords] = {};

    bool is_after(int first, int second) const {
        return (after[first][second / 64].load(std::memory_order_acquire) >> (second % 64)) & 1;
    }
    void set_after(int first, int second) {
        after[first][second / 64].fetch_or(std::uint64_t{1} << (second % 64), std::memory_order_release);
    }
};

Registry& registry() {
    // Made on first call, so static LockOrder objects can use it whatever their initialization
    // order, and not deleted, so static destructors can still take locks.
    static Registry* r = new Registry;
    return *r;
}

[[noreturn]] void fatal(const char* text) {
    std::fprintf(stderr, "%s: %s\n", dprintf_command(), text);
    std::fflush(stderr);
    std::abort();
}

// One classed hold of the calling thread.
struct Hold {
    const void* lock;
    const LockClass* cls;
    bool shared;
};

std::vector<Hold>& holds_of_thread() {
    thread_local std::vector<Hold> holds;
    return holds;
}

}  // namespace

LockClass* LockClass::named(const char* name) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.m);
    for (int i = 0; i < r.count; ++i) {
        if (std::strcmp(r.classes[i]->name(), name) == 0) {
            return r.classes[i];
        }
    }
    if (r.count == kMaxClasses) {
        fatal("Too many lock classes.");
    }
    // The name is kept for the life of the process.
    auto* made = new LockClass(strdup(name), r.count);
    r.classes[r.count++] = made;
    return made;
}

LockOrder::LockOrder(const char* owner, std::initializer_list<std::initializer_list<const char*>> levels) {
    // named() locks the registry's mutex, which is not recursive, so names are resolved before it
    // is taken here.
    std::vector<std::vector<LockClass*>> resolved;
    for (const auto& level : levels) {
        std::vector<LockClass*> classes;
        for (const char* name : level) {
            classes.push_back(LockClass::named(name));
        }
        resolved.push_back(std::move(classes));
    }
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.m);
    for (std::size_t i = 0; i < resolved.size(); ++i) {
        // Pairs each level with every later one, so an empty level between two others does not
        // break their order.
        for (std::size_t j = i + 1; j < resolved.size(); ++j) {
            for (LockClass* a : resolved[i]) {
                for (LockClass* b : resolved[j]) {
                    if (a == b || r.is_after(b->index(), a->index())) {
                        char text[512];
                        std::snprintf(text, sizeof text,
                                      "The lock order of %s puts %s before %s, which the orders in force "
                                      "put the other way round.",
                                      owner, a->name(), b->name());
                        fatal(text);
                    }
                    r.set_after(a->index(), b->index());
                }
            }
        }
    }
    // What comes after a class comes after everything before it (the closure over every class).
    for (int k = 0; k < r.count; ++k) {
        for (int i = 0; i < r.count; ++i) {
            if (!r.is_after(i, k)) {
                continue;
            }
            for (int w = 0; w < kWords; ++w) {
                std::uint64_t later = r.after[k][w].load(std::memory_order_relaxed);
                if (later != 0) {
                    r.after[i][w].fetch_or(later, std::memory_order_release);
                }
            }
        }
    }
    // The closure carries a cycle round to the diagonal, where a class comes after itself.
    for (int i = 0; i < r.count; ++i) {
        if (r.is_after(i, i)) {
            char text[512];
            std::snprintf(text, sizeof text,
                          "The lock order of %s makes a cycle through %s with the orders in force.", owner,
                          r.classes[i]->name());
            fatal(text);
        }
    }
}

bool LockOrder::before(const LockClass* first, const LockClass* second) {
    return first != nullptr && second != nullptr && registry().is_after(first->index(), second->index());
}

void LockOrder::waiting(const void* lock, const LockClass* taken, bool shared) {
    if (taken == nullptr) {
        return;
    }
    // Searched in full first, since a shared hold of this very lock exempts it whatever else is
    // held.
    for (const Hold& h : holds_of_thread()) {
        if (h.lock == lock && shared && h.shared) {
            // A nested read of a lock the thread holds shared never waits.
            return;
        }
    }
    for (const Hold& h : holds_of_thread()) {
        // Holding JobQueue and waiting for Step aborts; holding Step and waiting for JobQueue
        // passes.
        if (h.cls != taken && before(taken, h.cls)) {
            char text[512];
            std::snprintf(text, sizeof text,
                          "Lock order violated: taking %s while holding %s; %s comes before %s in the lock "
                          "order.",
                          taken->name(), h.cls->name(), taken->name(), h.cls->name());
            fatal(text);
        }
    }
}

void LockOrder::acquired(const void* lock, const LockClass* taken, bool shared) {
    if (taken != nullptr) {
        holds_of_thread().push_back(Hold{lock, taken, shared});
    }
}

void LockOrder::released(const void* lock) {
    std::vector<Hold>& holds = holds_of_thread();
    // Newest first; a lock held shared twice has two entries and loses one.
    for (auto it = holds.rbegin(); it != holds.rend(); ++it) {
        if (it->lock == lock) {
            // base() points one past the reverse iterator's element, hence the step: for a match
            // at index 1, it.base() is index 2 and next(it).base() index 1.
            holds.erase(std::next(it).base());
            return;
        }
    }
}

int LockOrder::holds() {
    return static_cast<int>(holds_of_thread().size());
}

// Step and Job share a level, so they may be taken in either order.
const LockOrder kFrameworkLockOrder("the framework", {{"Configuration"}, {"Step", "Job"}, {"JobQueue"}});
