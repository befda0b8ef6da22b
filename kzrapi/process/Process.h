// Process: one child program, started through the program's process manager (ProcessMgr.h).
//
// Starting. spawnv(event, fd_count, fds, path, argv) drops the process's earlier spawn request, stores a new
// one (copies of the path and the arguments; the event and the descriptors stay the caller's) and hands the
// process to the manager, which forks. In the child, in this order:
//   1. the signal mask is emptied and every signal goes back to its default action;
//   2. the descriptors are set up: fds[i] becomes descriptor i for i < fd_count; descriptors 0, 1 and 2
//      that no entry gives (a null entry, or fd_count below 3) are opened on /dev/null, and every other
//      descriptor is closed. fd_count -1 (fds unused) keeps the parent's 0, 1 and 2 and closes the rest;
//   3. initialize() runs (a subclass's own set-up: process group, environment ...); non-zero means the
//      child cannot go on: init_failure() runs and the child exits with kExitInitFailure;
//   4. when a user was asked for (set_user, set_identity), the child takes that identity: groups, then gid,
//      then uid, checked (UserIdentity::apply). A failure writes a line to the child's standard error, runs
//      init_failure() and exits with kExitIdentityFailure: the program never runs as root in place of the
//      user;
//   5. execIt() runs the program (execv of the request). When it returns, exec_failure() runs (errno as
//      execv left it) and the child exits with kExitExecFailure.
// spawnv returns when the child has executed the program or failed on the way (a close-on-exec pipe tells
// the parent which); it answers the child's pid, or -1 with errno when no child was started (no manager
// resources, fork failure, a user that does not exist, a process whose earlier child still runs: EBUSY).
// A started child that failed before its program ran is still a child: start_failure() and start_errno()
// tell where and why, its exit code is the one above, and its end is posted like any other.
//
// Ending. The manager's reaper thread waits for each child. At the end it records the wait status, calls
// terminated() once (on the reaper thread, without the control lock: keep it short, and never delete the
// process from it), then posts the request's event once (post_ready). After the post the reaper no longer
// touches the event; the process object may be deleted by whoever waited.
// wait() blocks until the end was posted, giving up the control lock while it blocks.
//
// Destroying a process whose child still runs does not stop the child: the manager still reaps it, but
// posts nothing and calls no hook. kill() signals the child only while it has not been reaped, so a pid that
// the system has given to another process is never signalled.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/process/UserIdentity.h"

class FileDesc;
class SynchronizationEvent;
class ProcessMgr;

// What a process asks its manager to start. A process holds at most one.
struct SpawnRequest {
    SpawnRequest(SynchronizationEvent* event, int fd_count, FileDesc** fds, const char* path,
                 char* const* argv);
    ~SpawnRequest();
    SpawnRequest(const SpawnRequest&) = delete;
    SpawnRequest& operator=(const SpawnRequest&) = delete;

    // The number of requests that exist in this program (for tests of their release).
    static int live();

    int kind = 1;  // 1: a spawn
    int reserved = 0;
    SynchronizationEvent* event;  // posted when the child ends; may be null
    int fd_count;
    // A copy of the caller's array; the descriptors are the caller's and are used only while the child is
    // started.
    FileDesc** fds = nullptr;
    char* path = nullptr;
    char** argv = nullptr;  // null-terminated copy
    int end = 0;
};

class Process {
public:
    enum StartFailure {
        StartOk = 0,
        StartInitFailed = 1,      // descriptors could not be set up, or initialize() answered non-zero
        StartIdentityFailed = 2,  // the user's identity could not be taken
        StartExecFailed = 3,      // execIt() returned
    };
    static constexpr int kExitIdentityFailure = 124;
    static constexpr int kExitInitFailure = 125;
    static constexpr int kExitExecFailure = 127;

