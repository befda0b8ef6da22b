/*
 * Keeps the job and reservation history files in step with the accounting switches and hands
 * finished steps to the job file. A reconfiguration first closes the current file objects, then
 * builds new ones for the switches that are on and publishes them under history_files_lock_. An
 * append takes its own reference through that lock, so the object it writes to outlives a swap.
 * Two kinds of lock are at work: history_files_lock_ guards the pointers alone, while each file's
 * own lock guards its descriptor and its writes.
 */
#include "schedd/History.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/DaemonConfig.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/net/NetProcess.h"
#include "schedd/HistoryFile.h"

namespace {

// Closes a history file under its write lock; the object goes when its last user lets go of it.
template <class File>
void close_history_file(std::shared_ptr<File>& file, const char* fn, const char* lock_name) {
    if (file == nullptr) {
        return;
    }
    // The write lock waits out an append that is still using the descriptor, which close() drops.
    file->lock().lock_write(fn, lock_name);
    file->close();
    file->lock().release(fn, lock_name);
    file.reset();
}

// A new history file at path, opened under its write lock.
template <class File>
std::shared_ptr<File> open_history_file(History& owner, const string& path, mode_t mode, const char* fn,
                                        const char* lock_name) {
    // The object is returned even when the open failed: it then has no descriptor, and the next
    // append tries the open again. It refers back to owner, so the History must outlive it.
    auto file = std::make_shared<File>(owner, path, mode);
    file->lock().lock_write(fn, lock_name);
    file->open();
    file->lock().release(fn, lock_name);
    return file;
}

}  // namespace

// The atomic update leaves the other switch alone: with both on (0x9), clearing JOB_ACCOUNTING
// gives 0x9 & ~0x1 = 0x8.
void History::accountingFlag(int bit, bool on) {
    if (on) {
        accounting_.fetch_or(bit);
    } else {
        accounting_.fetch_and(~bit);
    }
}

std::shared_ptr<JobHistoryFile> History::jobHistoryFile() {
    history_files_lock_.p();
    std::shared_ptr<JobHistoryFile> f = job_history_file_;
    history_files_lock_.v();
    return f;
}

std::shared_ptr<ReservationHistoryFile> History::reservationHistoryFile() {
    history_files_lock_.p();
    std::shared_ptr<ReservationHistoryFile> f = reservation_history_file_;
    history_files_lock_.v();
    return f;
}

void History::initHistoryFiles() {
    static const char* fn = "void KwDaemon::initHistoryFiles()";
    KzConfigSchedd* c = dynamic_cast<KzConfigSchedd*>(NetProcess::theConfig);
    string job_path = c != nullptr ? c->history : string();
    string reservation_path = c != nullptr ? c->reservation_history : string();
    mode_t mode = HistoryFile::permission(KzConfig::this_cluster != nullptr
                                              ? KzConfig::this_cluster->get_string(KW_HISTORY_PERMISSION)
                                              : string());
    // Read once, so that both files follow the same state of the switches.
    int flags = accountingFlags();

    closeHistoryFiles();
    std::shared_ptr<JobHistoryFile> job;
    std::shared_ptr<ReservationHistoryFile> reservation;

    if ((flags & JOB_ACCOUNTING) != 0) {
        if (job_path.empty()) {
            dprintfx(D_ALWAYS, "%s: No job history file is configured (HISTORY).\n", fn);
        } else {
            job = open_history_file<JobHistoryFile>(*this, job_path, mode, fn, "Job History File Lock");
        }
    }
    if ((flags & RESERVATION_ACCOUNTING) != 0) {
        if (reservation_path.empty()) {
            dprintfx(D_ALWAYS, "%s: No reservation history file is configured (RESERVATION_HISTORY).\n", fn);
        } else {
            reservation = open_history_file<ReservationHistoryFile>(*this, reservation_path, mode, fn,
                                                                    "Reservation History File Lock");
        }
    }
    history_files_lock_.p();
    job_history_file_ = job;
    reservation_history_file_ = reservation;
    history_files_lock_.v();
}

void History::closeHistoryFiles() {
    static const char* fn = "void KwDaemon::closeHistoryFiles()";
    std::shared_ptr<JobHistoryFile> job;
    std::shared_ptr<ReservationHistoryFile> reservation;
    history_files_lock_.p();
    // Only the pointers are swapped out under this lock. Closing can wait for a running append,
    // and that wait must not hold up callers that fetch a file meanwhile.
    job.swap(job_history_file_);
    reservation.swap(reservation_history_file_);
    history_files_lock_.v();
    close_history_file(job, fn, "Job History File Lock");
    close_history_file(reservation, fn, "Reservation History File Lock");
}

void History::closeForShutdown() {
    // Set first: an append that already holds a file object reopens it by path, and would do so
    // after the close if open() did not see this flag.
    closed_.store(true);
    closeHistoryFiles();
}

History::AppendResult History::appendJobHistory(Step* step, bool check_earlier) {
    // While job accounting is off (a failed write switched it off, or the master did) nothing is appended.
    if (step == nullptr || (accountingFlags() & JOB_ACCOUNTING) == 0) {
        return APPEND_NOTHING;
    }
    std::shared_ptr<JobHistoryFile> file = jobHistoryFile();
    if (file == nullptr) {
        return closed() ? APPEND_CLOSED : APPEND_NOTHING;
    }
    // The dispatch time is part of the lookup, so a step that was dispatched again is not taken
    // for its earlier run.
    if (check_earlier && file->holds(step->id(), step->dispatchTime())) {
        dprintfx(D_ALWAYS, "The history holds the record of step %s already; it is not written again.\n",
                 step->id().data());
        step->historyRecorded(1);
        return APPEND_NOTHING;
    }
    switch (file->append(step)) {
        case 0:
            return APPEND_WRITTEN;
        case JobHistoryFile::kClosed:
            return APPEND_CLOSED;
        default:
            return APPEND_FAILED;
    }
}
