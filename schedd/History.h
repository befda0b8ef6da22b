// History: the job manager's history files and its accounting switches. The job history file takes a
// record of every finished step, the reservation history file the history of the reservations; each is open
// while its accounting switch is on (bit JOB_ACCOUNTING, RESERVATION_ACCOUNTING). The switches come from the
// configuration at every reconfiguration (initHistoryFiles), and the master's ControlAccounting and a failed
// history write switch them.
//
// The file objects are replaced at a reconfiguration under the history's own lock; a caller holds its own
// reference to the object it uses, so a replacement never deletes one that is still in use.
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
    // Closes and lets go of both history files (the shutdown).
    void closeHistoryFiles();
    // Appends a finished step to the job history file (the file sets the step's history-recorded flag);
    // nothing while job accounting is off.
    void appendJobHistory(Step* step);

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
    std::atomic<int> accounting_{0};
    Semaphore history_files_lock_{LockClass::named("historyFiles")};
    std::shared_ptr<JobHistoryFile> job_history_file_;
    std::shared_ptr<ReservationHistoryFile> reservation_history_file_;
};
