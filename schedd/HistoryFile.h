// The job manager's history files: the accounting data of the cluster.
//
// The job history file holds one XDR record per finished step: the step's job in its tagged form, with the
// stream's command word Step::UNLOCKED_ROUTE (0x27000000) and only that step in its step list, followed by
// the end of the record (record marks as a record stream writes them, so a NetRecordStream over the file
// reads the records back with Element::route_decode). The reservation history file holds the reservations'
// history texts one after another, as raw bytes.
//
// Writing never leaves a torn record behind: a record is encoded in memory first and appended with one
// write(2) under the file's lock; a failed write cuts the file back to its length before the write, and
// every append is synced to disk. Each append reopens the file (the configured path may have been moved
// away); GetHistory transfers the whole file between init() and complete(), holding the lock throughout,
// so an append waits while the file is being sent.
//
// A failed append switches the accounting of its file off (bit 0x1 job, 0x8 reservation, of the owning
// History's accounting flags) and mails the administrators how to switch it on again.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/thread/Semaphore.h"

class Context;
class History;
class Element;
class FileDesc;
class Job;
class Step;

class HistoryFile {
public:
    // The permission of a history file when none is configured.
    static constexpr mode_t kDefaultMode = 0660;

    // A history file at path (not opened yet) of the owner's accounting. lock_name names its lock ("Job
    // History File Lock").
    HistoryFile(History& owner, const string& path, const char* lock_name, mode_t mode = kDefaultMode);
    virtual ~HistoryFile();
    HistoryFile(const HistoryFile&) = delete;
    HistoryFile& operator=(const HistoryFile&) = delete;

    // Closes the file, then (unless the history has closed for the shutdown) opens it read-write for
    // appending, creating it, and gives it the file's permission. Failures are logged and leave the file
    // closed. The caller holds the lock.
    virtual void open();
    virtual void close();
    // What append answers when the history has closed for the shutdown (nothing switched off, no mail).
    static constexpr int kClosed = -2;
    // Appends the history of a finished object: 0 written, -1 failed (accounting switched off, mail sent),
    // kClosed.
    virtual int append(Context* object) = 0;
    // The start of a transfer: takes the lock (held until complete) and opens the file. 1 the file is open
    // at its start and holds data; -1 it is empty (or its length cannot be read); -2 it cannot be opened.
    virtual int init() KZ_NO_THREAD_SAFETY_ANALYSIS;
    // The end of a transfer (every init has one): empties the file when truncate is non-zero, closes it when
    // this accounting is off, and releases the lock.
    virtual void complete(int truncate) KZ_NO_THREAD_SAFETY_ANALYSIS;
    // Whether the owner's accounting switch of this file is on.
    virtual int acctEnabled() = 0;

    const string& path() const { return path_; }
    mode_t mode() const { return mode_; }
    // The open file, null when closed (valid between init and complete).
    FileDesc* file() const { return file_; }
    Semaphore& lock() { return lock_; }
    const char* lockName() const { return lock_name_; }

    // The permission of a HISTORY_PERMISSION value: octal digits of at most 0777; empty or anything else
    // (logged) is kDefaultMode.
    static mode_t permission(const string& text);

protected:
    // Appends bytes with one write and syncs: 0, or -1 with errno set (the file is cut back to its length
    // before the write, so no partial data stays). The caller holds the lock and the file is open.
    int appendBytes(const void* data, size_t length);
    // Mails the administrators of a failed append: the subject, then the body lines.
    static void mailFailure(const std::vector<string>& lines);

    History& owner_;
    string path_;
    mode_t mode_;
    FileDesc* file_ = nullptr;
    Semaphore lock_;
    const char* lock_name_;
};

class JobHistoryFile : public HistoryFile {
public:
    JobHistoryFile(History& owner, const string& path, mode_t mode = kDefaultMode);

    // Appends the record of a finished step (a Step of a job). On success the step's history-recorded flag
    // is set. The caller holds the step (its write lock); the job's other steps are not read.
    int append(Context* step) override;
    int acctEnabled() override;

    // Whether the file holds a record of the step of that id dispatched at that time. The file is read once,
    // at the first question (only steps restored from the job queue are asked about, after a restart);
    // records appended since are of steps marked recorded.
    bool holds(const string& step_id, long long dispatch_time);

    // The record of a step: its job with only that step, encoded as the file holds it (record marks
    // included). false when the step has no job or the encoding failed.
    static bool encodeRecord(Step& step, std::vector<unsigned char>& out);
    // The usage debug dump of a step (debug categories 0x8020000000).
    static void display_step_usage(Step* step);

private:
    void scanRecords();

    bool scanned_ = false;
    std::set<std::string> recorded_;
};

// What the reservation history file asks of a reservation. The reservation handling implements it on its
// Reservation class: the id for the failure messages, and the history texts to append (one per
// occurrence to record, in order; for a recurring reservation the text of its current-occurrence record
// for the occurrence that record carries).
class ReservationHistory {
public:
    virtual ~ReservationHistory() = default;
    virtual string historyId() = 0;
    virtual void historyTexts(std::vector<string>& texts) = 0;
};

class ReservationHistoryFile : public HistoryFile {
public:
    ReservationHistoryFile(History& owner, const string& path, mode_t mode = kDefaultMode);

    // Appends the texts of a reservation, which must implement ReservationHistory (else -1, logged,
    // nothing switched off).
    int append(Context* reservation) override;
    // Appends the texts, one write each, synced after each: 0, or -1 (accounting bit 0x8 cleared, mail).
    int appendTexts(const string& id, const std::vector<string>& texts);
    int acctEnabled() override;
};

// The selection of a job history record: of a job's steps only the recorded one goes into the record. Used
// inside the job manager only, never sent.
class HistoryFileTransaction : public TransAction {
public:
    explicit HistoryFileTransaction(const string& step_id);

    // 0 for a null element; 1 for an element that is not a step; for a step, 1 only when it is the recorded
    // one.
    int enableRoute(Element* e) override;
    void do_command() override {}

    const string& stepId() const { return step_id_; }

private:
    string step_id_;
};
