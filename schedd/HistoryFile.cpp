/*
 * Appends finished steps and reservation texts to files on disk, and reads the job file back to
 * find which steps it holds already. An append takes the file's write lock, reopens the file by
 * path, writes and syncs its data, and releases the lock before it reports trouble. A failed write
 * switches the matching accounting off in the owning History and mails the administrators. Job
 * records are encoded from a temporary job that borrows a single step, while reservation texts go
 * out as they are. Work on a whole file is bracketed by init() and complete(), with the lock held
 * from the one to the other.
 */
#include "schedd/HistoryFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

#include "kzrapi/base/MsgCatalog.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/Printer.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/Step.h"
#include "schedd/KwStep.h"
#include "kzrapi/model/Usage.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "kzrapi/thread/Thread.h"
#include "schedd/History.h"
#include "kzrapi/mail/AdminMail.h"
#include "schedd/KwJob.h"

namespace {

constexpr const char* kLockTraceName = "History File Lock";
constexpr DebugFlags D_USAGE_DUMP = 0x8020000000;

// A catalog text (set, number) formatted with the arguments of its built-in text.
string catalog_text(int set, int number, const char* text, ...) {
    Printer* p = Printer::defPrinter();
    const char* replacement = kz_catgets(p != nullptr ? p->getCatalog() : nullptr, set, number, text);
    // The arguments pass through C varargs, so a string must be given as its data(), and they must
    // match the conversions of the built-in text.
    va_list ap;
    va_start(ap, text);
    string out = kz_vformat_as(replacement, text, ap);
    va_end(ap);
    return out;
}

// Microseconds are padded with zeros to six digits so that they read as a decimal fraction: 3
// seconds and 5 microseconds print as 3.000005.
void dump_usage(const char* head, const Rusage& starter, const Rusage& step) {
    dprintfx(
        D_USAGE_DUMP,
        "%s -\n starter stime = %6d.%6.6d, utime = %6d.%6.6d\n step stime = %6d.%6.6d, utime = %6d.%6.6d\n",
        head, static_cast<int>(starter.usage.ru_stime_sec), static_cast<int>(starter.usage.ru_stime_usec),
        static_cast<int>(starter.usage.ru_utime_sec), static_cast<int>(starter.usage.ru_utime_usec),
        static_cast<int>(step.usage.ru_stime_sec), static_cast<int>(step.usage.ru_stime_usec),
        static_cast<int>(step.usage.ru_utime_sec), static_cast<int>(step.usage.ru_utime_usec));
}

}  // namespace

// ---- HistoryFile.

HistoryFile::HistoryFile(History& owner, const string& path, const char* lock_name, mode_t mode)
    : owner_(owner), path_(path), mode_(mode), lock_(1, 0, 0), lock_name_(lock_name) {}

HistoryFile::~HistoryFile() {
    close();
}

// Reads octal digits from the left: "640" gives 6, then 6*8+4 = 52, then 52*8+0 = 416, which is
// 0640. An empty text gives the default silently; a character that is no octal digit or a value
// above 0777 gives it with a log line.
mode_t HistoryFile::permission(const string& text) {
    if (text.empty()) {
        return kDefaultMode;
    }
    unsigned value = 0;
    for (int i = 0; i < text.length(); ++i) {
        char c = text[i];
        // The value is tested before it is multiplied again, so it cannot overflow however long
        // the text is: "12345" has reached 01234 when the 5 is looked at, and stops there. 01000
        // is one past the largest permission and marks the text as bad for the test below. "1777"
        // gets through the loop and fails that same test.
        if (c < '0' || c > '7' || value > 0777) {
            value = 01000;
            break;
        }
        value = value * 8 + static_cast<unsigned>(c - '0');
    }
    if (value > 0777) {
        dprintfx(D_ALWAYS, "%s: HISTORY_PERMISSION %s is not an octal permission; %03o is used.\n",
                 dprintf_command(), text.data(), static_cast<unsigned>(kDefaultMode));
        return kDefaultMode;
    }
    return static_cast<mode_t>(value);
}

