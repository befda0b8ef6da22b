#include "kzrapi/file/JobQueue.h"

#include <fcntl.h>
#include <gdbm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/thread/Thread.h"

using queue_record::Bytes;
using queue_record::Chunk;
using queue_record::Kind;

namespace {

constexpr const char* kHeaderKey = "#queue";
constexpr const char* kJobPrefix = "J:";
constexpr const char* kNumberPrefix = "K:";
constexpr const char* kObjectPrefix = "O:";
constexpr const char* kAsidePrefix = "X:";
constexpr const char* kHeaderMagic = "Kelda queue file";
constexpr int kHeaderFileFormat = 1;
// The job chunk's tag in a job record; step updates carry their step number. A record whose job has not
// finished arriving holds a chunk of the arrival tag as well.
constexpr int32_t kJobTag = -1;
constexpr int32_t kArrivalTag = -2;
// A finished arrival's files: a line "<size> <name>" for each (a name relative to the queue's directory when
// the file is in it).
constexpr int32_t kFilesTag = -3;
// Numbers are made durable in blocks: the header records the highest number that may have been handed out,
// raised by this many when a number passes it, so that one sync covers that many numbers.
constexpr int kNumberBlock = 1000;
// Handed-out numbers waiting for their job; more are forgotten from the lowest (a submitter that asked for
// a million numbers and sent no job).
constexpr std::size_t kMaxHandedOut = 1u << 20;

std::mutex last_error_mutex;
std::string last_error_text;

std::string job_key(int n) {
    return kJobPrefix + std::to_string(n);
}
std::string number_key(int n) {
    return kNumberPrefix + std::to_string(n);
}

bool has_prefix(const std::string& s, const char* prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The number after a key's prefix; false when it is not a decimal int.
bool key_number(const std::string& key, int& n) {
    const char* text = key.c_str() + 2;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < INT_MIN || v > INT_MAX) {
        return false;
    }
    n = static_cast<int>(v);
    return true;
}

datum datum_of(const std::string& s) {
    return datum{const_cast<char*>(s.data()), static_cast<int>(s.size())};
}
datum datum_of(const Bytes& b) {
    return datum{reinterpret_cast<char*>(const_cast<unsigned char*>(b.data())), static_cast<int>(b.size())};
}

// errno for the last failure of a database (or of gdbm_open, without one).
int errno_of(GDBM_FILE db) {
    gdbm_error e = db != nullptr ? gdbm_last_errno(db) : gdbm_errno;
    if (gdbm_check_syserr(e)) {
        int sys = db != nullptr ? gdbm_last_syserr(db) : errno;
        if (sys != 0) {
            return sys;
        }
    }
    switch (e) {
        case GDBM_ITEM_NOT_FOUND:
            return ENOENT;
        case GDBM_MALLOC_ERROR:
            return ENOMEM;
        case GDBM_CANT_BE_READER:
        case GDBM_CANT_BE_WRITER:
            return EAGAIN;
        case GDBM_READER_CANT_DELETE:
        case GDBM_READER_CANT_STORE:
        case GDBM_READER_CANT_REORGANIZE:
            return EBADF;
        default:
            return EIO;
    }
}

// The reason gdbm_open failed, as text.
std::string open_reason(gdbm_error e, int sys) {
    if (gdbm_check_syserr(e) && sys != 0) {
        return std::strerror(sys);
    }
    if (e == GDBM_CANT_BE_READER || e == GDBM_CANT_BE_WRITER) {
        return "the file is in use by another process";
    }
    return gdbm_strerror(e);
}

// An object in its tagged form on a memory stream (record marks included). Lists are written in the
// replace mode, so that a step update read into a step replaces its lists.
bool encode_element(Element& e, Bytes& out) {
    Thread::NoPeerScope no_peer;
    MemoryStream s;
    s.set_command(Step::UNLOCKED_ROUTE);
    s.listMode = 0;
    if (!e.route(s) || !s.endofrecord(1)) {
        return false;
    }
    out = s.bytes();
    return true;
}

// Reads one element from bytes written by encode_element, into target (or a new object when it is null).
bool decode_element(const Bytes& bytes, Element*& target) {
    Thread::NoPeerScope no_peer;
    MemoryStream s(bytes);
    s.set_command(Step::UNLOCKED_ROUTE);
    return Element::route_decode(s, target) != 0;
}

Step* find_step(Job& job, int number) {
    JobStep::cursor_t cursor = nullptr;
    for (Step* s = job.getFirstStep(cursor); s != nullptr; s = job.getNextStep(cursor)) {
        if (s->number() == number) {
            return s;
        }
    }
    return nullptr;
}

Bytes header_payload(int type, int last) {
    Bytes b;
    queue_record::put_u32(b, queue_record::kFormatVersion);
    queue_record::put_u32(b, static_cast<uint32_t>(type));
    queue_record::put_u32(b, static_cast<uint32_t>(last));
    return b;
}

// Reads the header record: its queue type and last number.
bool parse_header(const Bytes& value, int& type, int& last, std::string& why) {
    Kind kind;
    std::vector<Chunk> chunks;
    if (!queue_record::parse(value.data(), value.size(), kind, chunks, why)) {
        return false;
    }
    if (kind != queue_record::KIND_HEADER || chunks.size() != 1 || chunks[0].bytes.size() < 12) {
        why = "not a queue header";
        return false;
    }
    const unsigned char* p = chunks[0].bytes.data();
    type = static_cast<int>(queue_record::get_u32(p + 4));
    last = static_cast<int>(queue_record::get_u32(p + 8));
    return true;
}

}  // namespace

// Holds the queue's lock for one operation, which runs without the global control lock (the queue's own
// lock guards it, and its file access may wait for the disk); on release reports a failure of the file to
// the spool-error callback (outside the lock, with the control lock back, as daemon code) and keeps errno
// as the operation left it.
class JobQueue::Access {
public:
    explicit Access(JobQueue& q) : q_(q), gap_(std::in_place) { q_.lock_.p(); }
    ~Access() {
        int saved = errno;
        const char* failed = q_.pending_spool_error_;
        if (failed == nullptr && q_.deferred_failed_.exchange(false)) {
            failed = "gdbm_sync";
        }
        q_.pending_spool_error_ = nullptr;
        q_.lock_.v();
        gap_.reset();
        if (failed != nullptr && q_.on_spool_error_) {
            q_.on_spool_error_(failed);
        }
        errno = saved;
    }
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;

private:
    JobQueue& q_;
    std::optional<Thread::ControlGap> gap_;
};

// ---------------------------------------------------------------------------------------------------------
// Opening and closing

