// The ways the master ends: the shutdown (signals, the stop command, faults), the exit hook, and the restart
// of the master program ("-r").
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "kzrapi/base/Printer.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/process/UserIdentity.h"
#include "kzrapi/thread/Thread.h"
#include "master/Master.h"

void Master::sigShutdown(int code) {
    if (!shutdown_.begin(code)) {
        return;
    }
    if (starting_) {
        // The start-up goes on reporting its faults and then ends itself (endFailedStart).
        return;
    }
    int rc = Thread::start(Thread::default_attrs, &Master::startShutdown, this, 1, "shutdown");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new shutdown thread. rc = %d\n", rc);
        std::fflush(nullptr);
        ::_exit(1);
    }
}

void Master::startShutdown(void* arg) {
    auto* m = static_cast<Master*>(arg);
    m->stopTimers();
    m->terminateAll();
    m->shutdown();
}

void Master::stopTimers() {
    restart_timer_.update_interval(0);
    for (ManagerElection& e : elections_) {
        e.timer().update_interval(0);
    }
    schedd_host_list_.timerInterval(0);
}

void Master::shutdown() {
    // The frame's shutdown (listeners, connections, queues), the log buffer when the code is not 0, and the
    // end of the process with the recorded code. A waiting parent that was never released sees that code.
    NetProcess::exit(shutdown_.exitCode());
    ::_exit(shutdown_.exitCode());
}

void Master::exit(int code) {
    if (!shutdown_.begin(code)) {
        dprintfx(D_ALWAYS, "Master::exit() called during shutdown, exiting immediately.\n");
        std::fflush(nullptr);
        ::_exit(1);
    }
    shutdown();
}

void Master::shutdownCmd() {
    dprintfx(D_ALWAYS, "Master shutting down now.\n");
    sigShutdown(0);
}

void Master::restart_master() {
    if (!shutdown_.beginRestart()) {
        return;
    }
    KzNetProcess::shutdown();
    terminateAll();
    string base = programName();
    std::fflush(nullptr);
    setEuid(0);
    ::execl(Master_executable.data(), base.data(), "-r", static_cast<char*>(nullptr));
    int err = errno;
    dprintfx(D_ALWAYS, "Error: Exec of \"%s\" on \"%s\" failed - errno = %d. Keldane will be terminated.\n",
             myName(), hostName().data(), err);
    shutdown_.cancelRestart();
    sigShutdown(1);
}
