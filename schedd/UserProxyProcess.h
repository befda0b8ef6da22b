// UserProxyProcess: one kzuserproxy child of the job manager, the job owner's hands for the job's cluster
// files. The child is started as root with "-i" and a mode ("-rw" copy, "-d" delete), takes the owner's
// credential from its first record and restarts itself as the owner; the job manager then writes the file
// lists and reads the child's final acknowledgement (helpers/kzuserproxy/README.md has the records). The
// child's standard input and output are XDR record streams (4096-byte buffers, protocol version 210); its
// standard error is read into the error text when it has ended.
//
// One object serves one task and is used on one thread: copyLocalFiles, deleteFiles, sendFiles or
// receiveFiles start the child, do the exchange and end it (the pipes closed, then SIGTERM after a bounded
// wait), so nothing of the child outlives the call.
//
// The relay (sendFiles, receiveFiles) moves a job's cluster files between the child and a transaction
// stream to another cluster's job manager, file by file: per file the sending side's ready flag, the
// receiving side's ready flag, then, when both were 1, the file in NetFile's form, passed on while it
// arrives (PipedNetFile); no file of the job manager ever holds the bytes. Each side builds the names from
// its own copy of the job, so the name list never travels.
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
    // A child for the relay with another cluster's job manager on stream (mode "-r" or "-w"), or for a
    // reparse (the reparse argument; code 100 or 140 selects the job's encoding, -1 for file work).
    UserProxyProcess(NetRecordStream* stream, const char* mode, Job* job, string& error, int code);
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

    // The relay. sendInputFiles: the input files' local names for a job submitted on this cluster (or
    // without cluster information), else their remote names; sendOutputFiles: the output files' remote
    // names. receiveOutputFiles: the output files' local names; receiveInputFiles: the input files' remote
    // names, with the child of a reparse when this object started one, else with a new child. 0 every file
    // went; -1 a side was not ready while the streams still work; -2 a child, pipe or stream failure (the
    // text in error).
    int sendInputFiles();
    int sendOutputFiles();
    int receiveInputFiles();
    int receiveOutputFiles();
    int sendFiles(const Vector<string>& names);
    // spawn 1: a new child; 0: the child this object started already, whose identity is set.
    int receiveFiles(const Vector<string>& names, int spawn);
    int transmitFilesFromChild(const Vector<string>& names);
    int transmitFilesToChild(const Vector<string>& names, int identify);

    // The reparse of a job command file as the owner (the object made with the reparse argument): the
    // identity, the file down the pipe (NetFile's form), the child's job flag (1 a job follows, 2 it did
    // not parse, 3 another number of steps), the parsed job. keep_child 1 leaves the child waiting for the
    // file lists of its file mode (receiveInputFiles then uses it). 0, -2 the child did not take the
    // owner's identity, -1 the file could not be sent, -3 no job came back (the reason in error; for a
    // file that did not parse, the child's own messages).
    int mergeJobObjects(const char* job_command_file, int keep_child);
    int sendUsersJCF(const string& job_command_file);
    int getJobObject();
    int routeJobObject();
    // The job the reparse made (null before), the caller's to read until this object goes.
    Job* parsedJob() const { return parsed_.get(); }

    // The exchange's steps (public for their log lines and tests).
    int spawnChild();
    int giveChildIdentity();
    int receiveAck(const char* action);
    void childTermination();

private:
    // Appends the catalogue message (set 56) with the local machine's name and logs it.
    void fail(int number, const char* text, ...);
    int writeLists(const std::vector<const Vector<string>*>& lists);
    // One int from the child's next record; false when it cannot be read.
    bool readChildInt(int& value);
    // One int on the transaction stream in a record of its own, and the other side's ready flag for the
    // file name read from its next record (a failure appends 8394-880).
    bool writeStreamInt(int value);
    bool readStreamInt(int& value, const char* name);
    // Passes one file between the child and the transaction stream (to_stream: from the child); on a
    // failure the reason goes into the error text and the stream that failed is marked lost. 0 or -2.
    int relayFile(const char* name, bool to_stream, bool& child_lost, bool& stream_lost);

    NetRecordStream* stream_ = nullptr;
    int code_ = 0;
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
    // Set by a failure: the child's standard error then goes into the error text when it has ended.
    bool failed_ = false;
    struct JobDeleter {
        void operator()(Job* job) const;
    };
    std::unique_ptr<Job, JobDeleter> parsed_;
};