JobQueue::JobQueue(const char* path, int flags, mode_t mode, SpoolErrorFn onSpoolError, int queueType)
    : path_(path != nullptr ? path : ""),
      pag_(path_ + ".pag"),
      dir_(path_ + ".dir"),
      open_flags_(flags),
      mode_(mode),
      writable_((flags & O_ACCMODE) != O_RDONLY),
      type_(queueType),
      on_spool_error_(std::move(onSpoolError)) {
    if (path_.empty()) {
        openFailure(path_, "no file name given");
    }
    bool header_present = false;
    openHeaderFile(header_present);
    openDatabase();
    loadHeaderRecord();
    if (!header_present && writable_) {
        writeHeaderFile();
    }
    pending_spool_error_ = nullptr;
}

JobQueue::~JobQueue() {
    if (flusher_.joinable()) {
        {
            std::lock_guard<std::mutex> g(defer_m_);
            stop_flusher_ = true;
        }
        defer_cv_.notify_all();
        flusher_.join();
    }
    if (db_ != nullptr) {
        close_database();
    }
}

const char* JobQueue::noun() const {
    switch (type_) {
        case JOB_QUEUE:
            return "job queue";
        case RESERVATION_QUEUE:
            return "reservation queue";
        case FAIRSHARE_QUEUE:
            return "fair-share queue";
        default:
            return "queue";
    }
}

void JobQueue::openFailure(const std::string& file, const std::string& reason) {
    if (db_ != nullptr) {
        close_database();
    }
    std::string text = std::string("cannot open the ") + noun() + " file '" + file + "': " + reason;
    {
        std::lock_guard<std::mutex> g(last_error_mutex);
        last_error_text = text;
    }
    throw new KzError(1, 1, nullptr, "%s", text.c_str());
}

KzError* JobQueue::lastError() {
    std::lock_guard<std::mutex> g(last_error_mutex);
    if (last_error_text.empty()) {
        return nullptr;
    }
    return new KzError(1, 1, nullptr, "%s", last_error_text.c_str());
}

// The header file: "Kelda queue file", then "format <n>", "type <t>" and "data <file>" lines.
void JobQueue::openHeaderFile(bool& present) {
    present = false;
    int fd = ::open(dir_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return;  // a new queue, or one whose header is to be made again
        }
        openFailure(dir_, std::strerror(errno));
    }
    char buf[4096];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    int saved = errno;
    ::close(fd);
    if (n < 0) {
        openFailure(dir_, std::strerror(saved));
    }
    std::string text(buf, static_cast<std::size_t>(n));
    std::vector<std::string> lines;
    for (std::string::size_type at = 0; at < text.size();) {
        std::string::size_type end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (lines.empty() || lines[0] != kHeaderMagic) {
        openFailure(dir_, "not a Kelda queue header");
    }
    int format = -1;
    int type = -1;
    for (const std::string& line : lines) {
        std::sscanf(line.c_str(), "format %d", &format);
        std::sscanf(line.c_str(), "type %d", &type);
    }
    if (format != kHeaderFileFormat) {
        openFailure(dir_, "the queue format " + std::to_string(format) + " is not known to this program");
    }
    if (type != type_) {
        openFailure(dir_, "it holds a queue of type " + std::to_string(type) + ", not a " + noun());
    }
    present = true;
}

// Written whole into a temporary file, synced, renamed over the header and the directory synced.
void JobQueue::writeHeaderFile() {
    std::string base = pag_.substr(pag_.rfind('/') == std::string::npos ? 0 : pag_.rfind('/') + 1);
    std::string text = std::string(kHeaderMagic) + "\nformat " + std::to_string(kHeaderFileFormat) +
                       "\ntype " + std::to_string(type_) + "\ndata " + base + "\n";
    std::string tmp = dir_ + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode_);
    if (fd < 0) {
        openFailure(dir_, std::strerror(errno));
    }
    ssize_t w;
    do {
        w = ::write(fd, text.data(), text.size());
    } while (w < 0 && errno == EINTR);
    bool ok = w == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    int saved = w < 0 ? errno : (ok ? 0 : (errno != 0 ? errno : EIO));
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), dir_.c_str()) != 0) {
        saved = saved != 0 ? saved : errno;
        ::unlink(tmp.c_str());
        openFailure(dir_, std::strerror(saved));
    }
    if (FileDesc::syncDirectoryOf(dir_.c_str()) != 0) {
        openFailure(dir_, std::strerror(errno));
    }
}

void JobQueue::openDatabase() {
    int gflags = GDBM_NOMMAP | GDBM_CLOEXEC;  // no mmap: a failing spool gives errors, never SIGBUS
    if (!writable_) {
        gflags |= GDBM_READER;
    } else if ((open_flags_ & O_TRUNC) != 0) {
        gflags |= GDBM_NEWDB;
    } else if ((open_flags_ & O_CREAT) != 0) {
        gflags |= GDBM_WRCREAT;
    } else {
        gflags |= GDBM_WRITER;
    }
    struct stat st;
    bool existed = ::stat(pag_.c_str(), &st) == 0;
    errno = 0;
    db_ = gdbm_open(pag_.c_str(), 0, gflags, static_cast<int>(mode_), nullptr);
    db_fd_ = db_ != nullptr ? gdbm_fdesc(db_) : -1;
    if (db_ == nullptr) {
        gdbm_error e = gdbm_errno;
        int sys = errno;
        openFailure(pag_, open_reason(e, sys));
    }
    if (writable_ && (!existed || (open_flags_ & O_TRUNC) != 0) &&
        FileDesc::syncDirectoryOf(pag_.c_str()) != 0) {
        openFailure(pag_, std::strerror(errno));
    }
}

