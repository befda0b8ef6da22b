/*
 * Runs the framework's threads and the global control lock. The start() overloads pack an entry
 * and its arguments into a closure for launch(), which registers a Thread object and creates a
 * detached thread; trampoline() runs the closure on that thread and then takes the object out of
 * the registry again. synchronize() and join_all() sleep on the registry's condition variable
 * until its counts drop. The control lock is a separate mutex paired with a thread-local flag, so
 * repeated gain or lose calls do nothing. Adopted threads get an object as well but stay out of
 * the registry's list.
 */
#include "kzrapi/thread/Thread.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// The global control lock (never destroyed: detached threads may use it while the process exits) and
// whether the calling thread holds it.
std::mutex& control_mutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}
thread_local bool t_holds_control = false;

// The calling thread's object (null for a thread the framework does not know).
thread_local Thread* t_current = nullptr;
// True on a thread that Thread::start started.
thread_local bool t_started = false;

// Book-keeping of the started threads. Never destroyed: threads may still end while the process exits.
struct Registry {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Thread*> active;  // started and not ended
    int starting = 0;             // created, entry not begun yet
    // Shared by started and adopted threads; it begins at 1 because the origin thread is number 0.
    int next_number = 1;
    bool refuse = false;
    Thread::StartHook hook = nullptr;
};

// A function-local static is built on first use, so code running during static initialisation can
// already call this.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

const char* error_text(int err, char* buf, size_t len) {
    // The GNU strerror_r answers the text (which need not be in buf).
    return strerror_r(err, buf, len);
}

// Names the calling thread in the kernel and in its log lines.
void set_thread_names(const char* name) {
    dprintf_set_thread_name(name);
    // The kernel takes at most 15 characters and a terminating zero, and pthread_setname_np fails
    // on a longer name, so snprintf cuts it first.
    char shortname[16];
    std::snprintf(shortname, sizeof shortname, "%s", name);
    pthread_setname_np(pthread_self(), shortname);
}

}  // namespace

// Deletes the object of an adopted thread when that thread ends.
struct ThreadAdoption {
    Thread* thread = nullptr;
    ~ThreadAdoption() {
        if (thread) {
            // An adopted thread has no trampoline to release the control lock for it, so this
            // destructor does it.
            Thread::loseControl();
            if (t_current == thread) {
                t_current = nullptr;
            }
            delete thread;
        }
    }
};

namespace {
thread_local ThreadAdoption t_adoption;
}

// What a new thread needs to begin.
struct ThreadStartRecord {
    Thread* thread;
    std::function<void()> body;
    int flag;
};

Thread* Thread::origin_thread = Thread::make_origin();
ThreadList Thread::active_thread_list;
ThreadAttrs Thread::default_attrs;

// Takes the registry lock, which is not recursive: code that already holds it must read
// active.size() directly, as launch() does.
int ThreadList::count() const {
    Registry& r = registry();
    std::lock_guard<std::mutex> lk(r.m);
    return static_cast<int>(r.active.size());
}

Thread::Thread(int number, const char* name) : number_(number), name_(name ? name : "") {}

Thread::~Thread() {
    set_specific(nullptr);
}

Thread* Thread::make_origin() {
    // Static initialisation runs on the process's first thread.
    Thread* origin = new Thread(0, "main");
    t_current = origin;
    return origin;
}

// Storing the same pointer again keeps the data and only swaps the destroy function. The destroy
// function runs while the slot still holds the old pointer.
void Thread::set_specific(void* data, void (*destroy)(void*)) {
    if (specific_ && destroy_specific_ && specific_ != data) {
        destroy_specific_(specific_);
    }
    specific_ = data;
    destroy_specific_ = destroy;
}

Thread* Thread::current() {
    return t_current;
}

Thread* Thread::adopt(const char* name) {
    // Origin, started and already adopted threads keep the object they have; the name is then
    // ignored.
    if (t_current) {
        return t_current;
    }
    int number;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lk(r.m);
        number = r.next_number++;
    }
    Thread* t = new Thread(number, name);
    // Touching t_adoption here registers its destructor for this thread, which deletes the object
    // at thread end.
    t_adoption.thread = t;
    t_current = t;
    set_thread_names(t->name());
    return t;
}