// Needs the write lock, since it replaces file_. A descriptor still open is dropped first, so each
// append works on the file now at the path, and one that was moved away between two appends is
// created anew. The outcome shows only in file_, which stays null when the history has closed or
// the open failed.
void HistoryFile::open() {
    close();
    if (owner_.closed()) {
        return;
    }
    dprintfx(D_STEP, "%s: Attempting to open %s with permission %03o\n", dprintf_command(), path_.data(),
             static_cast<unsigned>(mode_));
    FileDesc* f = FileDesc::open(path_.data(), O_RDWR | O_CREAT | O_APPEND, mode_);
    if (f == nullptr) {
        dprintfx(D_ALWAYS, "Cannot open history file %s. errno = %d\n", path_.data(), errno);
        return;
    }
    // The permission is set on the open file, so that the umask of a new file and the mode of an existing
    // one both give way to it.
    if (::fchmod(f->fd(), mode_) != 0) {
        // A failed mode change is only logged; the file is used with the mode it has.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(mode_));
        dprintfx(0x81, 1, 23, "%1$s: 8393-031 Cannot change mode on file %2$s to %3$s.\n", dprintf_command(),
                 path_.data(), mode);
    }
    file_ = f;
}

// May be called repeatedly: deleting null does nothing, and the reset keeps a second call, such as
// the destructor's, from deleting the object twice.
void HistoryFile::close() {
    delete file_;
    file_ = nullptr;
}

// Takes the write lock and leaves it held whatever the result, so complete() must follow even
// after -1 or -2. Returns -2 when the file did not open, -1 when it is empty, and 1 with the file
// positioned at its start for reading.
int HistoryFile::init() {
    lock_.lock_write("virtual int HistoryFile::init()", kLockTraceName);
    open();
    if (file_ == nullptr) {
        return -2;
    }
    // The end offset is the file's size; a failed seek gives -1 and so counts as empty.
    off_t end = ::lseek(file_->fd(), 0, SEEK_END);
    if (end < 1) {
        return -1;
    }
    ::lseek(file_->fd(), 0, SEEK_SET);
    return 1;
}

// Ends what init() began and releases the lock taken there. A nonzero truncate empties the file,
// and the sync follows before the release, so the next holder of the lock starts from the emptied
// file.
void HistoryFile::complete(int truncate) {
    if (truncate != 0 && file_ != nullptr && ::ftruncate(file_->fd(), 0) != 0) {
        dprintfx(D_ALWAYS, "Cannot truncate history file %s. errno = %d\n", path_.data(), errno);
    }
    if (file_ != nullptr && truncate != 0) {
        file_->sync();
    }
    // With the accounting off, the file is not kept open between uses.
    if (acctEnabled() == 0) {
        close();
    }
    lock_.release("virtual void HistoryFile::complete(int)", kLockTraceName);
}

// Writes one block at the end of the file and syncs it. Needs file_ non-null and the write lock:
// the size taken here is what a failed write is cut back to, and another writer's bytes would be
// lost with the cut. With 5000 bytes in the file, a write of 300 that stops after 120 leaves 5120,
// which is cut back to 5000.
int HistoryFile::appendBytes(const void* data, size_t length) {
    struct stat st {};
    if (::fstat(file_->fd(), &st) != 0) {
        return -1;
    }
    if (file_->write(data, length) != static_cast<ssize_t>(length)) {
        // Saved because the truncation and the log call can change errno, which the caller
        // reports. A short write need not set it at all, hence EIO in place of 0.
        int e = errno;
        // What a short write left at the end is cut off again: a reader never meets a torn record.
        if (::ftruncate(file_->fd(), st.st_size) != 0) {
            dprintfx(D_ALWAYS, "Cannot cut history file %s back to %lld bytes. errno = %d\n", path_.data(),
                     static_cast<long long>(st.st_size), errno);
        }
        errno = e != 0 ? e : EIO;
        return -1;
    }
    if (file_->sync() != 0) {
        return -1;
    }
    return 0;
}

