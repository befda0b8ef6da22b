// TaskKeeper: the record a task's keeper leaves in its step's directory, so that a task and its exit status
// outlive the starter that started it.
//
// Each task of a step is run through a keeper: the starter's child (the OwnerTask's process) that forks
// the task, stays root, ignores the signals the step's orders send to the task's process group and waits
// for the task. It writes its record twice, each time whole under a temporary name and then renamed:
// "run <keeper pid> <task pid>" before the task runs, and "end <keeper pid> <task pid> <wait status> <user
// seconds> <user microseconds> <system seconds> <system microseconds> <max rss>" once the task has ended;
// then it ends the way the task ended (the same exit code or signal), so that the starter that waits for
// it sees the task's own status.
//
// The records are in <step directory>/.keepers/task.<n>; the directory is root's (0755), inside the
// owner's step directory, and a record is taken only from a regular root-owned file of one link that no
// one else may write, reached without following a link: the step's owner cannot forge the status of a
// task. A recovery starter (-r) finds the tasks of a starter that is gone through these records.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace keeper {

constexpr const char* kDirectory = ".keepers";

struct Record {
    std::string name;  // the record's file name (task.<n>)
    bool ended = false;
    pid_t keeper = -1;
    pid_t task = -1;
    int status = 0;
    long long utime_sec = 0;
    long long utime_usec = 0;
    long long stime_sec = 0;
    long long stime_usec = 0;
    long long maxrss = 0;
};

// <step directory>/.keepers
std::string directory(const std::string& step_dir);
// The record path of task n (the keeper writes it; the temporary name is the path followed by ".new").
std::string recordPath(const std::string& step_dir, int n);
// Makes the records' directory (root's, 0755) afresh: false with the reason when something else stands in
// its place that cannot be removed.
bool makeDirectory(const std::string& step_dir, std::string& why);
// Removes the records and their directory.
void removeDirectory(const std::string& step_dir);
// Every trusted record of the step (none when the directory is missing or not root's).
std::vector<Record> readAll(const std::string& step_dir);
// One record by name: false when it is missing, cannot be trusted or does not parse.
bool read(const std::string& step_dir, const std::string& name, Record& out);
// Parses a record's text.
bool parse(const std::string& text, Record& out);
// Whether pid is still the keeper that wrote a record: a root process leading a session and process group
// of its own (the keeper's setsid), also when it has ended and waits to be collected.
bool isKeeper(pid_t pid);
// The keepers of the step that have not written their end and still run.
std::vector<pid_t> liveKeepers(const std::string& step_dir);
// Kills the process group (the keeper and its task) of every keeper of the step that has not written its
// end: the number killed.
int killAll(const std::string& step_dir);

// In the keeper (a child of a multi-threaded starter: only system calls): writes the record, "run" when
// ended is false. Paths were made before the fork.
void writeRecord(const char* path, const char* temp, bool ended, pid_t keeper, pid_t task, int status,
                 const struct rusage* usage);

}  // namespace keeper
