/*
 * Keeps an encoded configuration in a System V shared memory segment, with a semaphore set under
 * the same key to hold off other writers. A writer calls lock and attachShm, stages bytes with
 * updateConfigSourceData and then writeBuffer, and calls setShmMode(0744), which publishes them
 * and marks the segment complete. A reader takes no lock: attachShm maps the segment read-only,
 * and readImage copies it, checks the sequence word and checksum, and tries again while a writer
 * is at work. removeSegment takes down a segment together with its set.
 */
#include "kzrapi/config/KzShmConfig.h"

#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "kzrapi/base/KzError.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/config/KzConfigStats.h"
#include "kzrapi/stream/MemoryStream.h"

namespace {

// Eight bytes without an ending zero, so it is compared with memcmp over its size and not as a
// string.
constexpr char kMagic[8] = {'K', 'E', 'L', 'D', 'A', 'C', 'F', 'G'};
constexpr uint32_t kLayoutVersion = 2;
// The layout before the sequence word: still recognised as a configuration segment, so that a refresh
// keeps its key and rewrites it, but not read.
constexpr uint32_t kOldLayoutVersion = 1;
// Entry 0 is the source record, which leaves 15 entries for buffers.
constexpr int kMaxEntries = 16;
// Looks at a segment that is not whole while no writer holds the lock, before a reader gives up.
constexpr int kQuietLooks = 3;

// The offset counts from the first byte after the header, not from the start of the segment. The
// pad puts the 64-bit fields on an 8-byte boundary, and an entry takes 24 bytes.
struct ShmEntry {
    int32_t type;
    uint32_t pad;
    uint64_t offset;
    uint64_t length;
};

// This layout is shared between processes, so a change to it needs a new version number. It takes
// 48 bytes before the entries and 432 in all. The magic, version and header size sit at the same
// offsets as in OldShmHeader, which lets verifyShm read them before it knows the layout.
struct ShmHeader {
    char magic[8];
    uint32_t version;
    uint32_t header_size;
    // Odd while a writer changes the segment; one higher for every change.
    uint64_t sequence;
    uint32_t generation;
    uint32_t entry_count;
    uint64_t image_size;
    uint64_t checksum;
    ShmEntry entries[kMaxEntries];
};

// Without the sequence word the fields from generation on lie 8 bytes earlier and the size is 424,
// so they must not be read through ShmHeader.
struct OldShmHeader {
    char magic[8];
    uint32_t version;
    uint32_t header_size;
    uint32_t generation;
    uint32_t entry_count;
    uint64_t image_size;
    uint64_t checksum;
    ShmEntry entries[kMaxEntries];
};

static_assert(offsetof(ShmHeader, sequence) % 8 == 0, "the sequence word is read atomically");

// atomic_ref needs a non-const object, hence the cast; the word is only loaded, which also works
// on a read-only mapping.
uint64_t load_sequence(const ShmHeader* h, std::memory_order order) {
    return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(h->sequence)).load(order);
}

void store_sequence(ShmHeader* h, uint64_t value, std::memory_order order) {
    std::atomic_ref<uint64_t>(h->sequence).store(value, order);
}

// publish and copyImage must compute the same value over the same bytes, so a change here makes
// segments already published fail their checksum.
uint64_t fnv(const unsigned char* p, uint64_t n) {
    uint64_t h = 1469598103934665603ULL;
    for (uint64_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 1099511628211ULL;
    }
    return h;
}

// On Linux the caller has to define the argument union of semctl itself.
union SemArg {
    int val;
    struct semid_ds* buf;
};

// The permissions of a semaphore set; false when they cannot be read.
bool set_perm(int sem, struct ipc_perm& perm) {
    struct semid_ds ds {};
    SemArg arg;
    arg.buf = &ds;
    if (::semctl(sem, 0, IPC_STAT, arg) != 0) {
        return false;
    }
    perm = ds.sem_perm;
    return true;
}

// The key's semaphore set when it is root's own and this process may read it, else -1.
int readable_root_set(int key) {
    int sem = ::semget(key, 0, 0);
    struct ipc_perm perm {};
    if (sem < 0 || !set_perm(sem, perm) || !KzShmConfig::rootOnly(perm)) {
        return -1;
    }
    return sem;
}

