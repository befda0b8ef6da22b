// History: the job manager's history files and its accounting switches. The job history file takes a
// record of every finished step, the reservation history file the history of the reservations; each is open
// while its accounting switch is on (bit JOB_ACCOUNTING, RESERVATION_ACCOUNTING). The switches come from the
// configuration at every reconfiguration (initHistoryFiles), and the master's ControlAccounting and a failed
// history write switch them.
//
// The file objects are replaced at a reconfiguration under the history's own lock; a caller holds its own
// reference to the object it uses, so a replacement never deletes one that is still in use.
//
// A step's end is recorded once. The job manager writes the record before it removes the step from the job
// queue, and a step restored from the queue (the job manager died between the two) is looked up in the
// history before its record is written (appendJobHistory's check_earlier). At the shutdown the history
// closes last, after the job manager has stopped taking statuses; an append refused because it has closed
// leaves the step unrecorded, switches nothing off and sends no mail: the step stays in the job queue, and
// the next start records it.
#pragma once

#include <atomic>
#include <memory>

#include "kzrapi/thread/Semaphore.h"
#include "schedd/ScheddLockOrder.h"

class JobHistoryFile;
class ReservationHistoryFile;
class Step;

class History {
public:
    static constexpr int JOB_ACCOUNTING = 0x1;
    static constexpr int RESERVATION_ACCOUNTING = 0x8;

    // shutting_down: the job manager's flag, set once its shutdown has begun (no file opens after it).
    explicit History(const std::atomic<int>& shutting_down) : shutting_down_(shutting_down) {}
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // Closes the open history files and opens them again as the accounting switches say, at the paths of
    // the job manager's configuration record.
    void initHistoryFiles();
    // Closes and lets go of both history files (a reconfiguration, which opens them again).
    void closeHistoryFiles();
    // The shutdown: refuses every later open, then closes the files.
    void closeForShutdown();
    bool closed() const { return closed_.load(); }

    // What appendJobHistory did.
    enum AppendResult : int {
        APPEND_WRITTEN = 1,
        // Nothing to do: no step, job accounting off, no job history file, or (check_earlier) the history
        // holds the step's record already (the step is marked recorded).
        APPEND_NOTHING = 0,
        // The write failed: job accounting is switched off and the administrators were mailed.
        APPEND_FAILED = -1,
        // The history has closed for the shutdown: the step stays unrecorded for the next start.
        APPEND_CLOSED = -2,
    };
    // Appends a finished step to the job history file (the file sets the step's history-recorded flag);
    // nothing while job accounting is off. check_earlier: the step comes from the job queue of an earlier
    // run, whose record may be in the file already; it is looked up first.
    AppendResult appendJobHistory(Step* step, bool check_earlier = false);

    // The accounting switches.
    int accountingFlags() const { return accounting_.load(); }
    void accountingFlag(int bit, bool on);
    // All switches at once (from the configuration, at every reconfiguration).
    void accountingFlags(int flags) { accounting_.store(flags); }
    int accountingOn() const { return (accounting_.load() & JOB_ACCOUNTING) != 0; }

    // The two file objects, null while that accounting is off (the caller holds its own reference).
    std::shared_ptr<JobHistoryFile> jobHistoryFile();
    std::shared_ptr<ReservationHistoryFile> reservationHistoryFile();

    bool shuttingDown() const { return shutting_down_.load() != 0; }

private:
    const std::atomic<int>& shutting_down_;
    std::atomic<bool> closed_{false};
    std::atomic<int> accounting_{0};
    Semaphore history_files_lock_{LockClass::named("historyFiles")};
    std::shared_ptr<JobHistoryFile> job_history_file_;
    std::shared_ptr<ReservationHistoryFile> reservation_history_file_;
};