void HistoryFile::mailFailure(const std::vector<string>& lines) {
    string subject = catalog_text(20, 58, "%s: Problem with history file.", dprintf_command());
    mail_administrators(subject, lines);
}

// ---- JobHistoryFile.

JobHistoryFile::JobHistoryFile(History& owner, const string& path, mode_t mode)
    : HistoryFile(owner, path, "Job History File Lock", mode) {}

int JobHistoryFile::acctEnabled() {
    return (owner_.accountingFlags() & History::JOB_ACCOUNTING) != 0 ? 1 : 0;
}

// Builds the bytes of one history record: a temporary KwJob takes over the job's items, lists the
// recorded step, and is routed into a memory stream. Returns false when the step has no job, when
// the job does not list exactly one step with this id, or when the routing fails; out is then left
// as it was.
bool JobHistoryFile::encodeRecord(Step& step, std::vector<unsigned char>& out) {
    static const char* fn = "static bool JobHistoryFile::encodeRecord(Step&, std::vector<unsigned char>&)";
    Job* job = step.job();
    if (job == nullptr) {
        return false;
    }
    // Serves here only as a filter: its enableRoute() picks the recorded step out of the job's
    // steps in the loop below.
    Ref<HistoryFileTransaction> t(new HistoryFileTransaction(step.id()), fn);
    int refs = t->display_ref();
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", fn,
             static_cast<void*>(t.get()), refs);

    // The record's job: the job's own items and, of its steps, those the transaction selects (the recorded
    // one). The steps are the job's own objects, held by reference for the encoding; the job's other steps
    // are never read, so no lock but the caller's on the recorded step is needed.
    KwJob view;
    view.id(job->id());
    view.fullId(job->fullId());
    view.number(job->number());
    view.scheddHost(job->scheddHost());
    view.submitHost(job->submitHost());
    view.name(job->name());
    view.apiFlag(job->apiFlag());
    view.apiPort(job->apiPort());
    view.executableCount(job->executableCount());
    view.schedulerId(job->schedulerId());
    view.submitTime(job->submitTime());
    view.completionTime(job->completionTime());
    if (Credential* c = job->credential()) {
        view.credential(*c);
    }
    if (Credential* c = job->submittingCredential()) {
        view.submittingCredential(*c);
    }
    if (KwJob* kw = dynamic_cast<KwJob*>(job)) {
        view.clusterFileFlags(kw->clusterFileFlags());
        view.movespoolStepCount(kw->movespoolStepCount());
    }
    view.steps().name(job->steps().name());
    view.steps().number(job->steps().number());
    ContextList<JobStep>& steps = view.steps().jobSteps();
    ContextList<JobStep>::cursor_t at = nullptr;
    JobStep::cursor_t cursor = nullptr;
    for (Step* s = job->getFirstStep(cursor); s != nullptr; s = job->getNextStep(cursor)) {
        if (t->enableRoute(s) == 1) {
            steps.insert_last(s, at);
        }
    }
    bool ok = false;
    if (steps.count() == 1) {
        Thread::NoPeerScope no_peer;
        // A history record leaves the step clusters out: readers outside the job manager decode it.
        KwStep::WithoutStepClusters no_clusters;
        MemoryStream m;
        m.set_command(Step::UNLOCKED_ROUTE);
        m.listMode = 0;
        // The record has to be ended explicitly, since scanRecords() goes from one record to the
        // next by their marks.
        ok = view.route(m) != 0 && m.endofrecord(1) != 0;
        if (ok) {
            out = m.bytes();
        }
    }
    // The job's steps leave the record's list again (released, never deleted).
    while (steps.count() > 0) {
        // Each pass starts again with a null cursor, because the element the last one stood on has
        // been removed. The loop also runs after a failed encoding, as view must not be destroyed
        // while it lists steps that the job owns.
        ContextList<JobStep>::cursor_t c = nullptr;
        JobStep* s = steps.next(c);
        steps.delete_elem(s, c);
    }

    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", fn,
             static_cast<void*>(t.get()), refs - 1);
    return ok;
}