// How long a reader waits for writers, and when it stops looking at a segment that is not whole.
class Patience {
public:
    // A negative number of seconds counts as zero. The steady clock keeps the deadline unaffected
    // by changes of the system time.
    explicit Patience(int seconds)
        : deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(seconds < 0 ? 0 : seconds)) {}

    // Waits for the writer of key that holds the lock; without one, pauses briefly. False when the reader
    // should give up: the time is over, or the state persisted through kQuietLooks looks without a writer.
    bool again(int key) {
        int sem = readable_root_set(key);
        if (sem >= 0 && ::semctl(sem, 0, GETVAL) > 0) {
            auto left = deadline_ - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                return false;
            }
            // semtimedop takes seconds and nanoseconds apart: 1.5 seconds left becomes 1 and
            // 500000000.
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            struct timespec limit {};
            limit.tv_sec = static_cast<time_t>(ns / 1000000000);
            limit.tv_nsec = static_cast<long>(ns % 1000000000);
            struct sembuf none_at_work = {0, 0, 0};
            // Only a timeout ends the waiting. After any other failure, such as a signal or the
            // removal of the set, the caller simply looks at the segment again.
            if (::semtimedop(sem, &none_at_work, 1, &limit) != 0 && errno == EAGAIN) {
                return false;
            }
            quiet_ = 0;
            return true;
        }
        // Successive quiet looks pause 1, 2 and 3 milliseconds, and the fourth gives up. Seeing a
        // writer sets the count back to 0.
        if (++quiet_ > kQuietLooks) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(quiet_));
        return std::chrono::steady_clock::now() < deadline_;
    }

private:
    std::chrono::steady_clock::time_point deadline_;
    int quiet_ = 0;
};

const char* kFn = "virtual int KzConfigToShm::deleteShm(key_t, int*, int*)";

}  // namespace

int KzShmConfig::lock_timeout = 60;

// Key 0 is IPC_PRIVATE, which would name a new segment at each use, and -1 is what ftok returns on
// failure. No IPC object is touched here; lock and attachShm do that.
KzShmConfig::KzShmConfig(int key, int attach_type, int, int) : key_(key), type_(attach_type) {
    if (key == 0 || key == -1) {
        throw new KzError(1, 1, nullptr, "%s: 0x%08x is not a key of a configuration segment.\n",
                          dprintf_command(), static_cast<unsigned>(key));
    }
    if (attach_type < KZ_SHM_PROBE || attach_type > KZ_SHM_READ) {
        throw new KzError(1, 1, nullptr, "%s: unknown attach type %d of a configuration segment.\n",
                          dprintf_command(), attach_type);
    }
}

// A semaphore set made by this object is removed again when no configuration segment was
// recognised or published under the key, so a failed first write leaves no stray set behind.
KzShmConfig::~KzShmConfig() {
    detachShm();
    if (held_ != 0) {
        unlock();
    }
    if (created_sem_ && !was_ours_ && sem_id_ >= 0) {
        ::semctl(sem_id_, 0, IPC_RMID);
    }
}

// Both creator and owner must be root, since the creator too may change the object. Mask 022 picks
// the write bits of group and others: 0744 passes, 0664 fails.
int KzShmConfig::rootOnly(const struct ipc_perm& perm) {
    return perm.cuid == 0 && perm.uid == 0 && (perm.mode & 022) == 0 ? 1 : 0;
}

// Returns 1 only for an object that exists, can be inspected and fails rootOnly. A missing or
// unreadable one returns 0, so 0 does not prove that the key is usable.
int KzShmConfig::foreignKey(int key, string* why) {
    struct shmid_ds ds {};
    int shm = ::shmget(key, 0, 0);
    if (shm >= 0 && ::shmctl(shm, IPC_STAT, &ds) == 0 && !rootOnly(ds.shm_perm)) {
        if (why != nullptr) {
            *why = "its segment was made by uid " + to_string(static_cast<int>(ds.shm_perm.cuid)) +
                   " or may be written by others than root";
        }
        return 1;
    }
    struct ipc_perm perm {};
    int sem = ::semget(key, 0, 0);
    if (sem >= 0 && set_perm(sem, perm) && !rootOnly(perm)) {
        if (why != nullptr) {
            *why = "its semaphore set was made by uid " + to_string(static_cast<int>(perm.cuid)) +
                   " or may be changed by others than root";
        }
        return 1;
    }
    return 0;
}