// The header record holds the queue type and the last number handed out. A new file gets one; a lost or
// unreadable one is made again from the numbers of the stored records.
void JobQueue::loadHeaderRecord() {
    Bytes value;
    int rc = get(kHeaderKey, value);
    if (rc < 0 && db_ != nullptr && !broken_) {
        // The read found the file's structure damaged (a job manager killed in the middle of a write) and
        // rebuilt it (fileFailure): the rebuilt file is read.
        rc = get(kHeaderKey, value);
    }
    if (rc < 0) {
        openFailure(pag_, std::strerror(errno));
    }
    std::string why;
    int type = type_;
    int last = 0;
    if (rc == 1 && parse_header(value, type, last, why)) {
        if (type != type_) {
            openFailure(pag_, "it holds a queue of type " + std::to_string(type) + ", not a " + noun());
        }
        last_number_ = last;
        reserved_ = last;
        return;
    }
    std::vector<std::string> all;
    if (keys(all) < 0) {
        openFailure(pag_, std::strerror(errno));
    }
    if (rc == 1) {
        dprintfx(D_ALWAYS, "%s: The header record of %s cannot be read (%s); it is made again.\n",
                 "JobQueue::JobQueue", pag_.c_str(), why.c_str());
    } else if (!all.empty()) {
        dprintfx(D_ALWAYS, "%s: %s has no header record; it is made again.\n", "JobQueue::JobQueue",
                 pag_.c_str());
    }
    for (const std::string& key : all) {
        int n = 0;
        if ((has_prefix(key, kJobPrefix) || has_prefix(key, kNumberPrefix)) && key_number(key, n)) {
            last_number_ = std::max(last_number_, n);
        }
    }
    reserved_ = last_number_;
    if (writable_) {
        // sync() gives the queue's lock up while it waits for the disk and takes it again: it runs with the
        // lock held, as every other caller holds it.
        lock_.p();
        const bool failed = writeHeaderRecord() < 0 || sync() < 0;
        const int saved = errno;
        lock_.v();
        if (failed) {
            openFailure(pag_, std::strerror(saved));
        }
    }
}

int JobQueue::reopen(bool announce) {
    if (db_ != nullptr) {
        close_database();
    }
    int gflags = (writable_ ? GDBM_WRITER : GDBM_READER) | GDBM_NOMMAP | GDBM_CLOEXEC;
    errno = 0;
    db_ = gdbm_open(pag_.c_str(), 0, gflags, static_cast<int>(mode_), nullptr);
    db_fd_ = db_ != nullptr ? gdbm_fdesc(db_) : -1;
    if (db_ == nullptr) {
        int e = errno_of(nullptr);
        if (pending_spool_error_ == nullptr) {
            pending_spool_error_ = "gdbm_open";
        }
        errno = e;
        return -1;
    }
    broken_ = false;
    sizes_known_ = false;
    Bytes value;
    int type = 0;
    int last = 0;
    std::string why;
    if (get(kHeaderKey, value) == 1 && parse_header(value, type, last, why)) {
        last_number_ = std::max(last_number_, last);
        reserved_ = std::max(reserved_, last);
    }
    if (announce) {
        dprintfx(D_ALWAYS, "%s: %s is open again.\n", "JobQueue::reopen", pag_.c_str());
    }
    return 0;
}

