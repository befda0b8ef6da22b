// KzShmConfig: the System V shared-memory segment that holds the configuration, and the semaphore set under
// the same key that is its writers' lock.
//
// The configurator is the only writer: it attaches with KZ_SHM_WRITE (creating the segment and the set
// when they do not exist), takes the lock, stages the configuration's source data and buffers
// (updateConfigSourceData, writeBuffer) and publishes them with setShmMode(0744): the segment is marked
// incomplete (0600), the image is copied in (the segment is replaced by a larger one under the same key
// when it is too small), its header and checksum are written, and the mode becomes 0744, which marks a
// complete segment. Nothing a reader can see changes before that call, so a configuration that fails
// half-way leaves the old one in force.
//
// Readers need no write access to anything and never see a half-written segment. A reader attaches
// read-only (KZ_SHM_READ) and copies the image out (readImage) under a sequence word in the header: the
// writer makes it odd before it changes anything and even again, one higher, when the segment is whole;
// a copy counts only when the word was even and the same before and after it, the segment was 0744 and
// the copy's checksum is right. Otherwise the reader waits for the writer to finish (a wait for zero on
// semaphore 0, which needs only read permission on the set, 0644) and looks again, following the key to
// a segment that replaced the one it had attached; the wait is bounded by lock_timeout, and a state that
// persists while no writer holds the lock (a writer that died half-way) ends the reading after a few
// looks. Writers lock each other out with semaphore 0 (semaphore 1 of the set is not used).
//
// Only objects that root made and only root can write count: a segment or set on the key that another
// user created, or that group or others may write, is foreign. Readers refuse such a segment and ignore
// such a set; the configurator never writes into them, locks with them or removes them.
//
// Segment layout (one host, native byte order): a header (magic "KELDACFG", layout version, the sequence
// word, generation, image size, FNV-1a checksum of the image, a table of up to 16 buffers: type, offset,
// length) and the image: the source record (type 0, the encoded KzConfigStats) and then the buffers in
// the order written.
//
// The lock: every semaphore operation is SEM_UNDO, so the lock of a process that dies is released, and
// every wait is bounded by lock_timeout seconds.
#pragma once

#include <sys/ipc.h>

#include <vector>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/stream/datum.h"
#include "kzrapi/lib/SimpleVector.h"

class KzConfigStats;

// Attach types.
enum KzShmAttachType : int {
    KZ_SHM_PROBE = 0,  // an existing segment, for inspection and removal
    KZ_SHM_WRITE = 1,  // the segment a refresh writes; created when missing
    KZ_SHM_READ = 2,   // an existing segment, attached read-only
};

// A configuration copied out of a segment.
struct KzShmImage {
    struct Buffer {
        int type;
        std::vector<unsigned char> bytes;
    };
    std::vector<unsigned char> source;
    std::vector<Buffer> buffers;
    unsigned generation = 0;
};

class KzShmConfig {
public:
    // The two ints are unused (callers pass 0). Throws a KzError* for the keys 0 and -1 and an unknown
    // attach type.
    KzShmConfig(int key, int attach_type, int, int);
    // Detaches, releases a lock still held, and removes a semaphore set that this object created when it
    // never attached a segment of ours (a probe of a foreign key leaves nothing behind).
    ~KzShmConfig();
    KzShmConfig(const KzShmConfig&) = delete;
    KzShmConfig& operator=(const KzShmConfig&) = delete;

    int key() const { return key_; }
    int attachType() const { return type_; }
    int shmId() const { return shm_id_; }
    int semId() const { return sem_id_; }

    // Takes the writers' lock (KZ_SHM_WRITE, KZ_SHM_PROBE). Throws a KzError* when the set cannot be made,
    // is foreign, or the wait times out. Without a semaphore set (a probe of a segment that has none) there
    // is nothing to take: 0. Readers take no lock: 0.
    int lock();
    // Releases the lock held (0; -1 when none is held).
    int unlock();
    // Attaches the segment (a writer creates it when it is missing; a reader waits out a writer that is
    // replacing it). Throws a KzError* on failure, and for a foreign segment.
    int attachShm();
    int detachShm();
    // Non-zero when a segment is attached and it is a Kelda configuration segment (of this layout or of
    // the one before, which a refresh rewrites).
    int verifyShm() const;
    // The segment's permissions; 0 on success.
    int getShmPerm(struct ipc_perm& perm) const;
    // Sets the segment's permission bits; 0744 first publishes what was staged. 0, or -1 on failure.
    int setShmMode(int mode);
    // 1 when the segment's mode is 0744.
    int isComplete() const;

    // Writing (a KZ_SHM_WRITE object, locked): stage the source record and the buffers.
    int updateConfigSourceData(KzConfigStats* stats, SimpleVector<datum>& buffers);
    int writeBuffer(datum& buffer, int type);

    // Copies a complete, consistent configuration out of the segment; 1, or 0 with the reason in error. A
    // reader waits out a writer at work (bounded by lock_timeout); a writer holding the lock reads once.
    int readImage(KzShmImage& out, string* error);

    // 1 when root made the object and nobody else may write it.
    static int rootOnly(const struct ipc_perm& perm);
    // 1 (with the reason) when key holds a segment or a semaphore set that is not root's own.
    static int foreignKey(int key, string* why);

    // The ids of the host's segments whose key is neither 0, -1 nor keep (from /proc/sysvipc/shm).
    static std::vector<int> listSegments(int keep);
    // The key of a segment id; 0 when it cannot be read.
    static int segmentKey(int shm_id);
    // Removes one configuration segment and its semaphore set as the configurator's removal does: a
    // segment that is not ours, or whose segment or set is foreign, is left alone; ours is locked, marked
    // 0700, given wait_seconds for its readers to detach and removed; the counters (when given) count the
    // removed segments and sets.
    // 1 when removed, 0 when left alone or on failure.
    static int removeSegment(int shm_id, int* semaphores, int* segments, int wait_seconds = 5);

    // Seconds a lock waits before it gives up.
    static int lock_timeout;
    // The size of a new segment.
    static constexpr unsigned long kInitialSize = 64 * 1024;

private:
    int semop_bounded(struct sembuf* ops, int n);
    // The semaphore operations of a lock, bounded in time; throws a KzError* when they fail.
    void acquire(struct sembuf* ops, int n);
    int publish();
    // A reader's attach: false with the reason when it may succeed later; throws for a foreign segment.
    bool tryAttachReadOnly(string& why);
    // One copy of the image; false with the reason when it was not whole.
    bool copyImage(KzShmImage& out, string& why) const;

    int key_;
    int type_;
    int shm_id_ = -1;
    int sem_id_ = -1;
    bool created_sem_ = false;
    bool was_ours_ = false;
    // 1 while the writers' lock is held.
    int held_ = 0;
    void* base_ = nullptr;
    unsigned long size_ = 0;
    bool staged_ = false;
    std::vector<unsigned char> staged_source_;
    std::vector<KzShmImage::Buffer> staged_buffers_;
};
