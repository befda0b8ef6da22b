// StatusFile: the status file of a step on an execution node, job_status.<step id> in the execution daemon's
// execute directory. The daemon and the step's starter both write it; after a restart the daemon rebuilds
// its steps from it, and after the step's end it moves to the terminated directory.
//
// The file is a set of typed records, each found by its kind (StatusFile::Kind). Layout: the 8 bytes
// "KZSTATF1", then for each record its kind and its length (32-bit, host order: the file never leaves the
// node) and its bytes. Every operation opens the file, takes an advisory lock on it (shared to read,
// exclusive to write), reads or rewrites it in place and closes it, so the daemon and the starter may write
// the same file; a record written again replaces the earlier one. A batch of records is one operation.
//
// The status file also records its step's Status state as it changes (StatusRecorder): a step whose Status
// points at its file cannot change state without the file knowing it.
//
// UsageFile: job_usage.<step id> beside it, the step's dispatch usage as one encoded record.
//
// Step ids become file names: an id that is empty, holds a "/" or is "." or ".." is refused (see
// validStepId) and no file is made for it.
#pragma once

#include <vector>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/model/Status.h"
#include "kzrapi/model/Usage.h"

class StatusFile : public StatusRecorder {
public:
    // Record kinds.
    enum Kind : int {
        OWNER_UID = 0,
        STATE = 1,           // the Status state code (the Status writes it)
        JOB_RUSAGE = 2,      // rusage64 of the step's tasks (the starter)
        STARTER_RUSAGE = 3,  // rusage64 of the starter itself (the starter)
        START_TIME = 4,      // the Status start time (the Status writes it)
        STARTER_PID = 6,
        INITIATOR_COUNT = 13,
        JOB_CPU_HARD = 14,
        JOB_CPU_SOFT = 15,
        DISPATCH_TIME = 18,
        STEP_VALUE = 19,
        // The step's latest checkpoint, written by the execution daemon of its primary node at the
        // checkpoint's start and end (32-bit ints): its start time (seconds since the epoch; 0 when the
        // step has taken none), its end time (0 while it runs) and its return code (0 success).
        CKPT_START_TIME = 20,
        CKPT_END_TIME = 21,
        CKPT_RETURN_CODE = 22,
        PRIMARY_NODE = 23,
        JOB_KEY = 24,
        TREE_LEVEL = 26,
        HIERARCHICAL_STATE = 27,
        CHILD_COUNT = 28,
        WALL_CLOCK_ENFORCED = 29,
        WINDOW_RELEASE = 30,
        NETWORK_TABLE_COUNT = 31,
        // The SMT switch a step made (the execution daemon): three ints, the node's boot SMT state, the
        // step's node usage and its SMT request, so that a restarted daemon knows what to put back.
        SMT_SETTING = 40,
        MESSAGE = 101,
        CLASS_NAME = 105,
        SCHEDD_HOST = 107,
        PARENT_NODE = 108,
        CHILD_LIST = 109,
        NETWORK_TABLE_DATA = 110,
    };
    // Results.
    enum Result : int { OK = 0, EXISTS = 1, ERROR = 2, MISSING = 3 };

    static constexpr const char* kPrefix = "job_status";

    // The status file of step_id in directory (see validStepId: an invalid id gives a file that refuses
    // every operation with ERROR).
    StatusFile(const string& directory, const string& step_id);
    // The status file at path.
    explicit StatusFile(const string& path);
    ~StatusFile() override = default;

    // Whether a step id may name files: not empty, no "/", not "." or "..".
    static bool validStepId(const string& id);
    // directory/job_status.<step id>.
    static string fileName(const string& directory, const string& step_id);

    const string& fileName() const { return path_; }
    bool valid() const { return !path_.empty(); }
    // 1 when the file exists.
    int fileExists() const;
    // Makes the file (mode 0644): OK, EXISTS when it exists already, ERROR.
    int create();
    // Removes the file; OK, or ERROR (a missing file is OK).
    int remove();

    using Records = std::vector<std::pair<int, std::vector<unsigned char>>>;

    // Records written together (save(const Batch&)): one open, one lock and one rewrite of the file for
    // all of them, where one save each would take one of each per record.
    class Batch {
    public:
        Batch& add(int kind, const void* data, size_t length);
        Batch& add(int kind, int value) { return add(kind, &value, sizeof value); }
        Batch& add(int kind, long long value) { return add(kind, &value, sizeof value); }
        Batch& add(int kind, const string& value) {
            return add(kind, value.data(), static_cast<size_t>(value.length()));
        }
        const Records& records() const { return records_; }

    private:
        Records records_;
    };

    // Writes one record: OK or ERROR.
    int save(int kind, const void* data, size_t length);
    // Writes every record of the batch at once, in its order (a kind given twice keeps the later): OK or
    // ERROR (nothing is written when a record is too long or the file cannot be read).
    int save(const Batch& batch);
    int save(int kind, int value) { return save(kind, &value, sizeof value); }
    int save(int kind, long long value) { return save(kind, &value, sizeof value); }
    int save(int kind, const string& value) {
        return save(kind, value.data(), static_cast<size_t>(value.length()));
    }
    int save(int kind, const rusage64& value) { return save(kind, &value, sizeof value); }

    // Reads one record: OK, MISSING when the file has none of that kind (or of another length than asked),
    // ERROR when the file cannot be read.
    // Each reads the whole file (a one-record Snapshot).
    int restore(int kind, std::vector<unsigned char>& data) const;
    int restore(int kind, int& value) const;
    int restore(int kind, long long& value) const;
    int restore(int kind, rusage64& value) const;
    int restore(int kind, string& value) const;

    // StatusRecorder.
    int recordState(int code) override { return save(STATE, code); }
    int recordStartTime(long long seconds) override { return save(START_TIME, seconds); }

    // Every record of the file read at once, under one shared lock: a reader that takes many records (the
    // daemon rebuilding a step after a restart) reads the file once, and sees one state of it. The
    // restore calls answer as the file's own would at the moment of the reading.
    class Snapshot {
    public:
        explicit Snapshot(const StatusFile& file);
        const string& fileName() const { return path_; }
        // OK when the file was read, ERROR when it could not be.
        int result() const { return result_; }
        int restore(int kind, std::vector<unsigned char>& data) const;
        int restore(int kind, int& value) const { return restore_fixed(kind, &value, sizeof value); }
        int restore(int kind, long long& value) const { return restore_fixed(kind, &value, sizeof value); }
        int restore(int kind, rusage64& value) const { return restore_fixed(kind, &value, sizeof value); }
        int restore(int kind, string& value) const;

    private:
        int restore_fixed(int kind, void* out, size_t length) const;

        string path_;
        int result_ = ERROR;
        Records records_;
    };

private:
    // Reads every record of the file under a shared lock: OK or ERROR.
    int read_file(Records& records) const;
    // Reads every record of an open, locked file; false when it is damaged.
    static bool read_records(int fd, Records& records);

    string path_;
};

class UsageFile {
public:
    static constexpr const char* kPrefix = "job_usage";
    // directory/job_usage.<step id> (empty for an invalid id).
    static string fileName(const string& directory, const string& step_id);

    UsageFile(const string& directory, const string& step_id) : path_(fileName(directory, step_id)) {}
    const string& fileName() const { return path_; }
    int fileExists() const;
    // Writes the usage (encoded, replacing the file): 0, or -1.
    int save(DispatchUsage& usage);
    // Reads it back into usage: 0, or -1.
    int restore(DispatchUsage& usage) const;
    int remove();

private:
    string path_;
};