int JobQueue::writableNow() {
    if (usable() < 0) {
        return -1;
    }
    if (!writable_) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

int JobQueue::usable() {
    if (closed_) {
        errno = EBADF;
        return -1;
    }
    if (db_ != nullptr && !broken_) {
        return 0;
    }
    return reopen(true);
}

// ---------------------------------------------------------------------------------------------------------
// File access (the lock is held)

int JobQueue::fileFailure(const char* function) {
    if (db_ == nullptr) {
        // The file closed meanwhile (a reopen that failed, or the queue closed): the caller's errno stands.
        int code = errno != 0 ? errno : EBADF;
        if (pending_spool_error_ == nullptr) {
            pending_spool_error_ = function;
        }
        dprintfx(D_ALWAYS, "%s: %s failed on %s: %s\n", "JobQueue", function, pag_.c_str(),
                 std::strerror(code));
        broken_ = true;
        errno = code;
        return -1;
    }
    gdbm_error e = gdbm_last_errno(db_);
    int code = errno_of(db_);
    if (pending_spool_error_ == nullptr) {
        pending_spool_error_ = function;
    }
    dprintfx(D_ALWAYS, "%s: %s failed on %s: %s\n", "JobQueue", function, pag_.c_str(),
             gdbm_db_strerror(db_));
    if (gdbm_needs_recovery(db_)) {
        if (!gdbm_check_syserr(e) && writable_) {
            // The file's structure is damaged: rebuild it from what can be read, keeping a copy.
            gdbm_recovery r{};
            int rc = gdbm_recover(db_, &r, GDBM_RCVR_BACKUP);
            dprintfx(D_ALWAYS,
                     "%s: recovery of %s %s: %zu records kept, %zu lost, %zu damaged buckets; copy of the "
                     "damaged file: %s\n",
                     "JobQueue", pag_.c_str(), rc == 0 ? "done" : "failed", r.recovered_keys, r.failed_keys,
                     r.failed_buckets, r.backup_name != nullptr ? r.backup_name : "none");
            std::free(r.backup_name);
            db_fd_ = gdbm_fdesc(db_);
            sizes_known_ = false;
            broken_ = rc != 0;
        } else {
            broken_ = true;  // opened again by the next access, or by error()
        }
    }
    errno = code;
    return -1;
}

int JobQueue::get(const std::string& key, Bytes& value) {
    datum v = gdbm_fetch(db_, datum_of(key));
    if (v.dptr == nullptr) {
        if (gdbm_last_errno(db_) == GDBM_ITEM_NOT_FOUND) {
            gdbm_clear_error(db_);
            return 0;
        }
        return fileFailure("gdbm_fetch");
    }
    value.assign(v.dptr, v.dptr + v.dsize);
    std::free(v.dptr);
    return 1;
}

int JobQueue::put(const std::string& key, const Bytes& value) {
    FileDesc::trace("write", key.c_str());
    if (gdbm_store(db_, datum_of(key), datum_of(value), GDBM_REPLACE) != 0) {
        return fileFailure("gdbm_store");
    }
    if (sizes_known_) {
        long long size = static_cast<long long>(key.size() + value.size());
        auto it = sizes_.find(key);
        data_size_ += size - (it != sizes_.end() ? it->second : 0);
        sizes_[key] = size;
    }
    return 0;
}

int JobQueue::remove(const std::string& key) {
    if (gdbm_delete(db_, datum_of(key)) != 0) {
        if (gdbm_last_errno(db_) == GDBM_ITEM_NOT_FOUND) {
            gdbm_clear_error(db_);
            return 0;
        }
        return fileFailure("gdbm_delete");
    }
    if (sizes_known_) {
        auto it = sizes_.find(key);
        if (it != sizes_.end()) {
            data_size_ -= it->second;
            sizes_.erase(it);
        }
    }
    return 1;
}

int JobQueue::exists(const std::string& key) {
    if (gdbm_exists(db_, datum_of(key)) != 0) {
        return 1;
    }
    gdbm_error e = gdbm_last_errno(db_);
    if (e == GDBM_NO_ERROR || e == GDBM_ITEM_NOT_FOUND) {
        gdbm_clear_error(db_);
        return 0;
    }
    return fileFailure("gdbm_exists");
}

int JobQueue::sync() {
    if (db_ == nullptr) {
        errno = EBADF;
        return fileFailure("gdbm_sync");
    }
    // GDBM writes every update through to the file when the update ends (the file is not mapped), so the
    // kernel holds all of them: one fsync of the data file makes every update written before it durable.
    // The queue's lock is given up while this operation waits for the disk, so that the operations of
    // other threads write meanwhile and share the next fsync (a group commit). The file cannot be closed
    // or replaced under the fsync: that takes fd_guard_ exclusively.
    const unsigned long long generation = ++written_;
    const int fd = gdbm_fdesc(db_);
    int rc;
    {
        Thread::ControlGap gap;
        std::shared_lock<std::shared_mutex> guard(fd_guard_);
        lock_.v();
        rc = commit(generation, fd);
    }
    int saved = errno;
    lock_.p();
    if (rc == 0) {
        return 0;
    }
    errno = saved;  // the fsync's own error, whatever the file is now
    return fileFailure("gdbm_sync");
}

int JobQueue::commit(unsigned long long generation, int fd) {
    std::unique_lock<std::mutex> g(commit_m_);
    for (;;) {
        if (committed_ >= generation) {
            return 0;
        }
        if (generation <= failed_through_) {
            // An fsync that covered this update failed: the kernel reports a write-back error only once, so a
            // later fsync's success would not mean the update reached the disk.
            errno = failed_errno_;
            return -1;
        }
        if (!committing_) {
            break;
        }
        commit_cv_.wait(g);
    }
    committing_ = true;
    const unsigned long long target = written_.load();
    g.unlock();
    int rc = FileDesc::sync(fd, pag_.c_str());
    int saved = errno;
    g.lock();
    committing_ = false;
    if (rc == 0 && target > committed_) {
        committed_ = target;
    } else if (rc != 0 && target > failed_through_) {
        failed_through_ = target;
        failed_errno_ = saved != 0 ? saved : EIO;
    }
    commit_cv_.notify_all();
    errno = saved;
    return rc;
}

void JobQueue::close_database() {
    // No fsync of a group commit may be running on the descriptor that closes.
    Thread::ControlGap gap;
    std::unique_lock<std::shared_mutex> guard(fd_guard_);
    gdbm_close(db_);
    db_ = nullptr;
    db_fd_ = -1;
}

int JobQueue::writeHeaderRecord() {
    return put(kHeaderKey,
               queue_record::frame(queue_record::KIND_HEADER,
                                   {{0, header_payload(type_, std::max(reserved_, last_number_))}}));
}

int JobQueue::keys(std::vector<std::string>& out) {
    out.clear();
    datum k = gdbm_firstkey(db_);
    while (k.dptr != nullptr) {
        out.emplace_back(k.dptr, static_cast<std::size_t>(k.dsize));
        datum next = gdbm_nextkey(db_, k);
        std::free(k.dptr);
        k = next;
    }
    if (gdbm_last_errno(db_) != GDBM_ITEM_NOT_FOUND && gdbm_last_errno(db_) != GDBM_NO_ERROR) {
        return fileFailure("gdbm_nextkey");
    }
    gdbm_clear_error(db_);
    return 0;
}

int JobQueue::collect(const char* prefix, std::vector<RawRecord>& out) {
    Thread::ControlGap gap;
    std::vector<std::string> all;
    if (keys(all) < 0) {
        return -1;
    }
    bool fill = !sizes_known_;
    std::map<std::string, long long> sizes;
    long long total = 0;
    for (const std::string& key : all) {
        bool wanted = prefix != nullptr && has_prefix(key, prefix);
        if (!wanted && !fill) {
            continue;
        }
        Bytes value;
        int rc = get(key, value);
        if (rc < 0) {
            return -1;
        }
        if (rc == 0) {
            continue;
        }
        if (fill) {
            long long size = static_cast<long long>(key.size() + value.size());
            sizes[key] = size;
            total += size;
        }
        if (wanted) {
            out.push_back({key, std::move(value)});
        }
    }
    if (fill) {
        sizes_.swap(sizes);
        data_size_ = total;
        sizes_known_ = true;
    }
    return 0;
}

int JobQueue::ensureSizes() {
    if (sizes_known_) {
        return 0;
    }
    std::vector<RawRecord> none;
    return collect(nullptr, none);
}

void JobQueue::setAside(const RawRecord& record, const std::string& why) {
    static const char* fn = "JobQueue::scan";
    Bytes now;
    if (usable() < 0 || get(record.key, now) != 1 || now != record.value) {
        return;  // gone or rewritten since it was read
    }
    if (!writable_) {
        dprintfx(D_ALWAYS, "%s: The record %s of %s cannot be read back (%s); it is passed over.\n", fn,
                 record.key.c_str(), pag_.c_str(), why.c_str());
        return;
    }
    std::string aside = kAsidePrefix + record.key + "@" + std::to_string(static_cast<long long>(kz_time()));
    std::string name = aside;
    for (int i = 2; exists(name) == 1; ++i) {
        name = aside + "." + std::to_string(i);
    }
    if (put(name, record.value) < 0 || remove(record.key) < 0 || sync() < 0) {
        dprintfx(D_ALWAYS, "%s: The record %s of %s cannot be read back (%s) nor set aside: %s\n", fn,
                 record.key.c_str(), pag_.c_str(), why.c_str(), std::strerror(errno));
        return;
    }
    int n = 0;
    if (has_prefix(record.key, kJobPrefix) && key_number(record.key, n)) {
        step_stamps_.erase(n);
    }
    dprintfx(D_ALWAYS, "%s: The record %s of %s cannot be read back (%s); it is set aside as %s.\n", fn,
             record.key.c_str(), pag_.c_str(), why.c_str(), name.c_str());
}

// ---------------------------------------------------------------------------------------------------------
// Jobs

int JobQueue::writeJob(Job& job, bool create, bool replace, bool arriving, bool synced) {
    const int n = job.number();
    const unsigned long long stamp = ++stamp_;
    Bytes bytes;
    if (!encode_element(job, bytes)) {
        dprintfx(D_ALWAYS, "%s: Job %s cannot be encoded for %s.\n", "JobQueue::store", job.id().data(),
                 pag_.c_str());
        errno = EINVAL;
        return -1;
    }
    Access access(*this);
    if (writableNow() < 0) {
        return -1;
    }
    const std::string key = job_key(n);
    Bytes old;
    int rc = get(key, old);
    if (rc < 0) {
        return -1;
    }
    if (rc == 0 && !create) {
        errno = ENOENT;
        return -1;
    }
    if (rc == 1 && create && !replace) {
        errno = EEXIST;
        return -1;
    }
    // Step updates written after this encoding began are newer than the steps in it: they stay.
    std::vector<Chunk> chunks{{kJobTag, std::move(bytes)}};
    if (arriving) {
        chunks.push_back({kArrivalTag, {}});
    }
    std::map<int, unsigned long long> kept;
    auto stamps = step_stamps_.find(n);
    if (rc == 1 && rounds_.count(n) != 0) {
        // The job's arrival round runs: its record keeps the list of files it stands on.
        Kind kind;
        std::vector<Chunk> old_chunks;
        std::string why;
        if (queue_record::parse(old.data(), old.size(), kind, old_chunks, why)) {
            for (Chunk& c : old_chunks) {
                if (c.tag == kFilesTag) {
                    chunks.push_back(std::move(c));
                }
            }
        }
    }
    if (rc == 1 && stamps != step_stamps_.end()) {
        Kind kind;
        std::vector<Chunk> old_chunks;
        std::string why;
        if (queue_record::parse(old.data(), old.size(), kind, old_chunks, why) &&
            kind == queue_record::KIND_JOB) {
            for (Chunk& c : old_chunks) {
                auto s = c.tag >= 0 ? stamps->second.find(c.tag) : stamps->second.end();
                if (s != stamps->second.end() && s->second > stamp) {
                    kept[c.tag] = s->second;
                    chunks.push_back(std::move(c));
                }
            }
        }
    }
    if (put(key, queue_record::frame(queue_record::KIND_JOB, chunks)) < 0) {
        return -1;
    }
    if (kept.empty()) {
        step_stamps_.erase(n);
    } else {
        step_stamps_[n] = std::move(kept);
    }
    if (create) {
        handed_out_.erase(n);
        // A mark an older version of the queue kept on the disk for the number.
        if (remove(number_key(n)) < 0) {
            return -1;
        }
    }
    if (create && n > last_number_) {
        last_number_ = n;  // a stored number is never handed out
    }
    if (create && n > reserved_) {
        reserved_ = n;
        if (writeHeaderRecord() < 0) {
            return -1;
        }
    }
    // An arriving job is synced when its arrival finishes (completeArrival), one of storeAll's after the
    // last of them.
    return arriving || !synced ? 0 : sync();
}

int JobQueue::readJobRecord(int number, std::vector<Chunk>& chunks, const char* consequence) {
    Bytes old;
    int rc = get(job_key(number), old);
    if (rc < 0) {
        return -1;
    }
    if (rc == 0) {
        errno = ENOENT;
        return -1;
    }
    Kind kind;
    std::string why;
    if (!queue_record::parse(old.data(), old.size(), kind, chunks, why) || kind != queue_record::KIND_JOB) {
        dprintfx(D_ALWAYS, "%s: The stored job %d of %s cannot be read (%s)%s.\n", "JobQueue", number,
                 pag_.c_str(), why.c_str(), consequence);
        errno = EBADMSG;
        return -1;
    }
    return 0;
}

int JobQueue::store(Job& job, int replace) {
    return writeJob(job, true, replace != 0, false);
}

int JobQueue::update(Job& job) {
    return writeJob(job, false, true, false);
}

int JobQueue::storeAll(const std::vector<Job*>& jobs, int replace) {
    for (Job* job : jobs) {
        if (job == nullptr) {
            errno = EINVAL;
            return -1;
        }
        if (writeJob(*job, true, replace != 0, false, false) < 0) {
            return -1;
        }
    }
    Access access(*this);
    if (writableNow() < 0) {
        return -1;
    }
    return sync();
}

int JobQueue::storeArriving(Job& job) {
    return writeJob(job, true, false, true);
}

int JobQueue::completeArrival(Job& job, const std::vector<std::string>& files, const std::string& directory) {
    const int n = job.number();
    // The files are written whole by now: the record that says the job is whole lists them with their
    // sizes, and goes to the disk in the same round as they do. Whatever of the round reached the disk
    // when the machine went down, the record read back stands only with all of its files.
    std::string listed;
    const std::string here = this->directory() + "/";
    for (const std::string& name : files) {
        struct stat st {};
        if (::stat(name.c_str(), &st) != 0) {
            return -1;
        }
        listed += std::to_string(static_cast<long long>(st.st_size)) + " " +
                  (has_prefix(name, here.c_str()) ? name.substr(here.size()) : name) + "\n";
    }
    SyncBatch::Record record;
    std::shared_lock<std::shared_mutex> guard(fd_guard_, std::defer_lock);
    {
        Access access(*this);
        if (writableNow() < 0) {
            return -1;
        }
        const std::string key = job_key(n);
        std::vector<Chunk> chunks;
        if (readJobRecord(n, chunks, "") < 0) {
            return -1;
        }
        chunks.erase(
            std::remove_if(chunks.begin(), chunks.end(),
                           [](const Chunk& c) { return c.tag == kArrivalTag || c.tag == kFilesTag; }),
            chunks.end());
        if (!files.empty()) {
            chunks.push_back({kFilesTag, Bytes(listed.begin(), listed.end())});
        }
        if (put(key, queue_record::frame(queue_record::KIND_JOB, chunks)) < 0) {
            return -1;
        }
        // The file cannot be closed or replaced before the round has synced it.
        record.generation = ++written_;
        record.fd = gdbm_fdesc(db_);
        guard.lock();
        rounds_.insert(n);
    }
    int rc = files_.sync(files, directory, &record);
    int saved = errno;
    guard.unlock();
    Access access(*this);
    rounds_.erase(n);
    if (rc == 0) {
        return 0;
    }
    // The job is not whole: its record has its mark again (a record of another form is left alone).
    Bytes now;
    std::vector<Chunk> chunks;
    Kind kind;
    std::string why;
    if (db_ != nullptr && !broken_ && get(job_key(n), now) == 1 &&
        queue_record::parse(now.data(), now.size(), kind, chunks, why) && kind == queue_record::KIND_JOB) {
        auto listed =
            std::remove_if(chunks.begin(), chunks.end(), [](const Chunk& c) { return c.tag == kFilesTag; });
        if (listed != chunks.end() || files.empty()) {
            chunks.erase(listed, chunks.end());
            chunks.push_back({kArrivalTag, {}});
            put(job_key(n), queue_record::frame(queue_record::KIND_JOB, chunks));
        }
    }
    errno = saved;
    if (record.failed) {
        return fileFailure("gdbm_sync");
    }
    return -1;
}

std::string JobQueue::directory() const {
    std::string::size_type slash = path_.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
}

bool JobQueue::filesWhole(const Bytes& listed, std::string& why) const {
    const std::string text(listed.begin(), listed.end());
    const std::string here = directory() + "/";
    std::string::size_type at = 0;
    while (at < text.size()) {
        std::string::size_type end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        std::string::size_type space = line.find(' ');
        if (space == std::string::npos || space == 0) {
            why = "its list of files cannot be read";
            return false;
        }
        const std::string name = line.substr(space + 1);
        const std::string path = !name.empty() && name[0] == '/' ? name : here + name;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            why = path + " is missing";
            return false;
        }
        if (std::to_string(static_cast<long long>(st.st_size)) != line.substr(0, space)) {
            why = path + " has " + std::to_string(static_cast<long long>(st.st_size)) + " bytes, not " +
                  line.substr(0, space);
            return false;
        }
    }
    return true;
}