    // Needs the program's process manager (ProcessMgr::install()); without one this is a fatal internal
    // error.
    Process();
    virtual ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts the program (see above): the child's pid, or -1 with errno.
    int spawnv(SynchronizationEvent* event, int fd_count, FileDesc** fds, const char* path,
               char* const* argv);
    // The same with the arguments listed (const char*), ended by a null pointer.
    int spawnl(SynchronizationEvent* event, int fd_count, FileDesc** fds, const char* path, ...);
    // Starts the program with three new pipes as its standard input, output and error, and fills fds[0]
    // (writes to the child's input), fds[1] (reads its output) and fds[2] (reads its error output) with the
    // parent's ends, which the caller owns. 0, or -1 with errno (no child; the three entries are null).
    int open(SynchronizationEvent* event, FileDesc** fds, const char* path, char* const* argv);
    // Starts the program with the words of a command line as its arguments (ArgList::make; the first word
    // is argv[0]) and a pipe as its standard error, whose reading end goes to *err; its standard input and
    // output are /dev/null. 0, or -1 with errno (*err null).
    int open(SynchronizationEvent* event, FileDesc** err, const char* path, const char* command_line);

    // Hooks, in the child unless said otherwise. execIt() runs the program and returns only when that
    // fails; the default is execv of the request.
    virtual int execIt();
    virtual void init_failure();
    // 0 to go on; the default does nothing and answers 0.
    virtual int initialize();
    virtual void exec_failure();
    // In the parent, on the reaper thread, once per child (see above).
    virtual void terminated();

    // The user the next child runs as, resolved now from the account (name or uid). 0, or -1 with errno
    // ESRCH when there is no such account; the process then refuses to start children (spawnv answers -1
    // with the same errno) until another user is set or clear_user() is called.
    int set_user(const char* name);
    int set_user(uid_t uid);
    // An identity given outright: uid, gid and the supplementary groups. uid or gid -1 is refused likewise.
    int set_identity(uid_t uid, gid_t gid, const gid_t* groups, int count);
    // Children run as the parent does again.
    void clear_user();
    // The identity the next child takes, or null.
    const UserIdentity* user() const;

    // Sends the signal to the child while it has not been reaped. 0, or -1 with errno (ESRCH: no child, or
    // it has ended).
    int kill(int signal);
    // Waits until the child's end was posted and answers its wait status; -1 at once when no child was ever
    // started.
    int wait();
    // The same, at most timeout_ms milliseconds (negative: without limit); true when the end was posted.
    bool wait_for(int timeout_ms);

    // The pid of the last child started (-1 before any).
    pid_t pid() const;
    // A child was started and its end has not been posted yet.
    bool running() const;
    // The end of the last child was posted.
    bool ended() const;
    // The wait status of the last child (-1 while it runs, or when its status could not be collected
    // because something else in the program took it).
    int status() const;
    bool exited() const;
    // The high byte of the wait status (0 for a child ended by a signal), -1 without a status.
    int exit_code() const;
    bool signaled() const;
    // The signal that ended the child, 0 when none did.
    int term_signal() const;
    bool core_dumped() const;
    StartFailure start_failure() const;
    int start_errno() const;

    const SpawnRequest* request() const { return request_; }
    // The manager's initial code, taken when the process was made.
    int initial_code() const { return code_; }

    // The SIGCHLD handler: makes the manager look at every child it watches. Safe in a signal handler.
    static void handle(int signal);
    // Reads a child's error output until end of file (each read waits at most timeout seconds; 0 or less
    // waits without limit), appends it to text and logs each line as "<label>: <line>". The number of bytes
    // read, or -1 when a read failed or timed out (what came before stays in text).
    static int reportStdErr(FileDesc* fd, const char* label, int timeout, string& text);

private:
    friend class ProcessMgr;
    enum State { Idle, Starting, Running, Ended };
    enum UserMode { NoUser, WithUser, RefusedUser };

    // The child's side between fork and exec; never returns.
    [[noreturn]] void run_child(int status_fd, int* scratch);
    // Moves the requested descriptors into place; 0, or -1 with errno. *status_fd may move.
    int setup_descriptors(int* status_fd, int* scratch);
    // Waits until the reaper has finished reporting an end.
    void wait_until_reported();
    // Remembers the outcome of a lookup for the next start.
    int note_user(int rc);

    mutable std::mutex m_;
    std::condition_variable cv_;
    State state_ = Idle;
    // The reaper is reporting the end (terminated(), the event): the object must stay.
    bool busy_ = false;
    pid_t pid_ = -1;
    int status_ = -1;
    StartFailure start_failure_ = StartOk;
    int start_errno_ = 0;
    SpawnRequest* request_ = nullptr;
    int code_ = 0;
    UserMode user_mode_ = NoUser;
    int user_errno_ = 0;
    UserIdentity identity_;
};