void Thread::gainControl() {
    // Locking a std::mutex twice from one thread is undefined, so the thread's own flag decides
    // whether there is anything to do.
    if (t_holds_control) {
        return;
    }
    control_mutex().lock();
    t_holds_control = true;
}

void Thread::loseControl() {
    if (!t_holds_control) {
        return;
    }
    t_holds_control = false;
    control_mutex().unlock();
}

bool Thread::holdsControl() {
    return t_holds_control;
}

// held_ is read before the lock is given up. In nested gaps the inner one sees false and does
// nothing, so only the outermost takes the lock back.
Thread::ControlGap::ControlGap() : held_(t_holds_control) {
    loseControl();
}

Thread::ControlGap::~ControlGap() {
    if (held_) {
        gainControl();
    }
}

// launch() tests this flag under the same lock that it registers a thread under, so once a call
// with true has returned, the list of active threads can only shrink until refusal is lifted.
void Thread::refuse_new_threads(bool refuse) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lk(r.m);
    r.refuse = refuse;
}

void Thread::set_start_hook(StartHook hook) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lk(r.m);
    r.hook = hook;
}

void* Thread::trampoline(void* arg) {
    ThreadStartRecord* start = static_cast<ThreadStartRecord*>(arg);
    Thread* self = start->thread;
    t_current = self;
    t_started = true;
    set_thread_names(self->name());
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lk(r.m);
        // Counted as begun before gainControl() below, so synchronize() does not wait for a thread
        // that is itself queued for the control lock.
        --r.starting;
        r.cv.notify_all();
    }
    dprintfx(D_THREAD, "Thread %d (%s) is running.\n", self->number(), self->name());
    if (start->flag == 1) {
        gainControl();
    }
    start->body();
    delete start;
    // A thread never ends holding the control lock: nobody else could ever take it again.
    loseControl();
    // Runs the destroy function without the control lock, but before the thread leaves the list,
    // so join_all() returns only after this data is gone.
    self->set_specific(nullptr);
    // Logged before the thread leaves the list, so that join_all() returns after its last line.
    if (dprintf_flag_is_set(D_THREAD)) {
        // The thread is still listed here, hence the - 1: with three active threads including this
        // one, the line reports 2.
        dprintfx(D_THREAD, "Thread %d (%s) has ended, running thread count = %d\n", self->number(),
                 self->name(), active_thread_list.count() - 1);
    }
    {
        std::lock_guard<std::mutex> lk(r.m);
        r.active.erase(std::find(r.active.begin(), r.active.end(), self));
        r.cv.notify_all();
    }
    t_current = nullptr;
    delete self;
    return nullptr;
}

int Thread::launch(ThreadAttrs& attrs, std::function<void()> body, int flag, const char* name, int* running) {
    Registry& r = registry();
    *running = active_thread_list.count();
    StartHook hook;
    {
        std::lock_guard<std::mutex> lk(r.m);
        if (r.refuse) {
            return kRefused;
        }
        hook = r.hook;
    }
    // The hook runs with the registry lock released, so it may itself call functions that take
    // that lock.
    if (hook) {
        int rc = hook(name);
        if (rc != 0) {
            return rc;
        }
    }

    pthread_attr_t pattr;
    int err = pthread_attr_init(&pattr);
    // The pthread calls return their error code and do not set errno. It is negated for the
    // caller, so EAGAIN (11 on Linux) becomes -11, and report() turns the sign back for the text.
    if (err != 0) {
        return -err;
    }
    err = pthread_attr_setdetachstate(&pattr, PTHREAD_CREATE_DETACHED);
    if (err == 0 && attrs.stack_size != 0) {
        err = pthread_attr_setstacksize(&pattr, attrs.stack_size);
    }
    if (err != 0) {
        pthread_attr_destroy(&pattr);
        return -err;
    }

    Thread* t;
    int number;
    {
        std::lock_guard<std::mutex> lk(r.m);
        // Asked again because refusal may have been switched on while the lock was released for
        // the hook.
        if (r.refuse) {
            pthread_attr_destroy(&pattr);
            return kRefused;
        }
        number = r.next_number++;
        t = new Thread(number, name);
        // Registered before pthread_create, since the new thread may run and end before that call
        // returns, and trampoline() expects to find itself in the list and in starting.
        r.active.push_back(t);
        ++r.starting;
        *running = static_cast<int>(r.active.size());
    }
    ThreadStartRecord* start = new ThreadStartRecord{t, std::move(body), flag};
    pthread_t tid;
    err = pthread_create(&tid, &pattr, &Thread::trampoline, start);
    pthread_attr_destroy(&pattr);
    // No thread exists to clean up after itself, so the registration is undone here and waiters
    // are told. The number stays used: if 5 fails, the next thread gets 6.
    if (err != 0) {
        {
            std::lock_guard<std::mutex> lk(r.m);
            r.active.erase(std::find(r.active.begin(), r.active.end(), t));
            --r.starting;
            *running = static_cast<int>(r.active.size());
            r.cv.notify_all();
        }
        delete start;
        delete t;
        return -err;
    }
    // The local copy is returned because the new thread now owns t and start and may have deleted
    // both.
    return number;
}