int JobQueue::update(Step& step) {
    return writeStep(step, true);
}

int JobQueue::updateSoon(Step& step) {
    return writeStep(step, false);
}

void JobQueue::flushLoop() {
    std::unique_lock<std::mutex> g(defer_m_);
    for (;;) {
        defer_cv_.wait(g, [this] { return stop_flusher_ || deferred_ > flushed_; });
        // The window: the changes written meanwhile share this sync, and a synced write covers them all.
        if (stop_flusher_ || defer_cv_.wait_for(g, std::chrono::milliseconds(defer_window_ms_.load()),
                                                [this] { return stop_flusher_; })) {
            return;  // the file's close syncs what is left
        }
        const unsigned long long target = deferred_;
        flushed_ = target;
        g.unlock();
        int rc = 0;
        int error = 0;
        {
            std::shared_lock<std::shared_mutex> guard(fd_guard_);
            const int fd = db_fd_.load();
            if (fd >= 0) {
                rc = commit(target, fd);
                error = errno;
            }
        }
        if (rc != 0) {
            dprintfx(D_ALWAYS, "%s: The sync of %s failed: %s\n", "JobQueue::flush", pag_.c_str(),
                     std::strerror(error));
            deferred_failed_ = true;
        }
        g.lock();
    }
}

int JobQueue::writeStep(Step& step, bool synced) {
    Job* job = step.job();
    if (job == nullptr || step.number() < 0) {
        errno = EINVAL;
        return -1;
    }
    const int n = job->number();
    const int k = step.number();
    const unsigned long long stamp = ++stamp_;
    Bytes bytes;
    if (!encode_element(step, bytes)) {
        dprintfx(D_ALWAYS, "%s: Step %s cannot be encoded for %s.\n", "JobQueue::update", step.id().data(),
                 pag_.c_str());
        errno = EINVAL;
        return -1;
    }
    Access access(*this);
    if (writableNow() < 0) {
        return -1;
    }
    const std::string key = job_key(n);
    std::vector<Chunk> chunks;
    if (readJobRecord(n, chunks, (std::string("; step ") + step.id().data() + " is not written").c_str()) <
        0) {
        return -1;
    }
    auto& stamps = step_stamps_[n];
    auto s = stamps.find(k);
    if (s != stamps.end() && s->second > stamp) {
        return 0;  // a newer form of the step is written already
    }
    if (rounds_.count(n) == 0) {
        // A finished arrival's list of files is not needed once its round is over.
        chunks.erase(
            std::remove_if(chunks.begin(), chunks.end(), [](const Chunk& x) { return x.tag == kFilesTag; }),
            chunks.end());
    }
    auto c = std::find_if(chunks.begin(), chunks.end(), [k](const Chunk& x) { return x.tag == k; });
    if (c != chunks.end()) {
        c->bytes = std::move(bytes);
    } else {
        chunks.push_back({k, std::move(bytes)});
    }
    if (put(key, queue_record::frame(queue_record::KIND_JOB, chunks)) < 0) {
        return -1;
    }
    stamps[k] = stamp;
    if (synced) {
        return sync();
    }
    const unsigned long long generation = ++written_;
    {
        std::lock_guard<std::mutex> g(defer_m_);
        deferred_ = std::max(deferred_, generation);
        if (!flusher_.joinable()) {
            flusher_ = std::thread([this] { flushLoop(); });
        }
    }
    defer_cv_.notify_all();
    return 0;
}

