// Signals, reconfiguration and the shutdown of the job manager.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kzrapi/base/Printer.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/file/JobQueue.h"
#include "kzrapi/file/ReservationQueue.h"
#include "kzrapi/model/Job.h"
#include "schedd/DumpFile.h"
#include "schedd/KwDaemon.h"

#include "schedd/FairShareTransactions.h"
#include "schedd/KwJob.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddShutdownOutboundTransaction.h"
#include "schedd/ScheddStep.h"

void KwDaemon::set_sigs() {
    registerSignal(SIGQUIT);
    registerSignal(SIGINT);
    registerSignal(SIGTERM);
    registerSignal(SIGHUP);
    // A file that may not grow (a full or limited spool) fails the write instead of ending the process.
    ::signal(SIGXFSZ, SIG_IGN);
    // SIGPIPE is ignored by the frame: a write to a connection whose peer has gone fails instead.
}

void KwDaemon::handleSigterm() {
    dprintfx(D_STEP, "SIGTERM occurred, exiting.\n");
    shutdown();
}

void KwDaemon::handleSigquit() {
    dprintfx(D_STEP, "SIGQUIT occurred, exiting.\n");
    shutdown();
}

void KwDaemon::handleSigint() {
    dprintfx(D_STEP, "SIGINT occurred, exiting.\n");
    shutdown();
}

void KwDaemon::exit(int code) {
    exit_code_ = code;
    shutdown();
}

// Opens a debug dump file for writing as root without following a symbolic link, and refuses a file that
// another user owns: the dumps go to fixed names in /tmp, where anybody can plant a file or a link.
int open_dump_file(const char* path) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "Cannot open the dump file %s: %s.\n", path, std::strerror(errno));
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        dprintfx(D_ALWAYS, "Refusing the dump file %s: it is not a regular file of this daemon's user.\n",
                 path);
        ::close(fd);
        return -1;
    }
    if (::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool write_dump_file(const char* path, const char* text, unsigned long length) {
    int fd = open_dump_file(path);
    if (fd < 0) {
        return false;
    }
    const char* at = text;
    size_t left = length;
    while (left > 0) {
        ssize_t n = ::write(fd, at, left);
        if (n <= 0) {
            break;
        }
        at += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
    return left == 0;
}

void KwDaemon::handleSighup() {
    dprintfx(D_STEP, "SIGHUP occurred. Rereading configuration files.\n");
    configLock().p();
    rereadConfiguration();
    fair_share::writeBack("virtual void KwDaemon::handleSighup()");
    init_params();
    print_Reservation("/tmp/SCHEDD.KzReservation");
    store_.print_Step("/tmp/SCHEDD.KzStep");
    init_wakeup_timers();
    lifecycle_->numberOfNetworks(-1);
    dprintfx(D_NETWORKS, "ZOL: %s: set number_of_networks = -1 at reconfig\n",
             "virtual void KwDaemon::handleSighup()");
    configLock().v();
}

void KwDaemon::shutdown() {
    int code = exit_code_;
    if (shutting_down_.exchange(1) != 0) {
        // A second stop while the first runs: end at once with the code stored so far.
        NetProcess::exit(code);
    }
    dprintfx(D_ALWAYS, "%s shutting down now.\n", myName());
    {
        Semaphore done(0, 0, 0);
        if (queueCollector(new ScheddShutdownOutboundTransaction(&done)) == 1) {
            done.p();
        }
    }
    {
        Semaphore done(0, 0, 0);
        if (queueResourceManager(new ScheddShutdownOutboundTransaction(&done)) == 1) {
            done.p();
        }
    }
    configLock().v();
    configLock().p();
    // The frame stops every listener it started (the status listener included), the connection threads
    // and the manager queues.
    NetProcess::shutdown();

    static const char* fn = "void KwDaemon::shutdown()";
    // A job whose steps have all ended leaves the job queue file on a thread of its own: the ends begun
    // before the connections closed finish before the file closes, or their jobs would stay queued as if
    // they had not ended.
    if (int running = step_finish_.jobTerminationsRunning(); running > 0) {
        const int limit = settings().shutdown_wait_ms;
        dprintfx(D_ALWAYS, "%s: Waiting up to %d ms for the end of %d jobs whose steps have all ended.\n", fn,
                 limit, running);
        if (int left = step_finish_.waitForJobTerminations(limit); left > 0) {
            dprintfx(D_ALWAYS,
                     "%s: %d job ends did not finish within %d ms; their jobs stay in the job queue for the "
                     "next start.\n",
                     fn, left, limit);
        } else {
            dprintfx(D_ALWAYS, "%s: The jobs whose steps had all ended are ended.\n", fn);
        }
    }
    store_.releaseAll(fn);

    // The timers let go of the queue files before they close. The queue objects stay (the process ends
    // right after): a thread still inside an operation finds a closed queue, not freed memory.
    context_timer_.stop();
    job_queue_timer_.stop();
    ckpt_cleanup_timer_.stop();
    job_queue_timer_.forgetQueues();
    if (JobQueue* queue = store_.jobQueue()) {
        dprintfx(D_LOCKING, "%s: Attempting to lock Job Queue Database for write, value = %d\n", fn,
                 queue->lock().value());
        queue->close();
    }
    globalScheddReservationTreeLock.p();
    dprintfx(D_ALWAYS, "RES: %s: schedd shutting down with %d reservations on the queue.\n", fn,
             reservation_tree_.count());
    globalScheddReservationTreeLock.v();
    if (reservationQueue != nullptr) {
        reservationQueue->close();
    }
    fair_share::writeBack("virtual void KwDaemon::shutdown()");
    if (fairShareQueue != nullptr) {
        fairShareQueue->close();
    }
    // The history closes last: every status taken before the listeners stopped has been recorded, or its
    // step is in the job queue for the next start.
    history_.closeForShutdown();
    dprintfx(D_ALWAYS, "Shutdown completed. Exiting now.\n");
    NetProcess::exit(exit_code_);
    // NetProcess::exit does not return.
    ::_exit(exit_code_);
}
