#include "kzrapi/config/KzShmConfig.h"

#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "kzrapi/base/KzError.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfigStats.h"
#include "kzrapi/stream/MemoryStream.h"

namespace {

constexpr char kMagic[8] = {'K', 'E', 'L', 'D', 'A', 'C', 'F', 'G'};
constexpr uint32_t kLayoutVersion = 1;
constexpr int kMaxEntries = 16;

struct ShmEntry {
    int32_t type;
    uint32_t pad;
    uint64_t offset;
    uint64_t length;
};

struct ShmHeader {
    char magic[8];
    uint32_t version;
    uint32_t header_size;
    uint32_t generation;
    uint32_t entry_count;
    uint64_t image_size;
    uint64_t checksum;
    ShmEntry entries[kMaxEntries];
};

uint64_t fnv(const unsigned char* p, uint64_t n) {
    uint64_t h = 1469598103934665603ULL;
    for (uint64_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 1099511628211ULL;
    }
    return h;
}

const char* kFn = "virtual int KzConfigToShm::deleteShm(key_t, int*, int*)";

}  // namespace

int KzShmConfig::lock_timeout = 60;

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

KzShmConfig::~KzShmConfig() {
    detachShm();
    if (held_ != 0) {
        unlock();
    }
    if (created_sem_ && !was_ours_ && sem_id_ >= 0) {
        ::semctl(sem_id_, 0, IPC_RMID);
    }
}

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

int KzShmConfig::lock() {
    if (held_ != 0) {
        return 0;
    }
    if (sem_id_ < 0) {
        if (type_ == KZ_SHM_WRITE) {
            sem_id_ = ::semget(key_, 2, IPC_CREAT | IPC_EXCL | 0600);
            if (sem_id_ >= 0) {
                created_sem_ = true;
            } else if (errno == EEXIST) {
                sem_id_ = ::semget(key_, 2, 0);
            }
        } else {
            sem_id_ = ::semget(key_, 0, 0);
            if (sem_id_ < 0 && errno == ENOENT) {
                return 0;
            }
        }
        if (sem_id_ < 0) {
            throw new KzError(1, 1, nullptr,
                              "%s: Cannot get the semaphores of configuration key 0x%08x: %s\n",
                              dprintf_command(), static_cast<unsigned>(key_), std::strerror(errno));
        }
    }
    // Wait until there is neither a writer nor a reader, then count this writer.
    struct sembuf ops[3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, SEM_UNDO}};
    acquire(ops, 3);
    held_ = 1;
    return 0;
}

int KzShmConfig::lockShared() {
    if (held_ != 0) {
        return 0;
    }
    if (sem_id_ < 0) {
        sem_id_ = ::semget(key_, 0, 0);
        if (sem_id_ < 0) {
            if (errno == ENOENT) {
                return 0;
            }
            throw new KzError(1, 1, nullptr,
                              "%s: Cannot get the semaphores of configuration key 0x%08x: %s\n",
                              dprintf_command(), static_cast<unsigned>(key_), std::strerror(errno));
        }
    }
    struct sembuf ops[2] = {{0, 0, 0}, {1, 1, SEM_UNDO}};
    acquire(ops, 2);
    held_ = 2;
    return 0;
}

void KzShmConfig::acquire(struct sembuf* ops, int n) {
    if (semop_bounded(ops, n) != 0) {
        int saved = errno;
        throw new KzError(1, 1, nullptr, "%s: Cannot lock the configuration segment 0x%08x: %s\n",
                          dprintf_command(), static_cast<unsigned>(key_),
                          saved == EAGAIN ? "it stays locked by another process" : std::strerror(saved));
    }
}

