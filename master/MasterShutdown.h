// MasterShutdown: the master's one way to end, as state. A shutdown or a restart of the master begins once:
// the first party that marks it decides the exit code, every later one learns that it came second.
//
// The flag and the exit code are guarded by "shutting_down_lock" (MasterLocks.h). Passes that must not
// overlap the start of a shutdown (the changes of the daemon set, the recycle of all daemons) hold the lock
// shared for their whole pass (Hold): a shutdown either comes before them, and they do nothing, or waits
// until they are done.
#pragma once

#include "kzrapi/thread/Semaphore.h"

class MasterShutdown {
public:
    // Marks a shutdown with exit code code unless one has begun: true when this call marked it.
    bool begin(int code);
    // Marks a restart of the master (the exit code stays): true when this call marked it.
    bool beginRestart();
    // A restart that failed: not shutting down any more, so that the shutdown that follows can begin.
    void cancelRestart();
    bool shuttingDown();
    int exitCode();

    // "shutting_down_lock" held shared for a scope; shuttingDown() of the holder is what the scope saw.
    class Hold {
    public:
        Hold(MasterShutdown& s, const char* fn);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        bool shuttingDown() const { return shutting_down_; }

    private:
        MasterShutdown& s_;
        const char* fn_;
        bool shutting_down_;
    };

private:
    Semaphore lock_{1, 0, 0};
    int shutting_down_ = 0;
    int exit_code_ = 0;
};