int Thread::report(int rc, int running, const char* fn) {
    // A refusal passes through unlogged; running is the count that launch() stored.
    if (rc < 0 && rc != kRefused) {
        char buf[128];
        dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n", fn,
                 running, error_text(-rc, buf, sizeof buf));
    } else if (rc >= 0 && dprintf_flag_is_set(D_THREAD)) {
        dprintfx(D_ALWAYS, "%s: Allocated new thread, running thread count = %d\n", fn, running);
    }
    return rc;
}

int Thread::start(ThreadAttrs& attrs, void (*fn)(void*), void* arg, int flag, const char* name) {
    int running = 0;
    int rc = launch(
        attrs, [fn, arg] { fn(arg); }, flag, name, &running);
    return report(rc, running, "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)");
}

int Thread::start(ThreadAttrs& attrs, void (*fn)(void*, void*), void* arg1, void* arg2, int flag,
                  const char* name) {
    int running = 0;
    int rc = launch(
        attrs, [fn, arg1, arg2] { fn(arg1, arg2); }, flag, name, &running);
    return report(rc, running,
                  "static int Thread::start(ThreadAttrs&, void (*)(void*, void*), void*, void*, int, char*)");
}

// Only the argv pointer is captured, so the array and its strings must stay valid for as long as
// the entry uses them.
int Thread::start(ThreadAttrs& attrs, void (*fn)(int, char**), int argc, char** argv, int flag,
                  const char* name) {
    int running = 0;
    int rc = launch(
        attrs, [fn, argc, argv] { fn(argc, argv); }, flag, name, &running);
    return report(rc, running,
                  "static int Thread::start(ThreadAttrs&, void (*)(int, char**), int, char**, int, char*)");
}

int Thread::start(ThreadAttrs& attrs, void (*fn)(), int flag, const char* name) {
    int running = 0;
    int rc = launch(
        attrs, [fn] { fn(); }, flag, name, &running);
    return report(rc, running, "static int Thread::start(ThreadAttrs&, void (*)(), int, char*)");
}

int Thread::synchronize() {
    ControlGap gap;
    Registry& r = registry();
    std::unique_lock<std::mutex> lk(r.m);
    r.cv.wait(lk, [&r] { return r.starting == 0; });
    // The registry lock goes before the gap takes the control lock back; otherwise a thread
    // holding control and wanting the registry would deadlock with this one.
    lk.unlock();
    return 0;
}

int Thread::join_all(int timeout_ms) {
    ControlGap gap;
    Registry& r = registry();
    const bool self = t_started;
    std::unique_lock<std::mutex> lk(r.m);
    // A started caller is in the list itself and must not wait for its own end: with three active,
    // it waits for 2. The origin and adopted threads are not listed, so nothing is subtracted for
    // them.
    auto others = [&r, self] { return static_cast<int>(r.active.size()) - (self ? 1 : 0); };
    if (timeout_ms < 0) {
        r.cv.wait(lk, [&] { return others() <= 0; });
    } else {
        // A timeout of 0 checks the count once and answers without sleeping.
        r.cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return others() <= 0; });
    }
    int left = others();
    lk.unlock();
    return left;
}