int KzShmConfig::unlock() {
    if (held_ == 0) {
        return -1;
    }
    struct sembuf op = {static_cast<unsigned short>(held_ == 1 ? 0 : 1), -1, SEM_UNDO};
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

int KzShmConfig::attachShm() {
    if (base_ != nullptr) {
        return 0;
    }
    bool created = false;
    shm_id_ = ::shmget(key_, 0, 0);
    if (shm_id_ < 0 && errno == ENOENT && type_ == KZ_SHM_WRITE) {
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
    void* at = ::shmat(shm_id_, nullptr, type_ == KZ_SHM_READ ? SHM_RDONLY : 0);
    if (at == reinterpret_cast<void*>(-1)) {
        throw new KzError(1, 1, nullptr, "%s: Cannot attach the configuration segment 0x%08x: %s\n",
                          dprintf_command(), static_cast<unsigned>(key_), std::strerror(errno));
    }
    base_ = at;
    size_ = ds.shm_segsz;
    if (created) {
        ShmHeader* h = static_cast<ShmHeader*>(base_);
        std::memset(h, 0, sizeof *h);
        std::memcpy(h->magic, kMagic, sizeof kMagic);
        h->version = kLayoutVersion;
        h->header_size = sizeof(ShmHeader);
    }
    if (verifyShm()) {
        was_ours_ = true;
    }
    return 0;
}

int KzShmConfig::detachShm() {
    if (base_ == nullptr) {
        return 0;
    }
    int rc = ::shmdt(base_);
    base_ = nullptr;
    size_ = 0;
    return rc == 0 ? 0 : -1;
}

int KzShmConfig::verifyShm() const {
    if (base_ == nullptr || size_ < sizeof(ShmHeader)) {
        return 0;
    }
    const ShmHeader* h = static_cast<const ShmHeader*>(base_);
    return std::memcmp(h->magic, kMagic, sizeof kMagic) == 0 && h->version == kLayoutVersion &&
                   h->header_size == sizeof(ShmHeader)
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

int KzShmConfig::isComplete() const {
    struct ipc_perm perm {};
    return getShmPerm(perm) == 0 && (perm.mode & 0777) == 0744 ? 1 : 0;
}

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

int KzShmConfig::publish() {
    if (type_ != KZ_SHM_WRITE || base_ == nullptr || held_ != 1) {
        return -1;
    }
    uint64_t image = staged_source_.size();
    for (const KzShmImage::Buffer& b : staged_buffers_) {
        image += b.bytes.size();
    }
    uint64_t need = sizeof(ShmHeader) + image;
    // Mark the segment incomplete before anything in it changes.
    staged_ = false;
    if (setShmMode(0600) != 0) {
        staged_ = true;
        return -1;
    }
    if (need > size_) {
        // Too small: a larger segment takes the key. Readers still attached keep the old one until they
        // detach; new readers wait on the lock, which this process holds.
        uint64_t size = size_ * 2 > need ? size_ * 2 : need;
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
    }
    ShmHeader* h = static_cast<ShmHeader*>(base_);
    unsigned char* data = static_cast<unsigned char*>(base_) + sizeof(ShmHeader);
    uint32_t generation = std::memcmp(h->magic, kMagic, sizeof kMagic) == 0 ? h->generation + 1 : 1;
    ShmHeader fresh{};
    std::memcpy(fresh.magic, kMagic, sizeof kMagic);
    fresh.version = kLayoutVersion;
    fresh.header_size = sizeof(ShmHeader);
    fresh.generation = generation;
    uint64_t at = 0;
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
    std::memcpy(h, &fresh, sizeof fresh);
    was_ours_ = true;
    return 0;
}

int KzShmConfig::readImage(KzShmImage& out, string* error) const {
    auto fail = [&](const char* why) {
        if (error != nullptr) {
            *error = why;
        }
        return 0;
    };
    if (!verifyShm()) {
        return fail("the segment is not a Kelda configuration segment");
    }
    if (!isComplete()) {
        return fail("the segment holds no complete configuration");
    }
    const ShmHeader* h = static_cast<const ShmHeader*>(base_);
    const unsigned char* data = static_cast<const unsigned char*>(base_) + sizeof(ShmHeader);
    if (h->entry_count < 1 || h->entry_count > kMaxEntries || h->image_size > size_ - sizeof(ShmHeader)) {
        return fail("the segment's header is damaged");
    }
    if (fnv(data, h->image_size) != h->checksum) {
        return fail("the segment's checksum is wrong");
    }
    out.buffers.clear();
    out.generation = h->generation;
    for (uint32_t i = 0; i < h->entry_count; ++i) {
        const ShmEntry& e = h->entries[i];
        if (e.offset > h->image_size || e.length > h->image_size - e.offset) {
            return fail("the segment's header is damaged");
        }
        std::vector<unsigned char> bytes(data + e.offset, data + e.offset + e.length);
        if (i == 0) {
            out.source = std::move(bytes);
        } else {
            out.buffers.push_back({e.type, std::move(bytes)});
        }
    }
    return 1;
}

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

int KzShmConfig::segmentKey(int shm_id) {
    struct shmid_ds ds {};
    if (::shmctl(shm_id, IPC_STAT, &ds) != 0) {
        return 0;
    }
    return static_cast<int>(ds.shm_perm.__key);
}

int KzShmConfig::removeSegment(int id, int* semaphores, int* segments, int wait_seconds) {
    struct shmid_ds ds {};
    if (::shmctl(id, IPC_STAT, &ds) != 0) {
        dprintfx(D_CONFIG, "%s: Error occurs while invoking shmctl! errno = %d [%s].\n", kFn, errno,
                 std::strerror(errno));
        return 0;
    }
    int key = static_cast<int>(ds.shm_perm.__key);
    int sem = ::semget(key, 0, 0);
    if (sem == -1 && errno != ENOENT && errno != EINVAL) {
        dprintfx(D_CONFIG, "%s: Error occurs while invoking semget! errno = %d [%s].\n", kFn, errno,
                 std::strerror(errno));
        return 0;
    }
    dprintfx(D_CONFIG, "key: 0x%08x, sem_id = %d, shm_id = %d\n", static_cast<unsigned>(key), sem, id);
    KzShmConfig* seg = nullptr;
    try {
        seg = new KzShmConfig(key, KZ_SHM_PROBE, 0, 0);
        seg->attachShm();
        if (!seg->verifyShm()) {
            dprintfx(D_CONFIG, "The shm %d/0x%08x is not belong to KZ, ignor it.\n", id,
                     static_cast<unsigned>(key));
            delete seg;
            return 0;
        }
        seg->detachShm();
        seg->lock();
        seg->attachShm();
        if (!seg->verifyShm()) {
            dprintfx(D_CONFIG, "The shm %d/0x%08x is not belong to KZ, ignor it.\n", id,
                     static_cast<unsigned>(key));
            delete seg;
            return 0;
        }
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
