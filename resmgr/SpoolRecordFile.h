// SpoolRecordFile: one file of the resource manager's spool that holds a single XDR record (RFC 5531 record
// marking, 4096-byte buffers): the version word 210, then the owner's list. The scheduler registrations and
// the job key sets are kept this way; resource managers that share one spool directory (the active one and
// its alternates) see the same files.
//
// An operation opens the file read-write (creating it with mode 0660 when it is missing, which isNew()
// then tells), takes an advisory write lock on the whole file (tried lock_attempts times, lock_retry_ms
// apart), reads or replaces the record, and closes the file, which releases the lock.
//
// Replacing never rewrites the file in place: the new record goes into a temporary file beside it, which is
// synced and renamed over the file, and the directory is synced; a crash or a full disk leaves the old
// record or the new one, never a mix. Because a rename gives the path a new file, a locker checks after it
// got its lock that the file it locked is still the one the path names, and otherwise starts again on the
// new one.
//
// Messages name the owner's class ("JobKeySetManager::openFile() LOCK: ...").
#pragma once

#include <functional>
#include <memory>

#include "kzrapi/base/kzstring.h"

class FileDesc;
class KzStream;
class NetRecordStream;

class SpoolRecordFile {
public:
    static constexpr int kVersion = 210;
    // Lock attempts and the pause after a failed one.
    static int lock_attempts;
    static int lock_retry_ms;

    // owner: the class name for the messages; name: the file name in the spool directory.
    SpoolRecordFile(const char* owner, const char* name);
    ~SpoolRecordFile();
    SpoolRecordFile(const SpoolRecordFile&) = delete;
    SpoolRecordFile& operator=(const SpoolRecordFile&) = delete;

    void directory(const string& dir) { directory_ = dir; }
    const string& directory() const { return directory_; }
    const string& name() const { return name_; }
    string path() const;

    // Opens and locks the file (nothing when it is open already). False (logged) when it cannot be opened
    // or created, or the lock cannot be had.
    bool open();
    // Releases the lock and closes the file.
    void close();
    bool isOpen() const { return fd_ != nullptr; }
    // The file was created by the last open.
    bool isNew() const { return new_; }

    // Reads the record: its version, then body(stream) on a decoding stream. 1; 0 when the version or the
    // body cannot be read (logged with what as "<owner>::<what>() ERROR routing version / registrations").
    int read(const std::function<int(KzStream&)>& body, const char* what);
    // Replaces the record by version 210 and what body(stream) writes (see above). 1; 0 (logged) when
    // the body cannot be encoded or the new file cannot be written, synced or renamed: the old record
    // stays.
    int replace(const std::function<int(KzStream&)>& body, const char* what);

private:
    bool lockOpenFile();
    bool sameFileAsPath() const;

    string owner_;
    string name_;
    string directory_{"/tmp/spool"};
    std::unique_ptr<FileDesc> fd_;
    bool new_ = false;
};