// Returns 0 when the record is written, kClosed after the shutdown's close, and -1 on failure. An
// object that is no Step gives -1 without switching the accounting off or sending mail.
int JobHistoryFile::append(Context* object) {
    static const char* fn = "virtual int JobHistoryFile::append(Context*)";
    Step* step = dynamic_cast<Step*>(object);
    if (step == nullptr) {
        return -1;
    }
    display_step_usage(step);
    Job* job = step->job();
    string job_id = job != nullptr ? job->id() : string();
    string job_name = job != nullptr ? job->name() : string();

    lock_.lock_write(fn, kLockTraceName);
    open();
    if (file_ == nullptr && owner_.closed()) {
        // The shutdown has closed the history: nothing is wrong with the file, and the step stays in the job
        // queue unrecorded for the next start.
        lock_.release(fn, kLockTraceName);
        dprintfx(D_ALWAYS,
                 "The history file is closed for the shutdown: %s[%s] is recorded at the next start.\n",
                 job_id.data(), job_name.data());
        return kClosed;
    }
    int failed_errno = 0;
    if (file_ == nullptr) {
        // ENOENT stands for any failed open here; the line that open() logged has the actual
        // errno.
        failed_errno = ENOENT;
    } else {
        std::vector<unsigned char> record;
        // Cleared so that no stale value is reported: an encoding that fails without setting
        // errno, for instance because the job does not list the step, becomes EINVAL.
        errno = 0;
        if (!encodeRecord(*step, record)) {
            failed_errno = errno != 0 ? errno : EINVAL;
        } else if (appendBytes(record.data(), record.size()) != 0) {
            failed_errno = errno != 0 ? errno : EIO;
        } else {
            // Set only after the write and the sync have both succeeded, so a step is never marked
            // on the strength of a failed append.
            step->historyRecorded(1);
        }
    }
    if (failed_errno != 0) {
        owner_.accountingFlag(History::JOB_ACCOUNTING, false);
    }
    lock_.release(fn, kLockTraceName);

    if (failed_errno == 0) {
        return 0;
    }
    dprintfx(D_ALWAYS, "Writing %s[%s] to history file FAILED, errno = %d.\n", job_id.data(), job_name.data(),
             failed_errno);
    // The mail is sent after the lock is released, so that a slow mail does not hold up others
    // waiting for the file.
    string host = KzConfig::local_host_name();
    mailFailure({catalog_text(20, 59, "%s: Error appending job %s to the history file, errno = %d.\n",
                              dprintf_command(), job_name.data(), failed_errno),
                 catalog_text(20, 60, "%s: Accounting has been disabled on machine: %s.\n", dprintf_command(),
                              host.data()),
                 catalog_text(20, 61, "%s: Re-enable with: kzrctl -h %s reconfig or kzrctl -h %s recycle.\n",
                              dprintf_command(), host.data(), host.data())});
    return -1;
}

namespace {

// Joins id and dispatch time: step "n.7.0" dispatched at 1700 gives "n.7.0@1700", and a second
// dispatch at 2500 gives a key of its own. The longest long long takes 20 characters, so the
// buffer has room for it with the @ and the final zero.
string record_key(const string& step_id, long long dispatch_time) {
    char time[32];
    std::snprintf(time, sizeof time, "@%lld", dispatch_time);
    return step_id + time;
}

}  // namespace