// A signal restarts the wait; other failures return -1 with errno left for acquire to read. A
// negative lock_timeout passes no limit, so the wait has no end of its own.
int KzShmConfig::semop_bounded(struct sembuf* ops, int n) {
    struct timespec limit {};
    limit.tv_sec = lock_timeout;
    for (;;) {
        int rc = ::semtimedop(sem_id_, ops, static_cast<size_t>(n), lock_timeout >= 0 ? &limit : nullptr);
        if (rc == 0) {
            return 0;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

// A return of 0 does not prove that the lock is held: readers never take it, and a probe goes on
// without it when the key has no set. held_ tells the difference, and publish checks it.
int KzShmConfig::lock() {
    if (held_ != 0 || type_ == KZ_SHM_READ) {
        return 0;
    }
    if (sem_id_ < 0) {
        int sem = -1;
        if (type_ == KZ_SHM_WRITE) {
            // Readers wait on the set for writers to finish, which needs read permission only.
            sem = ::semget(key_, 2, IPC_CREAT | IPC_EXCL | 0644);
            if (sem >= 0) {
                created_sem_ = true;
            } else if (errno == EEXIST) {
                // Another process made the set first. It is opened as it is, and created_sem_
                // stays false so that its ownership is checked below.
                sem = ::semget(key_, 0, 0);
            }
        } else {
            sem = ::semget(key_, 0, 0);
            if (sem < 0 && errno == ENOENT) {
                return 0;
            }
        }
        if (sem < 0) {
            throw new KzError(1, 1, nullptr,
                              "%s: Cannot get the semaphores of configuration key 0x%08x: %s\n",
                              dprintf_command(), static_cast<unsigned>(key_), std::strerror(errno));
        }
        if (!created_sem_) {
            struct ipc_perm perm {};
            if (!set_perm(sem, perm) || !rootOnly(perm)) {
                throw new KzError(
                    1, 1, nullptr,
                    "%s: The semaphores of configuration key 0x%08x were not made by root or may "
                    "be changed by others; they are not used.\n",
                    dprintf_command(), static_cast<unsigned>(key_));
            }
            // Readers need the read bits to wait on the set. The copied permissions keep owner and
            // group, which IPC_SET would also overwrite.
            if (type_ == KZ_SHM_WRITE && (perm.mode & 0777) != 0644) {
                struct semid_ds ds {};
                ds.sem_perm = perm;
                ds.sem_perm.mode = static_cast<unsigned short>((perm.mode & ~0777) | 0644);
                SemArg arg;
                arg.buf = &ds;
                ::semctl(sem, 0, IPC_SET, arg);
            }
        }
        sem_id_ = sem;
    }
    // Wait until no writer holds the lock, then count this one.
    struct sembuf ops[2] = {{0, 0, 0}, {0, 1, SEM_UNDO}};
    // The kernel applies both operations together or neither, so two writers cannot both pass the
    // test for zero. SEM_UNDO takes the count back if the process ends while holding the lock.
    acquire(ops, 2);
    held_ = 1;
    return 0;
}

// errno is saved first because the calls that build the message may change it. EAGAIN means the
// time limit ran out.
void KzShmConfig::acquire(struct sembuf* ops, int n) {
    if (semop_bounded(ops, n) != 0) {
        int saved = errno;
        throw new KzError(1, 1, nullptr, "%s: Cannot lock the configuration segment 0x%08x: %s\n",
                          dprintf_command(), static_cast<unsigned>(key_),
                          saved == EAGAIN ? "it stays locked by another process" : std::strerror(saved));
    }
}

// held_ is cleared before the operation, so the destructor does not lower the count a second time.
// SEM_UNDO here cancels the adjustment that lock recorded; without it the kernel would subtract
// once more at exit.
int KzShmConfig::unlock() {
    if (held_ == 0) {
        return -1;
    }
    struct sembuf op = {0, -1, SEM_UNDO};
    held_ = 0;
    for (;;) {
        if (::semop(sem_id_, &op, 1) == 0) {
            return 0;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

// Returning false means that a later try may succeed, as when the segment is missing for a moment
// while a writer replaces it. A wrong owner throws instead, since waiting does not help there. The
// members are set only on success.
bool KzShmConfig::tryAttachReadOnly(string& why) {
    int id = ::shmget(key_, 0, 0);
    struct shmid_ds ds {};
    if (id < 0 || ::shmctl(id, IPC_STAT, &ds) != 0) {
        why = kz_format("Cannot get the configuration segment 0x%08x: %s", static_cast<unsigned>(key_),
                        std::strerror(errno));
        return false;
    }
    if (!rootOnly(ds.shm_perm)) {
        throw new KzError(1, 1, nullptr,
                          "%s: The configuration segment 0x%08x was not made by root or may be written by "
                          "others; it is not read.\n",
                          dprintf_command(), static_cast<unsigned>(key_));
    }
    void* at = ::shmat(id, nullptr, SHM_RDONLY);
    if (at == reinterpret_cast<void*>(-1)) {
        why = kz_format("Cannot attach the configuration segment 0x%08x: %s", static_cast<unsigned>(key_),
                        std::strerror(errno));
        return false;
    }
    shm_id_ = id;
    base_ = at;
    size_ = ds.shm_segsz;
    return true;
}

// A reader keeps trying until Patience gives up, a writer creates a missing segment, and a probe
// needs an existing one. A second call while attached does nothing.
int KzShmConfig::attachShm() {
    if (base_ != nullptr) {
        return 0;
    }
    if (type_ == KZ_SHM_READ) {
        Patience patience(lock_timeout);
        string why;
        while (!tryAttachReadOnly(why)) {
            if (!patience.again(key_)) {
                throw new KzError(1, 1, nullptr, "%s: %s\n", dprintf_command(), why.data());
            }
        }
        return 0;
    }
    bool created = false;
    shm_id_ = ::shmget(key_, 0, 0);
    if (shm_id_ < 0 && errno == ENOENT && type_ == KZ_SHM_WRITE) {
        // Mode 0600 marks the segment as incomplete until something is published. EEXIST means
        // another process created it after the first look, so that one is used.
        shm_id_ = ::shmget(key_, kInitialSize, IPC_CREAT | IPC_EXCL | 0600);
        created = shm_id_ >= 0;
        if (!created && errno == EEXIST) {
            shm_id_ = ::shmget(key_, 0, 0);
        }
    }
    if (shm_id_ < 0) {
        throw new KzError(1, 1, nullptr, "%s: Cannot get the configuration segment 0x%08x: %s\n",
                          dprintf_command(), static_cast<unsigned>(key_), std::strerror(errno));
    }
    struct shmid_ds ds {};
    if (::shmctl(shm_id_, IPC_STAT, &ds) != 0) {
        throw new KzError(1, 1, nullptr, "%s: Cannot inspect the configuration segment 0x%08x: %s\n",
                          dprintf_command(), static_cast<unsigned>(key_), std::strerror(errno));
    }
    if (!rootOnly(ds.shm_perm)) {
        throw new KzError(
            1, 1, nullptr,
            "%s: The segment 0x%08x was not made by root or may be written by others; it is not "
            "used.\n",
            dprintf_command(), static_cast<unsigned>(key_));
    }
    void* at = ::shmat(shm_id_, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
        throw new KzError(1, 1, nullptr, "%s: Cannot attach the configuration segment 0x%08x: %s\n",
                          dprintf_command(), static_cast<unsigned>(key_), std::strerror(errno));
    }
    base_ = at;
    size_ = ds.shm_segsz;
    // A new segment gets a recognisable header at once, with no entries and sequence 0. Its mode
    // still keeps copyImage from accepting it.
    if (created) {
        ShmHeader* h = static_cast<ShmHeader*>(base_);
        std::memset(h, 0, sizeof *h);
        std::memcpy(h->magic, kMagic, sizeof kMagic);
        h->version = kLayoutVersion;
        h->header_size = sizeof(ShmHeader);
    }
    // From here on the destructor leaves the semaphore set in place.
    if (verifyShm()) {
        was_ours_ = true;
    }
    return 0;
}

// shm_id_ is kept on purpose: publish removes the old segment by it after detaching, and
// removeSegment still changes the mode through it.
int KzShmConfig::detachShm() {
    if (base_ == nullptr) {
        return 0;
    }
    int rc = ::shmdt(base_);
    base_ = nullptr;
    size_ = 0;
    return rc == 0 ? 0 : -1;
}

// Each version must come with its own header size, 2 with 432 bytes and 1 with 424. A result of 1
// covers the older layout too, so code that reads further fields has to check the version itself.
// The checksum is not looked at.
int KzShmConfig::verifyShm() const {
    if (base_ == nullptr || size_ < sizeof(ShmHeader)) {
        return 0;
    }
    const ShmHeader* h = static_cast<const ShmHeader*>(base_);
    if (std::memcmp(h->magic, kMagic, sizeof kMagic) != 0) {
        return 0;
    }
    return (h->version == kLayoutVersion && h->header_size == sizeof(ShmHeader)) ||
                   (h->version == kOldLayoutVersion && h->header_size == sizeof(OldShmHeader))
               ? 1
               : 0;
}

int KzShmConfig::getShmPerm(struct ipc_perm& perm) const {
    int id = shm_id_ >= 0 ? shm_id_ : ::shmget(key_, 0, 0);
    struct shmid_ds ds {};
    if (id < 0 || ::shmctl(id, IPC_STAT, &ds) != 0) {
        return -1;
    }
    perm = ds.shm_perm;
    return 0;
}

// The mode doubles as a state: 0744 is complete, 0600 is being written and 0700 is being removed.
// The comparison is exact, so changing the permissions by hand also makes the segment unreadable
// for readImage.
int KzShmConfig::isComplete() const {
    struct ipc_perm perm {};
    return getShmPerm(perm) == 0 && (perm.mode & 0777) == 0744 ? 1 : 0;
}

// Setting 0744 publishes staged data first, and if that fails the mode is not raised. Only the
// nine permission bits are replaced.
int KzShmConfig::setShmMode(int mode) {
    if (mode == 0744 && staged_ && publish() != 0) {
        return -1;
    }
    int id = shm_id_ >= 0 ? shm_id_ : ::shmget(key_, 0, 0);
    struct shmid_ds ds {};
    if (id < 0 || ::shmctl(id, IPC_STAT, &ds) != 0) {
        return -1;
    }
    ds.shm_perm.mode = static_cast<unsigned short>((ds.shm_perm.mode & ~0777) | (mode & 0777));
    return ::shmctl(id, IPC_SET, &ds) == 0 ? 0 : -1;
}

// Starts a new staged image and drops buffers staged before, so it has to come before the
// writeBuffer calls. Null stats leave entry 0 empty, but the entry is still written.
int KzShmConfig::updateConfigSourceData(KzConfigStats* stats, SimpleVector<datum>&) {
    staged_source_.clear();
    staged_buffers_.clear();
    staged_ = true;
    if (stats == nullptr) {
        return 0;
    }
    MemoryStream s;
    if (!stats->route(s) || !s.endofrecord(1)) {
        return -1;
    }
    staged_source_ = s.bytes();
    return 0;
}

// One entry is reserved for the source: with 14 buffers staged another is accepted, with 15 it is
// refused. The bytes are copied, so the caller may free its buffer. A null or empty one still
// takes an entry.
int KzShmConfig::writeBuffer(datum& buffer, int type) {
    if (static_cast<int>(staged_buffers_.size()) + 1 >= kMaxEntries || buffer.dsize < 0) {
        return -1;
    }
    KzShmImage::Buffer b;
    b.type = type;
    if (buffer.dptr != nullptr && buffer.dsize > 0) {
        b.bytes.assign(buffer.dptr, buffer.dptr + buffer.dsize);
    }
    staged_buffers_.push_back(std::move(b));
    staged_ = true;
    return 0;
}

// Needs a writer that is attached and holds the lock. On success the mode is still 0600; the
// setShmMode call that led here then raises it to 0744.
int KzShmConfig::publish() {
    if (type_ != KZ_SHM_WRITE || base_ == nullptr || held_ != 1) {
        return -1;
    }
    uint64_t image = staged_source_.size();
    for (const KzShmImage::Buffer& b : staged_buffers_) {
        image += b.bytes.size();
    }
    uint64_t need = sizeof(ShmHeader) + image;
    ShmHeader* h = static_cast<ShmHeader*>(base_);
    bool ours = verifyShm() != 0;
    bool current = ours && h->version == kLayoutVersion;
    // Numbering starts again at 1 for a new segment or the older layout, whose generation lies at
    // another offset.
    uint32_t generation = current ? h->generation + 1 : 1;
    // Readers that copy from now on see an odd word and wait; one that copied before sees the word moved.
    uint64_t busy = (current ? load_sequence(h, std::memory_order_relaxed) : 0) | 1;
    // With the word at 6, busy is 7 and the last store makes it 8. A word left at 7 by a writer
    // that died stays 7 and also ends at 8. The fence keeps the changes that follow from becoming
    // visible before the odd word.
    if (current) {
        store_sequence(h, busy, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
    }
    // Mark the segment incomplete before anything in it changes.
    staged_ = false;
    // staged_ is cleared first because setShmMode looks at it. If the mode cannot be changed, the
    // contents are still untouched, so the staged data is kept for another try and the word
    // becomes even again.
    if (setShmMode(0600) != 0) {
        staged_ = true;
        if (current) {
            store_sequence(h, busy + 1, std::memory_order_release);
        }
        return -1;
    }
    if (need > size_) {
        // Too small: a larger segment takes the key. Readers still attached keep the old one, marked busy,
        // until they look again and follow the key to the new one.
        uint64_t size = size_ * 2 > need ? size_ * 2 : need;
        // The new size is worked out beforehand because detaching clears size_. From 1000 bytes, a
        // need of 1500 gives 2000 and a need of 5000 gives 5000. Removing the old segment frees
        // the key for the exclusive create.
        detachShm();
        ::shmctl(shm_id_, IPC_RMID, nullptr);
        shm_id_ = ::shmget(key_, size, IPC_CREAT | IPC_EXCL | 0600);
        if (shm_id_ < 0) {
            return -1;
        }
        void* at = ::shmat(shm_id_, nullptr, 0);
        if (at == reinterpret_cast<void*>(-1)) {
            return -1;
        }
        base_ = at;
        size_ = size;
        h = static_cast<ShmHeader*>(base_);
        current = false;
    }
    if (!current) {
        // A new segment, or one of the older layout: a header of this layout, marked busy, first.
        std::memset(h, 0, sizeof *h);
        std::memcpy(h->magic, kMagic, sizeof kMagic);
        h->version = kLayoutVersion;
        h->header_size = sizeof(ShmHeader);
        store_sequence(h, busy, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
    }
    unsigned char* data = static_cast<unsigned char*>(base_) + sizeof(ShmHeader);
    // The new header is built in private memory and copied in one go after the image, once its
    // entries and checksum are known.
    ShmHeader fresh{};
    fresh.generation = generation;
    uint64_t at = 0;
    // Appends bytes without padding: a source of 100 bytes and buffers of 40 and 60 get offsets 0,
    // 100 and 140, and the image is 200 bytes long.
    auto put = [&](int type, const std::vector<unsigned char>& bytes) {
        ShmEntry& e = fresh.entries[fresh.entry_count++];
        e.type = type;
        e.offset = at;
        e.length = bytes.size();
        if (!bytes.empty()) {
            std::memcpy(data + at, bytes.data(), bytes.size());
        }
        at += bytes.size();
    };
    put(0, staged_source_);
    for (const KzShmImage::Buffer& b : staged_buffers_) {
        put(b.type, b.bytes);
    }
    fresh.image_size = image;
    fresh.checksum = fnv(data, image);
    // Everything after the sequence word; the magic, version and header size stay as they are.
    constexpr std::size_t from = offsetof(ShmHeader, generation);
    // The copy starts at byte 24. Starting at 0 would put fresh's zeros over the magic and the
    // sequence word.
    std::memcpy(reinterpret_cast<char*>(h) + from, reinterpret_cast<const char*>(&fresh) + from,
                sizeof(ShmHeader) - from);
    // The release store pairs with the acquire load in copyImage: a reader that sees this even
    // word also sees the image and header written before it.
    store_sequence(h, busy + 1, std::memory_order_release);
    was_ours_ = true;
    return 0;
}

// Makes one attempt without a lock, and false gives the reason in why. The caller must not use out
// after false, since a bad entry is found only while out is being filled.
bool KzShmConfig::copyImage(KzShmImage& out, string& why) const {
    if (!verifyShm()) {
        why = "the segment is not a Kelda configuration segment";
        return false;
    }
    const ShmHeader* h = static_cast<const ShmHeader*>(base_);
    if (h->version != kLayoutVersion) {
        why = "the segment has an older layout";
        return false;
    }
    uint64_t before = load_sequence(h, std::memory_order_acquire);
    if (before & 1) {
        why = "a writer is changing the segment";
        return false;
    }
    if (!isComplete()) {
        why = "the segment holds no complete configuration";
        return false;
    }
    // The checks and the copying below use this private copy, because a writer may change the
    // shared header at any moment.
    ShmHeader head;
    std::memcpy(&head, h, sizeof head);
    // verifyShm has made sure that size_ is at least the header size, so the subtraction cannot
    // wrap.
    if (head.entry_count < 1 || head.entry_count > kMaxEntries ||
        head.image_size > size_ - sizeof(ShmHeader)) {
        why = "the segment's header is damaged";
        return false;
    }
    const unsigned char* data = static_cast<const unsigned char*>(base_) + sizeof(ShmHeader);
    std::vector<unsigned char> image(data, data + head.image_size);
    // Keeps the copying ahead of the second load. An unchanged word then means that no writer
    // started in between.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (load_sequence(h, std::memory_order_relaxed) != before) {
        why = "the segment changed while it was read";
        return false;
    }
    if (fnv(image.data(), image.size()) != head.checksum) {
        why = "the segment's checksum is wrong";
        return false;
    }
    out.buffers.clear();
    out.source.clear();
    out.generation = head.generation;
    for (uint32_t i = 0; i < head.entry_count; ++i) {
        const ShmEntry& e = head.entries[i];
        // Written as a subtraction because offset plus length could overflow. In an image of 200
        // bytes, offset 140 with length 60 passes and length 61 fails.
        if (e.offset > head.image_size || e.length > head.image_size - e.offset) {
            why = "the segment's header is damaged";
            return false;
        }
        std::vector<unsigned char> bytes(image.begin() + static_cast<std::ptrdiff_t>(e.offset),
                                         image.begin() + static_cast<std::ptrdiff_t>(e.offset + e.length));
        if (i == 0) {
            out.source = std::move(bytes);
        } else {
            out.buffers.push_back({e.type, std::move(bytes)});
        }
    }
    return true;
}

// Writers and probes get a single look at what is attached. A reader repeats until a copy succeeds
// or Patience gives up, and then reports the last reason.
int KzShmConfig::readImage(KzShmImage& out, string* error) {
    string why;
    auto fail = [&]() {
        if (error != nullptr) {
            *error = why;
        }
        return 0;
    };
    if (type_ != KZ_SHM_READ) {
        // A writer holding the lock, or a probe: what is there now.
        if (base_ == nullptr) {
            why = "no segment is attached";
            return fail();
        }
        return copyImage(out, why) ? 1 : fail();
    }
    Patience patience(lock_timeout);
    for (;;) {
        if (base_ != nullptr && copyImage(out, why)) {
            return 1;
        }
        if (!patience.again(key_)) {
            return fail();
        }
        // A writer that needed more room replaced the segment: follow the key.
        if (base_ == nullptr || ::shmget(key_, 0, 0) != shm_id_) {
            detachShm();
            try {
                string attach_why;
                // After a failed attach base_ stays null, so the next round skips the copy, waits
                // and tries the key again.
                if (!tryAttachReadOnly(attach_why)) {
                    why = attach_why;
                }
            } catch (KzError* e) {
                // The error is thrown as a pointer, so this handler owns it and takes its text
                // before deleting it. It ends the reading, since a wrong owner is not cured by
                // waiting.
                why = e->text();
                delete e;
                return fail();
            }
        }
    }
}

// Gives the ids of segments with a usable key other than keep, whoever made them; ownership and
// layout are left to removeSegment. The first line of the listing holds column titles. An
// unreadable listing gives an empty result.
std::vector<int> KzShmConfig::listSegments(int keep) {
    std::vector<int> ids;
    FILE* f = std::fopen("/proc/sysvipc/shm", "re");
    if (f == nullptr) {
        return ids;
    }
    char line[512];
    bool first = true;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (first) {
            first = false;
            continue;
        }
        long long key = 0;
        int id = 0;
        if (std::sscanf(line, "%lld %d", &key, &id) != 2) {
            continue;
        }
        int k = static_cast<int>(key);
        if (k == 0 || k == -1 || k == keep) {
            continue;
        }
        ids.push_back(id);
    }
    std::fclose(f);
    return ids;
}

// 0 stands for failure and is also the key of a private segment, so it cannot be used as a key
// either way.
int KzShmConfig::segmentKey(int shm_id) {
    struct shmid_ds ds {};
    if (::shmctl(shm_id, IPC_STAT, &ds) != 0) {
        return 0;
    }
    return static_cast<int>(ds.shm_perm.__key);
}

// Returns 1 once the segment is gone, even if removing its semaphore set then fails. The counters
// are optional and are added to, not reset, so one pair can serve several calls.
int KzShmConfig::removeSegment(int id, int* semaphores, int* segments, int wait_seconds) {
    struct shmid_ds ds {};
    if (::shmctl(id, IPC_STAT, &ds) != 0) {
        dprintfx(D_CONFIG, "%s: Error occurs while invoking shmctl! errno = %d [%s].\n", kFn, errno,
                 std::strerror(errno));
        return 0;
    }
    int key = static_cast<int>(ds.shm_perm.__key);
    if (!rootOnly(ds.shm_perm)) {
        dprintfx(D_CONFIG,
                 "The shm %d/0x%08x was not made by root or may be written by others; it is left alone.\n",
                 id, static_cast<unsigned>(key));
        return 0;
    }
    int sem = ::semget(key, 0, 0);
    // A missing set is no obstacle: sem stays -1 and the segment is removed without a lock.
    if (sem == -1 && errno != ENOENT && errno != EINVAL) {
        dprintfx(D_CONFIG, "%s: Error occurs while invoking semget! errno = %d [%s].\n", kFn, errno,
                 std::strerror(errno));
        return 0;
    }
    struct ipc_perm sem_perm {};
    if (sem != -1 && (!set_perm(sem, sem_perm) || !rootOnly(sem_perm))) {
        dprintfx(
            D_CONFIG,
            "The semaphores of the shm %d/0x%08x were not made by root or may be changed by others; both "
            "are left alone.\n",
            id, static_cast<unsigned>(key));
        return 0;
    }
    dprintfx(D_CONFIG, "key: 0x%08x, sem_id = %d, shm_id = %d\n", static_cast<unsigned>(key), sem, id);
    KzShmConfig* seg = nullptr;
    try {
        // A probe creates neither segment nor set, so looking at a key leaves nothing new behind.
        seg = new KzShmConfig(key, KZ_SHM_PROBE, 0, 0);
        seg->attachShm();
        if (!seg->verifyShm()) {
            dprintfx(D_CONFIG, "The shm %d/0x%08x is not belong to KZ, ignor it.\n", id,
                     static_cast<unsigned>(key));
            delete seg;
            return 0;
        }
        // Detached while waiting for the lock, then attached and verified again, because a writer
        // may have changed or replaced the segment in the meantime.
        seg->detachShm();
        seg->lock();
        seg->attachShm();
        if (!seg->verifyShm()) {
            dprintfx(D_CONFIG, "The shm %d/0x%08x is not belong to KZ, ignor it.\n", id,
                     static_cast<unsigned>(key));
            delete seg;
            return 0;
        }
        // Detaching first keeps this process out of the attach count read below. Mode 0700 makes
        // isComplete fail, so readers stop accepting the segment.
        seg->detachShm();
        seg->setShmMode(0700);
    } catch (KzError* e) {
        e->explain(1);
        delete e;
        delete seg;
        return 0;
    }
    if (::shmctl(id, IPC_STAT, &ds) != 0) {
        dprintfx(D_CONFIG, "%s: Error occurs while invoking shmctl! errno = %d [%s].\n", kFn, errno,
                 std::strerror(errno));
        delete seg;
        return 0;
    }
    // Other processes get one pause of wait_seconds to detach. If some remain, the removal goes on
    // with a warning; Linux keeps the memory until the last of them detaches.
    if (ds.shm_nattch != 0) {
        dprintfx(D_CONFIG, "Waiting for the shm %d(0x%08x)...\n", id, static_cast<unsigned>(key));
        ::sleep(static_cast<unsigned>(wait_seconds));
        if (::shmctl(id, IPC_STAT, &ds) != 0) {
            dprintfx(D_CONFIG, "%s: Error occurs while invoking shmctl! errno = %d [%s].\n", kFn, errno,
                     std::strerror(errno));
            delete seg;
            return 0;
        }
        if (ds.shm_nattch != 0) {
            dprintfx(D_CONFIG,
                     "WARNING: The shm %d(0x%08x) is still been attached with bad behave process.\n", id,
                     static_cast<unsigned>(key));
        }
    }
    if (::shmctl(id, IPC_RMID, nullptr) != 0) {
        dprintfx(D_CONFIG, "%s: Error occurs while invoking shmctl! errno = %d [%s].\n", kFn, errno,
                 std::strerror(errno));
        delete seg;
        return 0;
    }
    if (segments != nullptr) {
        ++*segments;
    }
    // The lock goes with the set: give up the hold first, then remove the set.
    seg->unlock();
    if (sem != -1 && ::semctl(sem, 0, IPC_RMID) != 0) {
        dprintfx(D_CONFIG, "%s: Error occurs while invoking semctl! errno = %d [%s].\n", kFn, errno,
                 std::strerror(errno));
    } else if (semaphores != nullptr) {
        ++*semaphores;
    }
    delete seg;
    return 1;
}
