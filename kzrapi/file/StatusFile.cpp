/*
 * Keeps a step's values as records behind an eight-byte magic, and its usage as one encoded
 * stream. A save reads the records under an exclusive lock, merges the batch in memory and
 * rewrites the file from offset 0; a restore goes through a Snapshot, which reads under a shared
 * lock and then answers from memory. StatusFile::create has to come first, because save opens
 * without O_CREAT and refuses a file that lacks the magic, whereas UsageFile::save creates its
 * file itself. An empty path, which is what a refused step id yields, is checked before the file
 * system is touched.
 */
#include "kzrapi/file/StatusFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kzrapi/stream/MemoryStream.h"

namespace {

constexpr char kMagic[8] = {'K', 'Z', 'S', 'T', 'A', 'T', 'F', '1'};
// A record longer than this is taken as damage, not data.
constexpr uint32_t kMaxRecord = 16u << 20;

// An open descriptor with a whole-file advisory lock, closed (and unlocked) on every path.
class LockedFile {
public:
    LockedFile(const string& path, int flags, int lock) {
        fd_ = ::open(path.data(), flags | O_CLOEXEC, 0644);
        // flock waits here while another holder has a conflicting lock. A failed lock is turned
        // into a failed open, so callers need to test only fd() < 0.
        if (fd_ >= 0 && ::flock(fd_, lock) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~LockedFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // A copy would close the same descriptor a second time, by when the number may belong to
    // another file.
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

bool read_all(int fd, std::vector<unsigned char>& out) {
    out.clear();
    unsigned char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        // Only a read of zero bytes is the end of the file; a short read just goes round again.
        if (n == 0) {
            return true;
        }
        out.insert(out.end(), buf, buf + n);
    }
}

// Writes at explicit offsets, because in a save read_all has already moved the descriptor's
// position to the end of the file. A short write continues from done.
bool write_all(int fd, const std::vector<unsigned char>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // The cut matters when the new content is shorter: 28 bytes written over a 40-byte file would
    // leave 12 old bytes, which read_records would take for a further record or for damage.
    return ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
}

void put_word(std::vector<unsigned char>& out, uint32_t v) {
    const auto* p = reinterpret_cast<const unsigned char*>(&v);
    out.insert(out.end(), p, p + sizeof v);
}

}  // namespace

bool StatusFile::validStepId(const string& id) {
    if (id.length() == 0 || std::strchr(id.data(), '/') != nullptr) {
        return false;
    }
    return std::strcmp(id.data(), ".") != 0 && std::strcmp(id.data(), "..") != 0;
}

string StatusFile::fileName(const string& directory, const string& step_id) {
    if (!validStepId(step_id)) {
        return string();
    }
    return directory + "/" + kPrefix + "." + step_id;
}

StatusFile::StatusFile(const string& directory, const string& step_id)
    : path_(fileName(directory, step_id)) {}

StatusFile::StatusFile(const string& path) : path_(path) {}

int StatusFile::fileExists() const {
    struct stat st {};
    return valid() && ::stat(path_.data(), &st) == 0 ? 1 : 0;
}

int StatusFile::create() {
    if (!valid()) {
        return ERROR;
    }
    // O_EXCL makes the test and the creation one step, so of two creators only one gets OK; the
    // other gets EXISTS and the content stays untouched.
    int fd = ::open(path_.data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        return errno == EEXIST ? EXISTS : ERROR;
    }
    // The magic alone is already a complete file: read_records accepts it and returns no records,
    // so the first save can merge into it.
    int rc =
        ::flock(fd, LOCK_EX) == 0 && ::write(fd, kMagic, sizeof kMagic) == static_cast<ssize_t>(sizeof kMagic)
            ? OK
            : ERROR;
    ::close(fd);
    // A file left without its magic would be refused by save and restore, and would make the next
    // create answer EXISTS.
    if (rc != OK) {
        ::unlink(path_.data());
    }
    return rc;
}

int StatusFile::remove() {
    if (!valid()) {
        return ERROR;
    }
    return ::unlink(path_.data()) == 0 || errno == ENOENT ? OK : ERROR;
}

// Appends to records, so callers pass an empty list. After false the list may hold the records
// parsed before the damage and must not be used.
bool StatusFile::read_records(int fd, Records& records) {
    std::vector<unsigned char> bytes;
    if (!read_all(fd, bytes) || bytes.size() < sizeof kMagic ||
        std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
        return false;
    }
    size_t pos = sizeof kMagic;
    while (pos < bytes.size()) {
        // A file with one int record has 8 + 8 + 4 = 20 bytes: pos starts at 8 with 12 bytes left,
        // moves to 16 past the kind and length, then to 20, which ends the loop. A remainder of 1
        // to 7 bytes cannot hold a kind and a length.
        if (bytes.size() - pos < 8) {
            return false;
        }
        uint32_t kind = 0;
        uint32_t length = 0;
        std::memcpy(&kind, bytes.data() + pos, 4);
        std::memcpy(&length, bytes.data() + pos + 4, 4);
        pos += 8;
        // The length comes from the file, so it is held against the bytes really left before the
        // copy; pos never passes the size, so the subtraction cannot wrap.
        if (length > kMaxRecord || bytes.size() - pos < length) {
            return false;
        }
        records.emplace_back(static_cast<int>(kind),
                             std::vector<unsigned char>(bytes.begin() + static_cast<long>(pos),
                                                        bytes.begin() + static_cast<long>(pos + length)));
        pos += length;
    }
    return true;
}

// Copies the bytes, so the caller's buffer need only last for this call.
StatusFile::Batch& StatusFile::Batch::add(int kind, const void* data, size_t length) {
    const auto* p = static_cast<const unsigned char*>(data);
    records_.emplace_back(kind, std::vector<unsigned char>(p, p + length));
    return *this;
}

int StatusFile::save(int kind, const void* data, size_t length) {
    return save(Batch().add(kind, data, length));
}

int StatusFile::save(const Batch& batch) {
    if (!valid()) {
        return ERROR;
    }
    // Sizes are checked before the file is opened. A record above the limit could be written, but
    // read_records would then refuse the entire file, including its other records.
    for (const auto& b : batch.records()) {
        if (b.second.size() > kMaxRecord) {
            return ERROR;
        }
    }
    // The lock is held from the read to the end of the rewrite. If it were released between them,
    // two writers could merge into the same old content and the later one would drop the other's
    // record.
    LockedFile f(path_, O_RDWR | O_NOFOLLOW, LOCK_EX);
    Records records;
    if (f.fd() < 0 || !read_records(f.fd(), records)) {
        return ERROR;
    }
    for (const auto& b : batch.records()) {
        bool replaced = false;
        // Also searches records appended earlier in this batch: with STATE 1 and then STATE 2 on
        // an empty file, the first is appended and the second overwrites it, leaving one record. A
        // replaced kind keeps its place; a new one goes to the end.
        for (auto& r : records) {
            if (r.first == b.first) {
                r.second = b.second;
                replaced = true;
            }
        }
        if (!replaced) {
            records.push_back(b);
        }
    }
    std::vector<unsigned char> out(kMagic, kMagic + sizeof kMagic);
    for (auto& r : records) {
        put_word(out, static_cast<uint32_t>(r.first));
        put_word(out, static_cast<uint32_t>(r.second.size()));
        out.insert(out.end(), r.second.begin(), r.second.end());
    }
    return write_all(f.fd(), out) ? OK : ERROR;
}

int StatusFile::read_file(Records& records) const {
    if (!valid()) {
        return ERROR;
    }
    LockedFile f(path_, O_RDONLY | O_NOFOLLOW, LOCK_SH);
    if (f.fd() < 0 || !read_records(f.fd(), records)) {
        return ERROR;
    }
    return OK;
}

int StatusFile::restore(int kind, std::vector<unsigned char>& data) const {
    return Snapshot(*this).restore(kind, data);
}

int StatusFile::restore(int kind, int& value) const {
    return Snapshot(*this).restore(kind, value);
}

int StatusFile::restore(int kind, long long& value) const {
    return Snapshot(*this).restore(kind, value);
}

int StatusFile::restore(int kind, rusage64& value) const {
    return Snapshot(*this).restore(kind, value);
}

int StatusFile::restore(int kind, string& value) const {
    return Snapshot(*this).restore(kind, value);
}

StatusFile::Snapshot::Snapshot(const StatusFile& file) : path_(file.fileName()) {
    result_ = file.read_file(records_);
}

int StatusFile::Snapshot::restore(int kind, std::vector<unsigned char>& data) const {
    // Has to come before the search, since a failed read can leave some parsed records in
    // records_.
    if (result_ != OK) {
        return result_;
    }
    for (const auto& r : records_) {
        if (r.first == kind) {
            data = r.second;
            return OK;
        }
    }
    return MISSING;
}

int StatusFile::Snapshot::restore_fixed(int kind, void* out, size_t length) const {
    std::vector<unsigned char> data;
    int rc = restore(kind, data);
    if (rc != OK) {
        return rc;
    }
    // An int saved as 4 bytes and asked for as an 8-byte long long gives MISSING. The caller's
    // variable is written only on OK, so a default set beforehand survives.
    if (data.size() != length) {
        return MISSING;
    }
    std::memcpy(out, data.data(), length);
    return OK;
}

int StatusFile::Snapshot::restore(int kind, string& value) const {
    std::vector<unsigned char> data;
    int rc = restore(kind, data);
    if (rc == OK) {
        // The length is passed explicitly because save stores only length() bytes, with no
        // terminator.
        value = string(reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()));
    }
    return rc;
}

string UsageFile::fileName(const string& directory, const string& step_id) {
    if (!StatusFile::validStepId(step_id)) {
        return string();
    }
    return directory + "/" + kPrefix + "." + step_id;
}

int UsageFile::fileExists() const {
    struct stat st {};
    return path_.length() > 0 && ::stat(path_.data(), &st) == 0 ? 1 : 0;
}

int UsageFile::save(DispatchUsage& usage) {
    if (path_.length() == 0) {
        return -1;
    }
    // Encoding is finished in memory before the file is opened, so a failure here leaves the
    // stored usage as it was.
    MemoryStream out;
    out.encode();
    Element* e = &usage;
    if (!out.route(e) || !out.endofrecord(1)) {
        return -1;
    }
    // No O_TRUNC: it would empty the file at open, before the lock is held, under a reader that
    // holds the shared lock. write_all sets the length instead.
    LockedFile f(path_, O_RDWR | O_CREAT | O_NOFOLLOW, LOCK_EX);
    return f.fd() >= 0 && write_all(f.fd(), out.bytes()) ? 0 : -1;
}

int UsageFile::restore(DispatchUsage& usage) const {
    if (path_.length() == 0) {
        return -1;
    }
    std::vector<unsigned char> bytes;
    {
        // The lock covers only the read; it is released at the end of this block, before the
        // decoding.
        LockedFile f(path_, O_RDONLY | O_NOFOLLOW, LOCK_SH);
        if (f.fd() < 0 || !read_all(f.fd(), bytes)) {
            return -1;
        }
    }
    MemoryStream in(std::move(bytes));
    Element* target = &usage;
    return Element::route_decode(in, target) ? 0 : -1;
}

int UsageFile::remove() {
    // Without a path there is nothing to remove, which counts as success here, unlike in
    // StatusFile::remove.
    return path_.length() == 0 || ::unlink(path_.data()) == 0 || errno == ENOENT ? 0 : -1;
}