// The first call reads the whole file into recorded_; later calls on the same object only look in
// that set, to which append() adds nothing. The write lock is taken even for a lookup, because the
// first one fills the set.
bool JobHistoryFile::holds(const string& step_id, long long dispatch_time) {
    static const char* fn = "bool JobHistoryFile::holds(const string&, long long)";
    lock_.lock_write(fn, kLockTraceName);
    if (!scanned_) {
        // Set whatever the scan finds: a file that cannot be opened counts as holding no record
        // and is not tried again by this object.
        scanned_ = true;
        scanRecords();
    }
    bool found = recorded_.count(record_key(step_id, dispatch_time).data()) != 0;
    lock_.release(fn, kLockTraceName);
    return found;
}

// Runs under the write lock of holds(), so no append through this object changes the file during
// the read. It opens the path for itself, read-only, and leaves file_ and its position alone.
void JobHistoryFile::scanRecords() {
    FileDesc* fd = FileDesc::open(path_.data(), O_RDONLY);
    if (fd == nullptr) {
        return;
    }
    Thread::NoPeerScope no_peer;
    NetRecordStream s(fd);
    s.set_command(Step::UNLOCKED_ROUTE);
    s.decode();
    int records = 0;
    int unread = 0;
    while (s.skiprecord()) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) {
            if (e == nullptr) {
                // Nothing read: the end of the file.
                break;
            }
            // A record that cannot be read (a machine the job manager no longer knows): the next one is
            // found from its record mark.
            kz_discard_received(e);
            ++unread;
            continue;
        }
        // An element of another kind counts as a record but adds no key.
        if (Job* job = dynamic_cast<Job*>(e)) {
            JobStep::cursor_t c = nullptr;
            for (Step* step = job->getFirstStep(c); step != nullptr; step = job->getNextStep(c)) {
                recorded_.insert(record_key(step->id(), step->dispatchTime()).data());
            }
        }
        kz_discard_received(e);
        ++records;
    }
    dprintfx(D_ALWAYS, "History file %s read for the steps of the job queue: %d records, %d unreadable.\n",
             path_.data(), records, unread);
}

// Logs the usage of a step before append() takes the file's lock. It returns at once unless the
// debug flag is set, so the sums cost nothing otherwise.
void JobHistoryFile::display_step_usage(Step* step) {
    if (step == nullptr || !dprintf_flag_is_set(D_USAGE_DUMP)) {
        return;
    }
    dprintfx(D_USAGE_DUMP, "Job Step Id: %s\n", step->id().data());
    // The step's overall usage is the sum over its machines and dispatches.
    Rusage starter;
    Rusage total;
    const Vector<MachineUsage*>& machines = step->machineUsages();
    // With two machines, one dispatch on each, and job user times of 3 and 4 seconds, the overall
    // step utime is 7 seconds; the starter's usage is summed apart.
    for (int m = 0; m < machines.size(); ++m) {
        const Vector<DispatchUsage*>& dispatches = machines[m]->dispatchUsages();
        for (int k = 0; k < dispatches.size(); ++k) {
            update_rusage(&starter.usage, &dispatches[k]->starterUsage().usage);
            update_rusage(&total.usage, &dispatches[k]->jobUsage().usage);
        }
    }
    dump_usage("Overall Step", starter, total);
    // A second walk over the same machines prints the details, because the overall figures come
    // first and are complete only after the first walk.
    for (int m = 0; m < machines.size(); ++m) {
        dprintfx(D_USAGE_DUMP, "Machine %s\n", machines[m]->machineName().data());
        const Vector<DispatchUsage*>& dispatches = machines[m]->dispatchUsages();
        for (int k = 0; k < dispatches.size(); ++k) {
            DispatchUsage* d = dispatches[k];
            string head = string("Dispatch ") + ::to_string(static_cast<long long>(d->events().size()));
            dump_usage(head.data(), d->starterUsage(), d->jobUsage());
            for (int e = 0; e < d->events().size(); ++e) {
                EventUsage* ev = d->events()[e];
                string event = string("Event ") + ev->name;
                dump_usage(event.data(), ev->starterUsage, ev->jobUsage);
            }
        }
    }
}

