// UserProxyProcess: one kzuserproxy child of the job manager, the job owner's hands for the job's cluster
// files. The child is started as root with "-i" and a mode ("-rw" copy, "-d" delete), takes the owner's
// credential from its first record and restarts itself as the owner; the job manager then writes the file
// lists and reads the child's final acknowledgement (helpers/kzuserproxy/README.md has the records). The
// child's standard input and output are XDR record streams (4096-byte buffers, protocol version 210); its
// standard error is read into the error text when it has ended.
//
// One object serves one task and is used on one thread: copyLocalFiles or deleteFiles start the child,
// do the exchange and end it (SIGTERM, then a bounded wait), so nothing of the child outlives the call.
// Every failure appends one catalogue message to the caller's error text; the results are 0 success, -1 a
// file was refused while the pipes still work, -2 the child, a pipe or the owner's identity failed.
#pragma once

#include <memory>
#include <vector>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/lib/Vector.h"

class FileDesc;
class Job;
class NetRecordStream;
class Process;

class UserProxyProcess {
public:
    // mode: "-rw" or "-d"; the job's credential is the owner's identity; failures are appended to error.
    UserProxyProcess(const char* mode, Job* job, string& error);
    ~UserProxyProcess();
    UserProxyProcess(const UserProxyProcess&) = delete;
    UserProxyProcess& operator=(const UserProxyProcess&) = delete;

    // The program started: BIN of the configuration and "/kzuserproxy".
    const string& programPath() const { return path_; }

    // Copies each pair (source i to destination i) as the owner; pairs whose names are equal are left out
    // here already. 0 when every pair was copied (or none had to be).
    int copyLocalFiles(const Vector<string>& sources, const Vector<string>& destinations);
    // Removes the names as the owner; every name is tried. 0 when all went.
    int deleteFiles(const Vector<string>& names);

    // The exchange's steps (public for their log lines and tests).
    int spawnChild();
    int giveChildIdentity();
    int receiveAck(const char* action);
    void childTermination();

private:
    // Appends the catalogue message (set 56) with the local machine's name and logs it.
    void fail(int number, const char* text, ...);
    int writeLists(const std::vector<const Vector<string>*>& lists);

    string mode_;
    Job* job_;
    string& error_;
    string path_;
    string machine_;
    std::unique_ptr<Process> process_;
    FileDesc* fds_[3] = {nullptr, nullptr, nullptr};
    std::unique_ptr<NetRecordStream> request_;
    std::unique_ptr<NetRecordStream> reply_;
    bool reply_fresh_ = true;
};