int JobQueue::terminate(Job& job) {
    const int n = job.number();
    Access access(*this);
    if (writableNow() < 0) {
        return -1;
    }
    int a = remove(job_key(n));
    if (a < 0) {
        return -1;
    }
    int b = remove(number_key(n));
    if (b < 0) {
        return -1;
    }
    step_stamps_.erase(n);
    return a + b > 0 ? sync() : 0;
}

// A job record: the job chunk, then step updates read into the job's steps.
Job* JobQueue::decodeJob(const RawRecord& record, std::string& why, bool* arriving) {
    if (arriving != nullptr) {
        *arriving = false;
    }
    Kind kind;
    std::vector<Chunk> chunks;
    if (!queue_record::parse(record.value.data(), record.value.size(), kind, chunks, why)) {
        return nullptr;
    }
    if (kind != queue_record::KIND_JOB || chunks.empty() || chunks[0].tag != kJobTag) {
        why = "not a job record";
        return nullptr;
    }
    Element* made = nullptr;
    if (!decode_element(chunks[0].bytes, made)) {
        why = "the job does not decode";
        return nullptr;
    }
    Job* job = dynamic_cast<Job*>(made);
    if (job == nullptr) {
        kz_discard_received(made);
        why = "the record holds no job";
        return nullptr;
    }
    for (std::size_t i = 1; i < chunks.size(); ++i) {
        if (chunks[i].tag == kArrivalTag) {
            if (arriving != nullptr) {
                *arriving = true;
            }
            continue;
        }
        if (chunks[i].tag == kFilesTag) {
            std::string missing;
            if (arriving != nullptr && !filesWhole(chunks[i].bytes, missing)) {
                dprintfx(D_ALWAYS, "%s: The arrival of job %s in %s did not reach the disk whole: %s.\n",
                         "JobQueue::scan", job->id().data(), pag_.c_str(), missing.c_str());
                *arriving = true;
            }
            continue;
        }
        Step* step = find_step(*job, chunks[i].tag);
        if (step == nullptr) {
            dprintfx(D_ALWAYS,
                     "%s: %s holds an update of step %d that job %s does not have; it is passed over.\n",
                     "JobQueue::scan", record.key.c_str(), chunks[i].tag, job->id().data());
            continue;
        }
        Element* target = step;
        if (!decode_element(chunks[i].bytes, target)) {
            kz_discard_received(job);
            why = "the update of step " + std::to_string(chunks[i].tag) + " does not decode";
            return nullptr;
        }
    }
    job->adoptSteps();
    return job;
}

