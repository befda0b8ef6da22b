// The job manager's job objects. KwJobStructure adds to the framework's Job what the job manager keeps of
// a job: the cluster-file flags of a job whose input and output files are copied between clusters, and the
// spool-move bookkeeping. KwJob is the class the job manager's job factory makes (KwJob::createKwJob), so
// every job decoded or built inside the job manager is one.
#pragma once

#include <functional>
#include <memory>

#include "kzrapi/model/Job.h"

class NetRecordStream;
class UserProxyProcess;

// Specifications of the job manager's job items.
constexpr KZ_Specification KZ_JOB_CLUSTER_FILE_FLAGS = 22022;
constexpr KZ_Specification KZ_JOB_MOVESPOOL_STEP_COUNT = 22024;

class KwJobStructure : public Job {
public:
    // Bits of the cluster-file flags.
    static constexpr long long CLUSTER_FILES_STORED = 0x1;
    static constexpr long long CLUSTER_INPUT_COPIED = 0x2;
    static constexpr long long CLUSTER_OUTPUT_COPIED = 0x4;

    // The command word of the streams on which the job's cluster-file items travel.
    static constexpr unsigned int CLUSTER_ROUTE = 0x26000000;

    KwJobStructure() = default;
    ~KwJobStructure() override = default;

    const char* type_name() const override { return "KwJob"; }

    using Job::fetch;
    Element* fetch(KZ_Specification specification) override;
    int insert(KZ_Specification specification, Element* value) override;
    int encode(KzStream& stream) override;

    long long clusterFileFlags() const { return cluster_file_flags_; }
    void clusterFileFlags(long long v) { cluster_file_flags_ = v; }
    int movespoolStepCount() const { return movespool_step_count_; }
    void movespoolStepCount(int v) { movespool_step_count_ = v; }
    int movespoolReply() const { return movespool_reply_; }
    void movespoolReply(int v) { movespool_reply_ = v; }
    const string& movespoolRequester() const { return movespool_requester_; }
    void movespoolRequester(const string& v) { movespool_requester_ = v; }

private:
    long long cluster_file_flags_ = 0;
    int movespool_step_count_ = 0;
    // Not stored and not encoded: handed back in the spool move's answer.
    int movespool_reply_ = 0;
    string movespool_requester_;
};

class KwJob : public KwJobStructure {
public:
    KwJob() = default;

    // Copies the job's cluster input files on this cluster, each pair whose names differ from its local to
    // its remote name, as the owner (a kzuserproxy child; proxy is reserved for a child that exists
    // already, null starts one). Before the copy the input-copied bit is set and, for a job stored in the
    // job queue (bit 0x1), written there through rewrite (< 0 failure: the bit is cleared again, error gets
    // "Cannot update job %s in JobQueue.\n", -2), so that a restarted job manager still deletes the copies.
    // 0 when there was nothing to copy or every copy was made; otherwise error holds the text.
    int copyLocalClusterInputFiles(UserProxyProcess* proxy, string& error,
                                   const std::function<int()>& rewrite);
    // The cluster files between two clusters' job managers over stream (the owner's kzuserproxy children
    // relay them, UserProxyProcess.h): 0 every file went (or the job names none), -1 a side was not ready
    // while the stream still works, -2 a failure (error holds the text).
    // sendClusterInputFiles: the sending side of a remote job's transfer. receiveClusterInputFiles: the
    // receiving side; the input-copied bit is set first (so that the copies are deleted with the job).
    int sendClusterInputFiles(NetRecordStream& stream, string& error);
    int receiveClusterInputFiles(UserProxyProcess* proxy, NetRecordStream& stream, string& error);
    // The output files of a job from another cluster, sent back when it has ended; the caller sets the
    // output-copied bit once the receiver has confirmed every file (setOutputCopied).
    int sendClusterOutputFiles(NetRecordStream& stream, string& error);
    int receiveClusterOutputFiles(NetRecordStream& stream, string& error);
    void setOutputCopied() { clusterFileFlags(clusterFileFlags() | CLUSTER_OUTPUT_COPIED); }
    // The reparse of a job from another cluster: its job command file (the spool copy at
    // job_command_file) parsed again as the owner by a kzuserproxy child with this cluster's reading
    // (KwJob::resolvePathNames takes from it what it decides). file_mode ("-w" for a received job) follows
    // the reparse argument when the job has cluster input files: the child then stays for them, in
    // *proxy. A job whose reparse fields (submit directory, executable, submitting host) hold white space
    // or are empty is refused before a child starts. 0; -1 the file could not be sent; -2 no child, or it
    // did not take the owner's identity; -3 no job came back (another number of steps, a file that did
    // not parse, or cluster file lists that differ). error holds the reasons.
    int startUserProxy(NetRecordStream& stream, string& error, std::unique_ptr<UserProxyProcess>& proxy,
                       const string& file_mode, const string& job_command_file);
    // The cluster files as this cluster reads the job command file: the remote names from the reparsed
    // job, the local names (the submitting cluster's) kept. 0, or -1 when the lists differ in length.
    int resolvePathNames(const Job& reparsed);

    // Deletes the copies as the owner: the input files' when the input-copied bit is set, the output
    // files' when the output-copied bit is; for a job submitted on another cluster every remote name, for
    // one of this cluster the remote names that differ from their local names. Both bits are cleared
    // whatever the outcome. 0, or non-zero with error.
    int deleteClusterFiles(string& error);

    // The job manager's job allocator (Job::_allocFcn).
    static Job* createKwJob();
};
