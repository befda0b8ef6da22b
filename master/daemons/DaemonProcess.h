// DaemonProcess: one daemon that the master may run on its node (job manager, execution daemon, central
// manager, keyboard-idle daemon, region manager, resource manager), with the thread that starts it and
// starts it again when it dies.
//
// The object knows the daemon's name (argv[0] of the child and the name in logs and mail), program, log
// file, the directory passed with "-C", the communication directory passed with "-c", its restart limit and
// restart count. configParms takes them from the configuration in force; validate checks them (a program
// that is set and executable, a log file). One subclass per kind of daemon (DaemonKinds.cpp) says which
// keywords they come from; allocateDaemonProcess makes the object of a daemon index.
//
// Reference counts: the daemon table holds one reference while the object is in a slot, the daemon's thread
// one while it runs; the last rel_ref deletes the object. Whoever takes an object out of the table waits on
// its exit event before it drops the table's reference.
//
// The exit event is posted whenever no child of the object runs: by the constructor, by the process
// manager when the child ends, and by the thread when it gives up; it is reset just before each start.
//
// A daemon ends with its master: the child asks the kernel for SIGTERM when the thread that forked it (the
// daemon's thread, which lives as long as its daemon runs) or the whole master ends.
//
// The thread (runDaemon): spawn, wait for the end, mail an obituary for the first death after the restart
// count has decayed to 0 (not for a SIGKILL, not for a daemon told to stop), count the death and start the
// daemon again at once, until it is told to stop (0), cannot be spawned (1) or has died more often than its
// restart limit allows (2). The restart timer takes one off every count at a fixed interval.
//
// Locks: the state lock guards the keep-running flag, the restart count and the use of the child's pid; it
// is held while spawning and while a death is handled, never while the thread waits or mails
// (MasterLocks.h).
#pragma once

#include <vector>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/config/Keyword.h"
#include "kzrapi/process/Process.h"
#include "kzrapi/thread/Event.h"
#include "kzrapi/thread/Semaphore.h"

class SemaphoreConfig;

// What a daemon needs of the master that runs it.
class DaemonHost {
public:
    virtual ~DaemonHost() = default;
    // The communication directory passed with "-c".
    virtual string daemonCommDirectory() = 0;
    // RESTARTS_PER_HOUR as the master took it.
    virtual int restartsPerHour() = 0;
    // The master was started with -n: no daemon is started.
    virtual bool noDaemons() = 0;
    // The master was started with -d: the execution daemon starts drained.
    virtual bool startDrained() = 0;
    // This machine's name, for the log lines and mail.
    virtual string hostName() = 0;
    virtual SemaphoreConfig& configurationLock() = 0;
    // The obituary of a dead daemon, and the mail of a daemon that died too often (AdminMail).
    virtual void obituary(int status, const string& name, const string& program, const string& log_file) = 0;
    virtual void mailExceededRestarts(const string& name) = 0;
    // A daemon's thread ended because the daemon cannot run (1: spawn failure, 2: restart limit): the master
    // shuts down, with a non-zero exit code.
    virtual void daemonFailed(const string& name, int rc) = 0;
    // No thread could be started for a daemon: the master ends at once with exit code 1.
    virtual void threadStartFailed(const string& name, int rc) = 0;
};

class DaemonProcess : public Process {
public:
    // The daemon table's indexes (Master::daemon_index).
    enum Index : int { CM = 0, SCHEDD = 1, STARTD = 2, KBDD = 3, REGMGR = 4, RESMGR = 5, SLOTS = 6 };
    // The results of the thread.
    enum TermRC : int { STOPPED = 0, SPAWN_FAILED = 1, LIMIT_EXCEEDED = 2 };

    // A new object of the class of that index (0 to 5) with a reference count of 0; null for any other.
    static DaemonProcess* allocateDaemonProcess(int index, DaemonHost& host);

    ~DaemonProcess() override;

    // Takes the values of the configuration in force.
    virtual void configParms();
    // configParms, then 1 when the daemon can be started, -1 otherwise (the reason logged and written to
    // the system error log).
    virtual int validate();
    // Starts the program once: the child's pid, negative on failure.
    virtual int spawn();
    // In the child: the daemon is sent SIGTERM when the thread that started it ends, that is when the
    // master ends, however it ends (a crash or SIGKILL too), so that no daemon outlives its master.
    int initialize() override;
    void exec_failure() override;

    int get_ref(const char* who);
    // At 0 the object deletes itself; below 0 is a fatal internal error.
    int rel_ref(const char* who);
    int display_ref() const;

    // Keep running cleared and, while the child runs, SIGTERM.
    void terminateDaemon();
    // SIGHUP to the running child.
    void reconfigDaemon();
    // The restart count less one (not below 0).
    void decrementRestartCount();

    // Starts the daemon's thread (not with -n). 0, or the failed start's result (the master then ends).
    int startDaemonThread();
    static void startDaemon(void* daemon);
    // The start-and-restart loop; its TermRC.
    int runDaemon();
    // What the end of the thread means for the master: 1 and 2 shut it down.
    virtual void endDaemon(int rc);

    Event& exitEvent() { return exit_event_; }
    const string& name() const { return name_; }
    const string& program() const { return program_; }
    const string& logFile() const { return log_file_; }
    const string& coreDirectory() const { return core_dir_; }
    const string& commDirectory() const { return comm_dir_; }
    int restartLimit() const { return restart_limit_; }
    int restartCount();
    bool keepRunning();

protected:
    explicit DaemonProcess(DaemonHost& host);
    // The base part of configParms, then the four values from the given keywords.
    void configFrom(const char* name, KzKw program, KzKw log, KzKw core);
    // The command line of a daemon; the base: name -f -c comm [-C dir].
    virtual void commandLine(std::vector<string>& argv);
    // Checks program and log of one (name, program, log) triple: 1 or -1.
    static int checkProgram(const string& name, const string& program, const string& log);

    DaemonHost& host_;
    string name_;
    string program_;
    string log_file_;
    string core_dir_ = "/tmp";
    string comm_dir_;
    int restart_limit_ = 0;

private:
    // The master's pid as the child checks it after asking for the parent-death signal.
    pid_t parent_ = -1;
    Semaphore ref_lock_{1, 0, 0};
    int ref_count_ = 0;
    Semaphore state_lock_{1, 0, 0};
    Event exit_event_;
    int keep_running_ = 1;
    int restart_count_ = 0;
};
