/*
 * Turns signals into ordinary calls on threads. blockSignals has to run before start, because
 * sigwait collects only signals that are blocked. loop takes one signal at a time and passes it to
 * deliver, which prefers a raw handler, then a registered handler on a thread of its own, then the
 * default action. running_ and pending_ are shared by the signal thread and the handler threads
 * and are touched only under m_; raw_ and registered_ are atomics read without it.
 */
#include "kzrapi/net/SignalThread.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/net/NetProcess.h"
#include "kzrapi/thread/Thread.h"

namespace {

constexpr int kHandled[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGTSTP, SIGCONT, SIGCHLD};

const char* signal_name(int sig) {
    switch (sig) {
        case SIGHUP:
            return "SIGHUP";
        case SIGINT:
            return "SIGINT";
        case SIGQUIT:
            return "SIGQUIT";
        case SIGTERM:
            return "SIGTERM";
        case SIGUSR1:
            return "SIGUSR1";
        case SIGUSR2:
            return "SIGUSR2";
        case SIGTSTP:
            return "SIGTSTP";
        case SIGCONT:
            return "SIGCONT";
        case SIGPIPE:
            return "SIGPIPE";
        case SIGCHLD:
            return "SIGCHLD";
        default:
            return "signal";
    }
}

}  // namespace

std::atomic<void (*)(int)> SignalThread::raw_[NSIG] = {};

SignalThread::SignalThread(NetProcess* process) : process_(process) {}

void SignalThread::registerRaw(int sig, void (*handler)(int)) {
    if (sig > 0 && sig < NSIG) {
        raw_[sig].store(handler);
    }
}

sigset_t SignalThread::handledSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kHandled) {
        sigaddset(&set, sig);
    }
    return set;
}

bool SignalThread::handled(int sig) {
    if (sig == SIGPIPE) {
        return true;
    }
    for (int s : kHandled) {
        if (s == sig) {
            return true;
        }
    }
    return false;
}

void SignalThread::blockSignals(sigset_t* old) {
    sigset_t set = handledSet();
    pthread_sigmask(SIG_BLOCK, &set, old);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

// The thread keeps the bare this pointer and loop ends only when sigwait fails, so the object must
// outlive the thread.
int SignalThread::start() {
    return Thread::start(Thread::default_attrs, &SignalThread::loopEntry, this, 0, "signal thread");
}

int SignalThread::registerSignal(int sig) {
    if (sig <= 0 || sig >= NSIG || !handled(sig)) {
        dprintfx(D_ALWAYS, "%s: Signal %d cannot be registered with the frame.\n", dprintf_command(), sig);
        return -1;
    }
    registered_[sig].store(true);
    return 0;
}

bool SignalThread::registered(int sig) const {
    return sig > 0 && sig < NSIG && registered_[sig].load();
}

void SignalThread::loopEntry(void* self) {
    static_cast<SignalThread*>(self)->loop();
}

void SignalThread::loop() {
    sigset_t set = handledSet();
    for (;;) {
        int sig = 0;
        int rc = sigwait(&set, &sig);
        if (rc != 0) {
            if (rc == EINTR) {
                continue;
            }
            dprintfx(D_ALWAYS, "%s: sigwait failed: %s; signals are no longer handled.\n", dprintf_command(),
                     std::strerror(rc));
            return;
        }
        deliver(sig);
    }
}

int SignalThread::limit(int sig) {
    return (sig == SIGTERM || sig == SIGINT || sig == SIGQUIT) ? 2 : 1;
}

void SignalThread::deliver(int sig) {
    if (sig <= 0 || sig >= NSIG) {
        return;
    }
    // One load serves both the test and the call, so a registerRaw that clears the entry meanwhile
    // cannot turn the call into one through null.
    if (void (*raw)(int) = raw_[sig].load()) {
        raw(sig);
        return;
    }
    if (!registered(sig)) {
        defaultAction(sig);
        return;
    }
    {
        std::lock_guard<std::mutex> lk(m_);
        // For SIGHUP the limit is 1: the first signal raises running_ to 1, a second and a third
        // that come during the handler both just set pending_, and the handler runs once more, so
        // three signals give two runs.
        if (running_[sig] >= limit(sig)) {
            pending_[sig] = true;
            return;
        }
        ++running_[sig];
    }
    char name[32];
    std::snprintf(name, sizeof name, "%s handler", signal_name(sig));
    Call* call = new Call{this, sig};
    int rc = Thread::start(Thread::default_attrs, &SignalThread::handlerEntry, call, 1, name);
    if (rc < 0) {
        // No thread can be had (new threads are refused during the shutdown): run it here.
        delete call;
        // The place is already counted in running_, so runHandler must run here too, to give it
        // back. Until it returns, this thread collects no further signals.
        Thread::gainControl();
        runHandler(sig);
        Thread::loseControl();
    }
}

void SignalThread::handlerEntry(void* arg) {
    Call* call = static_cast<Call*>(arg);
    SignalThread* self = call->self;
    int sig = call->sig;
    delete call;
    self->runHandler(sig);
}

void SignalThread::runHandler(int sig) {
    for (;;) {
        process_->handleSignal(sig);
        // The handler itself runs without m_. Testing pending_ and giving up the place happen
        // under one lock, so a signal that comes just now is either seen here or finds the place
        // free.
        std::lock_guard<std::mutex> lk(m_);
        if (!pending_[sig]) {
            --running_[sig];
            return;
        }
        pending_[sig] = false;
    }
}

void SignalThread::defaultAction(int sig) {
    if (sig == SIGCONT || sig == SIGCHLD) {
        // Their default action is to go on.
        return;
    }
    dprintfx(D_ALWAYS, "%s: %s (%d) has no handler; taking its default action.\n", dprintf_command(),
             signal_name(sig), sig);
    struct sigaction dfl {};
    struct sigaction old {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, &old);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    // Raised again on this thread with the signal unblocked: the default action happens here and now.
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    // Reached when the default action did not end the process, for example when a stopped process
    // is continued. Blocking the signal again lets sigwait collect the next one.
    pthread_sigmask(SIG_BLOCK, &one, nullptr);
    sigaction(sig, &old, nullptr);
}