Job* JobQueue::fetch(int number) {
    RawRecord record{job_key(number), {}};
    {
        Access access(*this);
        if (usable() < 0) {
            return nullptr;
        }
        int rc = get(record.key, record.value);
        if (rc <= 0) {
            if (rc == 0) {
                errno = ENOENT;
            }
            return nullptr;
        }
    }
    std::string why;
    Job* job = decodeJob(record, why, nullptr);
    if (job == nullptr) {
        dprintfx(D_ALWAYS, "%s: The record %s of %s cannot be read back (%s).\n", "JobQueue::fetch",
                 record.key.c_str(), pag_.c_str(), why.c_str());
        errno = EBADMSG;
    }
    return job;
}

int JobQueue::fetch(Step& step) {
    Job* job = step.job();
    if (job == nullptr) {
        errno = EINVAL;
        return -1;
    }
    Job* stored = fetch(job->number());
    if (stored == nullptr) {
        return -1;
    }
    Step* found = find_step(*stored, step.number());
    Bytes bytes;
    Element* target = &step;
    int rc = found != nullptr && encode_element(*found, bytes) && decode_element(bytes, target) ? 0 : -1;
    kz_discard_received(stored);
    if (rc < 0) {
        errno = found == nullptr ? ENOENT : EBADMSG;
    }
    return rc;
}

int JobQueue::scanJobs(std::vector<Job*>& jobs, std::vector<Job*>* unfinished) {
    std::vector<RawRecord> records;
    {
        Access access(*this);
        if (usable() < 0 || collect(kJobPrefix, records) < 0) {
            return -1;
        }
    }
    auto number_of = [](const RawRecord& r) {
        int n = 0;
        return key_number(r.key, n) ? static_cast<long long>(n) : LLONG_MAX;
    };
    std::stable_sort(records.begin(), records.end(),
                     [&](const RawRecord& a, const RawRecord& b) { return number_of(a) < number_of(b); });
    std::vector<std::pair<const RawRecord*, std::string>> bad;
    for (const RawRecord& r : records) {
        std::string why;
        bool arriving = false;
        if (Job* job = decodeJob(r, why, &arriving)) {
            if (!arriving) {
                jobs.push_back(job);
            } else if (unfinished != nullptr) {
                unfinished->push_back(job);
            } else {
                kz_discard_received(job);
            }
        } else {
            bad.emplace_back(&r, why);
        }
    }
    if (!bad.empty()) {
        Access access(*this);
        for (const auto& b : bad) {
            setAside(*b.first, b.second);
        }
    }
    return 0;
}

int JobQueue::scan(int (*callback)(Job*), int (*unfinished)(Job*)) {
    std::vector<Job*> jobs;
    std::vector<Job*> arriving;
    if (scanJobs(jobs, &arriving) < 0) {
        return -1;
    }
    for (Job* job : jobs) {
        if (callback != nullptr) {
            callback(job);
        } else {
            kz_discard_received(job);
        }
    }
    for (Job* job : arriving) {
        if (unfinished != nullptr) {
            unfinished(job);
        } else {
            kz_discard_received(job);
        }
    }
    return static_cast<int>(jobs.size());
}

std::vector<Job*> JobQueue::scan(std::vector<Job*>* unfinished) {
    std::vector<Job*> jobs;
    scanJobs(jobs, unfinished);
    return jobs;
}

// ---------------------------------------------------------------------------------------------------------
// Numbers

int JobQueue::getCluster() {
    Access access(*this);
    if (writableNow() < 0) {
        return -1;
    }
    int n = last_number_;
    for (long long tries = 0;; ++tries) {
        if (tries >= INT_MAX) {
            errno = ENOSPC;  // every number is in use
            return -1;
        }
        n = n >= INT_MAX || n < 0 ? 1 : n + 1;
        int used = handed_out_.count(n) != 0 ? 1 : exists(job_key(n));
        if (used == 0) {
            used = exists(number_key(n));
        }
        if (used < 0) {
            return -1;
        }
        if (used == 0) {
            break;
        }
    }
    last_number_ = n;  // never handed out again by this process, whatever the disk says
    // The number is durable once the header covers it: after a crash numbering goes on above the block, so
    // no number is handed out twice. One sync serves a block of numbers.
    if (n > reserved_) {
        reserved_ = n > INT_MAX - kNumberBlock ? INT_MAX : n + kNumberBlock - 1;
        if (writeHeaderRecord() < 0 || sync() < 0) {
            return -1;
        }
    }
    if (handed_out_.size() >= kMaxHandedOut) {
        handed_out_.erase(handed_out_.begin());
    }
    handed_out_.insert(n);
    return n;
}

int JobQueue::setCluster(int number) {
    Access access(*this);
    if (writableNow() < 0) {
        return -1;
    }
    if (number <= last_number_) {
        return 0;
    }
    last_number_ = number;
    if (number <= reserved_) {
        return 0;
    }
    reserved_ = number;
    return writeHeaderRecord() < 0 ? -1 : sync();
}

int JobQueue::handedOut(int number) {
    Access access(*this);
    if (usable() < 0) {
        return -1;
    }
    int stored = exists(job_key(number));
    if (stored != 0) {
        return stored < 0 ? -1 : 0;
    }
    return handed_out_.count(number) != 0 ? 1 : exists(number_key(number));
}

void JobQueue::close() {
    Access access(*this);
    if (db_ != nullptr) {
        close_database();
    }
    closed_ = true;
}

int JobQueue::clearJobQueueKey(int key) {
    Access access(*this);
    if (writableNow() < 0) {
        return -1;
    }
    if (exists(job_key(key)) == 1) {
        return 0;  // a stored job keeps its number
    }
    handed_out_.erase(key);
    int rc = remove(number_key(key));
    if (rc < 0) {
        return -1;
    }
    return rc == 1 ? sync() : 0;
}

// ---------------------------------------------------------------------------------------------------------
// The file

long long JobQueue::dataSize() {
    Access access(*this);
    if (usable() == 0) {
        ensureSizes();
    }
    return data_size_;
}

