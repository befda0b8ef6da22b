// SignalThread: the one thread that turns signals into calls of the daemon's handlers.
//
// The frame blocks the signals it handles (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGTSTP,
// SIGCONT) in the thread that constructs the daemon, before any other thread exists, so that every thread
// inherits the mask and no signal interrupts daemon code; SIGPIPE is ignored, so that a write to a peer
// that has gone fails with EPIPE instead of ending the process. SIGCHLD is blocked as well and handed to
// the handler that the process module registers through ProcessMgr::set_signal_registrar (registerRaw:
// Process::handle, which only wakes the reaper), called on the signal thread itself; without one it is
// dropped, which is its default action. (The process module gives its children an empty signal mask and
// default actions.)
//
// The signal thread waits for the blocked signals (sigwait). For a signal that the daemon registered
// (KzNetProcess::registerSignal) it starts a handler thread, named after the signal ("SIGHUP handler"),
// that takes the control lock and calls NetProcess::handleSignal, that is the daemon's handleSighup,
// handleSigterm ... in ordinary thread context, where they may lock, log and wait. One handler of a signal
// runs at a time; a signal that comes while its handler runs is kept (once) and handled when the handler
// returns. SIGTERM, SIGINT and SIGQUIT may have a second handler running beside the first, so that a stop
// request reaches a shutdown that is already under way. When no thread can be started (at shutdown new
// threads are refused), the handler runs on the signal thread itself.
//
// A signal that the daemon did not register takes its default action (the process ends, stops or goes
// on, as the system's default for the signal says), after a log line.
#pragma once

#include <signal.h>

#include <atomic>
#include <mutex>

class NetProcess;

class SignalThread {
public:
    explicit SignalThread(NetProcess* process);
    SignalThread(const SignalThread&) = delete;
    SignalThread& operator=(const SignalThread&) = delete;

    // The signals the frame handles.
    static sigset_t handledSet();
    // True for a signal of handledSet() (and SIGPIPE, which is ignored).
    static bool handled(int sig);
    // Blocks handledSet() in the calling thread and ignores SIGPIPE; answers the mask before, in *old.
    static void blockSignals(sigset_t* old);

    // Starts the thread; its number, or a negative Thread::start result (logged).
    int start();

    // Marks sig as the daemon's: 0, or -1 (logged) for a signal the frame does not handle.
    int registerSignal(int sig);
    bool registered(int sig) const;

    // Hands one signal to its handler as the thread does (public for tests).
    void deliver(int sig);

    // A handler called on the signal thread itself (it must be safe there: quick, no waiting), for the
    // process module's SIGCHLD; null removes it. The shape of ProcessMgr::SignalRegistrar.
    static void registerRaw(int sig, void (*handler)(int));

private:
    struct Call {
        SignalThread* self;
        int sig;
    };
    static void loopEntry(void* self);
    static void handlerEntry(void* call);
    void loop();
    // Runs the handler of sig (and again while the signal came meanwhile), then frees the handler's place.
    void runHandler(int sig);
    void defaultAction(int sig);
    static int limit(int sig);

    static std::atomic<void (*)(int)> raw_[NSIG];

    NetProcess* process_;
    std::atomic<bool> registered_[NSIG] = {};
    std::mutex m_;
    int running_[NSIG] = {};
    bool pending_[NSIG] = {};
};