// ---- ReservationHistoryFile.

ReservationHistoryFile::ReservationHistoryFile(History& owner, const string& path, mode_t mode)
    : HistoryFile(owner, path, "Reservation History File Lock", mode) {}

int ReservationHistoryFile::acctEnabled() {
    return (owner_.accountingFlags() & History::RESERVATION_ACCOUNTING) != 0 ? 1 : 0;
}

// The cast crosses from Context to the ReservationHistory side of the object. An object without
// that side gives -1 and leaves the accounting switched on.
int ReservationHistoryFile::append(Context* reservation) {
    ReservationHistory* r = dynamic_cast<ReservationHistory*>(reservation);
    if (r == nullptr) {
        dprintfx(D_ALWAYS, "RES: %s: the object has no reservation history.\n",
                 "virtual int ReservationHistoryFile::append(Context*)");
        return -1;
    }
    std::vector<string> texts;
    r->historyTexts(texts);
    return appendTexts(r->historyId(), texts);
}

// Appends the texts as they are, adding no separator, under one hold of the lock so that those of
// one reservation stay together. A failed text does not stop the rest: if the second of three
// fails, the first and third are still written, and the result is -1 with the second's errno. When
// several fail, the last errno is the one reported.
int ReservationHistoryFile::appendTexts(const string& id, const std::vector<string>& texts) {
    static const char* fn =
        "int ReservationHistoryFile::appendTexts(const string&, const std::vector<string>&)";
    lock_.lock_write(fn, kLockTraceName);
    open();
    int failures = 0;
    int last_errno = 0;
    if (file_ == nullptr) {
        failures = 1;
        last_errno = ENOENT;
    } else {
        for (const string& text : texts) {
            if (text.empty()) {
                continue;
            }
            if (appendBytes(text.data(), static_cast<size_t>(text.length())) != 0) {
                ++failures;
                last_errno = errno != 0 ? errno : EIO;
            }
        }
    }
    // One failed text is enough to switch the accounting off, even if the others were written.
    if (failures > 0) {
        owner_.accountingFlag(History::RESERVATION_ACCOUNTING, false);
    }
    lock_.release(fn, kLockTraceName);

    if (failures == 0) {
        return 0;
    }
    dprintfx(D_ALWAYS, "RES: Writing %s to reservation history file FAILED, errno = %d.\n", id.data(),
             last_errno);
    string host = KzConfig::local_host_name();
    mailFailure(
        {catalog_text(20, 64,
                      "%s: Error appending reservation %s to the reservation history file, errno = %d.\n",
                      dprintf_command(), id.data(), last_errno),
         catalog_text(20, 65, "%s: Accounting for reservations has been disabled on machine: %s.\n",
                      dprintf_command(), host.data()),
         catalog_text(20, 61, "%s: Re-enable with: kzrctl -h %s reconfig or kzrctl -h %s recycle.\n",
                      dprintf_command(), host.data(), host.data())});
    return -1;
}

// ---- HistoryFileTransaction.

HistoryFileTransaction::HistoryFileTransaction(const string& step_id)
    : TransAction(0, SOCKET_STREAM), step_id_(step_id) {}

// Gives 1 for an element that may go into the record: one that is no step, or the step with the
// wanted id. Null gives 0. With step_id_ "n.7.1", the step "n.7.0" gives 0 and "n.7.1" gives 1,
// which is how encodeRecord() ends up with a single step.
int HistoryFileTransaction::enableRoute(Element* e) {
    if (e == nullptr) {
        return 0;
    }
    if (e->sub_type() != KZ_STEP) {
        return 1;
    }
    const Step* s = dynamic_cast<const Step*>(e);
    return s != nullptr && s->id() == step_id_ ? 1 : 0;
}