long long JobQueue::fileSize() {
    struct stat st;
    return ::stat(pag_.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

int JobQueue::efficiency() {
    long long file = fileSize();
    long long data = dataSize();
    if (file <= 0) {
        return 100;
    }
    long long e = data * 100 / file;
    return static_cast<int>(std::clamp(e, 0LL, 100LL));
}

int JobQueue::compress() {
    static const char* fn = "JobQueue::compress";
    Access access(*this);
    if (writableNow() < 0) {
        return -1;
    }
    Thread::ControlGap gap;
    struct stat st;
    if (::fstat(gdbm_fdesc(db_), &st) != 0) {
        return fileFailure("fstat");
    }
    const std::string tmp = pag_ + ".tmp";
    ::unlink(tmp.c_str());
    errno = 0;
    GDBM_FILE fresh = gdbm_open(tmp.c_str(), 0, GDBM_NEWDB | GDBM_NOMMAP | GDBM_CLOEXEC,
                                static_cast<int>(st.st_mode & 07777), nullptr);
    auto give_up = [&](int code, const char* what) {
        if (fresh != nullptr) {
            gdbm_close(fresh);
        }
        ::unlink(tmp.c_str());
        dprintfx(D_ALWAYS, "%s: %s is not compressed: %s failed: %s\n", fn, pag_.c_str(), what,
                 std::strerror(code));
        errno = code;
        return -1;
    };
    if (fresh == nullptr) {
        return give_up(errno_of(nullptr), "gdbm_open");
    }
    // The copy gets the mode and owner of the file it replaces, whatever the umask of the moment.
    if (::fchmod(gdbm_fdesc(fresh), st.st_mode & 07777) != 0) {
        return give_up(errno, "fchmod");
    }
    if (::fchown(gdbm_fdesc(fresh), st.st_uid, st.st_gid) != 0 && errno != EPERM) {
        return give_up(errno, "fchown");
    }
    std::vector<std::string> all;
    if (keys(all) < 0) {
        return give_up(errno, "reading the keys");
    }
    for (const std::string& key : all) {
        Bytes value;
        int rc = get(key, value);
        if (rc < 0) {
            return give_up(errno, "gdbm_fetch");
        }
        if (rc == 1 && gdbm_store(fresh, datum_of(key), datum_of(value), GDBM_REPLACE) != 0) {
            return give_up(errno_of(fresh), "gdbm_store");
        }
    }
    if (gdbm_sync(fresh) != 0) {
        return give_up(errno_of(fresh), "gdbm_sync");
    }
    int closed = gdbm_close(fresh);
    fresh = nullptr;
    if (closed != 0) {
        return give_up(errno != 0 ? errno : EIO, "gdbm_close");
    }
    if (::rename(tmp.c_str(), pag_.c_str()) != 0) {
        return give_up(errno, "rename");
    }
    if (FileDesc::syncDirectoryOf(pag_.c_str()) != 0) {
        dprintfx(D_ALWAYS, "%s: the directory of %s cannot be synced: %s\n", fn, pag_.c_str(),
                 std::strerror(errno));
    }
    // The old file is gone from the directory: from now on the new one is used.
    return reopen(false);
}

int JobQueue::error() {
    Access access(*this);
    struct stat open_file;
    struct stat named_file;
    if (db_ != nullptr &&
        (::fstat(gdbm_fdesc(db_), &open_file) != 0 || ::stat(pag_.c_str(), &named_file) != 0 ||
         open_file.st_dev != named_file.st_dev || open_file.st_ino != named_file.st_ino)) {
        broken_ = true;  // the file in the spool is not the one open: use the one there, when there is one
    }
    int rc = usable();
    if (rc == 0 && writable_) {
        rc = writeHeaderRecord() < 0 ? -1 : sync();
    }
    pending_spool_error_ = nullptr;  // a probe: the caller knows the file failed
    if (rc == 0) {
        return 0;
    }
    int code = errno;
    return code > 0 && code < 256 ? code : 255;
}

// ---------------------------------------------------------------------------------------------------------
// Named objects

int JobQueue::storeObject(const string& name, Context& object, int replace) {
    Bytes bytes;
    if (!encode_element(object, bytes)) {
        dprintfx(D_ALWAYS, "%s: %s cannot be encoded for %s.\n", "JobQueue::store", name.data(),
                 pag_.c_str());
        errno = EINVAL;
        return -1;
    }
    const std::string key = kObjectPrefix + std::string(name.data(), static_cast<std::size_t>(name.length()));
    Access access(*this);
    if (writableNow() < 0) {
        return -1;
    }
    int present = exists(key);
    if (present < 0) {
        return -1;
    }
    if (present == 1 && replace == 0) {
        errno = EEXIST;
        return -1;
    }
    if (present == 0 && replace == 2) {
        errno = ENOENT;
        return -1;
    }
    if (put(key, queue_record::frame(queue_record::KIND_OBJECT, {{0, std::move(bytes)}})) < 0) {
        return -1;
    }
    return sync();
}

int JobQueue::updateObject(const string& name, Context& object) {
    return storeObject(name, object, 2);
}

int JobQueue::eliminateObject(const string& name) {
    const std::string key = kObjectPrefix + std::string(name.data(), static_cast<std::size_t>(name.length()));
    Access access(*this);
    if (writableNow() < 0) {
        return -1;
    }
    int rc = remove(key);
    if (rc < 0) {
        return -1;
    }
    return rc == 1 ? sync() : 0;
}

int JobQueue::eliminateAllObjects() {
    Access access(*this);
    if (writableNow() < 0) {
        return -1;
    }
    std::vector<std::string> all;
    if (keys(all) < 0) {
        return -1;
    }
    int removed = 0;
    for (const std::string& key : all) {
        if (has_prefix(key, kObjectPrefix)) {
            int rc = remove(key);
            if (rc < 0) {
                return -1;
            }
            removed += rc;
        }
    }
    return removed > 0 ? sync() : 0;
}

int JobQueue::scanObjects(std::vector<Context*>& objects) {
    std::vector<RawRecord> records;
    {
        Access access(*this);
        if (usable() < 0 || collect(kObjectPrefix, records) < 0) {
            return -1;
        }
    }
    std::vector<std::pair<const RawRecord*, std::string>> bad;
    for (const RawRecord& r : records) {
        Kind kind;
        std::vector<Chunk> chunks;
        std::string why;
        Element* made = nullptr;
        if (!queue_record::parse(r.value.data(), r.value.size(), kind, chunks, why)) {
            bad.emplace_back(&r, why);
        } else if (kind != queue_record::KIND_OBJECT || chunks.size() != 1) {
            bad.emplace_back(&r, "not an object record");
        } else if (!decode_element(chunks[0].bytes, made)) {
            bad.emplace_back(&r, "the object does not decode");
        } else if (Context* c = dynamic_cast<Context*>(made)) {
            objects.push_back(c);
        } else {
            kz_discard_received(made);
            bad.emplace_back(&r, "the record holds no object");
        }
    }
    if (!bad.empty()) {
        Access access(*this);
        for (const auto& b : bad) {
            setAside(*b.first, b.second);
        }
    }
    return 0;
}
