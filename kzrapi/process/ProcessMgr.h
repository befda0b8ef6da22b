// ProcessMgr: the program's process manager. It forks the children that Process::spawnv asks for and runs
// one reaper thread that reports each child's end exactly once.
//
// Reaping needs no cooperation from the rest of the program and never takes the end of a child that was
// not started here: each child is watched through a pidfd (readable once the child has ended) and collected
// with waitpid on its own pid; nothing waits for "any child". A child whose pidfd cannot be had (no
// descriptors left) is looked at every 100 ms instead. A child is registered only after its start is
// complete, and stays a zombie (its pid unused) until the reaper collects it, so the pid of a watched child
// is always that child's.
//
// SIGCHLD. The reaper does not need the signal. init() (the first call; later calls do nothing) starts the
// reaper, makes sure SIGCHLD is not ignored (an ignored SIGCHLD makes the kernel discard children's exit
// statuses, so it is set back to its default action, with a log line), and registers Process::handle as
// the SIGCHLD handler through the signal registrar when the program has one (set_signal_registrar). The
// daemon frame's signal thread installs its registration function there; a registrar installed after
// init() is used at once. Either way the handler is registered once. Process::handle only wakes the reaper
// to look at every watched child, which is safe from a signal handler or a signal thread; a signal thread
// must not itself wait for children.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

class Process;

class ProcessMgr {
public:
    // How the program registers a signal handler (the daemon frame's signal thread).
    using SignalRegistrar = void (*)(int signal, void (*handler)(int));

    ProcessMgr();
    // Stops the reaper (children still running are no longer watched). A program normally keeps its
    // manager until it ends.
    virtual ~ProcessMgr();
    ProcessMgr(const ProcessMgr&) = delete;
    ProcessMgr& operator=(const ProcessMgr&) = delete;

    // Makes the program's manager when it has none (ProcessQueuedInterrupt::process_manager) and answers
    // it. Called once by the daemon frame at start-up, and by tests and small tools.
    static ProcessMgr* install();
    // Installs the program's signal registrar (null removes it); see above.
    static void set_signal_registrar(SignalRegistrar registrar);

    virtual void init();
    // The same as init().
    virtual void lock();
    virtual void unlock();
    virtual void ready();
    // 0.
    virtual int initial_code();
    // Starts the child of the process's spawn request and watches it: its pid, or -1 with errno.
    virtual int spawn(Process* process);
    // The fork itself and the child's start (Process.h); the pid, or -1 with errno. The child is not yet
    // watched.
    virtual int fork(Process* process);
    // Reports the end of a process's child (terminated(), then the event). Called by the reaper.
    virtual void post(Process* process);

    // Wakes the reaper to look at every watched child. Safe in a signal handler.
    void wake();
    // Sends a signal to the process's child while it is watched; 0, or -1 with errno (ESRCH).
    int signal(Process* process, int signal);
    // The process is going away: its child (when still watched) is reaped without a report.
    void forget(Process* process);
    // The number of children watched now.
    int watched() const;
    // How many times this manager registered its SIGCHLD handler (0 or 1).
    int signal_registrations() const { return registrations_.load(); }
    bool initialized() const { return initialized_.load(); }
    // True on a reaper thread (in terminated()).
    static bool on_reaper_thread();

private:
    struct Child {
        Process* process;  // null once the process has gone
        int pidfd;         // -1 when the child is polled
    };

    void reaper_main();
    // Collects the child when it has ended; with m_ held. Ended processes go to *ended.
    void try_reap(std::map<pid_t, Child>::iterator it, std::vector<Process*>* ended);
    void register_signal();

    std::mutex init_m_;
    std::atomic<bool> initialized_{false};
    std::atomic<int> registrations_{0};
    bool registered_ = false;

    mutable std::mutex m_;
    std::map<pid_t, Child> children_;
    std::atomic<int> wake_fd_{-1};
    std::atomic<bool> stop_{false};
    std::thread reaper_;
};

// Where a program's framework code finds its process manager.
class ProcessQueuedInterrupt {
public:
    static ProcessMgr* process_manager;
    // The manager's initial_code(); a program without a manager has a fatal internal error.
    static int initial_code();
    // The manager; a program without one has a fatal internal error.
    static ProcessMgr* manager();
};
