// JobArrival: jobs entering the job manager from the submit command. GetJobid hands out a job number (none
// while the job manager is drained); JobArrived brings the job: the job manager checks that the job is the
// authenticated submitter's own (its groups too) and carries a number it handed out, enters it into the
// trees, writes it to the job queue file as arriving, acknowledges it (A1), receives its executables and
// job command file into the spool, makes its finished record and its files durable in one round of syncs
// (shared with concurrent arrivals), acknowledges again (A2), and reports the new job to the negotiator and
// the registered schedulers. A failure at any stage takes out what the arrival made. It also holds the
// outcomes that reach beyond an arrival: a job that cannot run (not run) and a job put on user hold.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "kzrapi/base/kzstring.h"

class ApiNotices;
class DrainControl;
class FileDesc;
class Job;
class JobStore;
class KzNetProcess;
class ManagerLinks;
class RemoteJobs;
class ScheddRegistrations;
class NetRecordStream;
class Spool;

class JobArrival {
public:
    JobArrival(KzNetProcess& frame, JobStore& store, Spool& spool, ManagerLinks& links, DrainControl& drain,
               ScheddRegistrations& registrations);
    ~JobArrival();
    JobArrival(const JobArrival&) = delete;
    JobArrival& operator=(const JobArrival&) = delete;

    JobStore& store() { return store_; }
    DrainControl& drain() { return drain_; }
    Spool& spool() { return spool_; }
    ManagerLinks& links() { return links_; }
    ScheddRegistrations& registrations() { return registrations_; }
    KzNetProcess& frame() { return frame_; }
    // The services for jobs between clusters.
    RemoteJobs& remote() { return *remote_; }

    // The whole arrival on the submitter's stream; the submitter learns the outcome from the
    // acknowledgements.
    void jobArrivedFromSubmit(NetRecordStream& stream);
    // The file receipts: 1 received, 0 failed (what was received is removed again).
    int receiveSubmitExecutables(NetRecordStream& stream, Job* job);
    int receiveSubmitUsersJCF(NetRecordStream& stream, Job* job);
    // The names of a received file, and the file opened for it (null on failure): mode 0700, never through
    // a symbolic link.
    FileDesc* initReceiveSubmitExecutable(int number, int index, string& temporary, string& final_name);
    FileDesc* initReceiveSubmitUsersJCF(int number, string& name);
    // The job cannot run: every step Not Run with the message.
    void dontRun(Job* job, const string& message);
    // Every step on user hold, the job queue file updated, the administrators (the first time) or the owner
    // mailed.
    // reason, when given, says why (logged and mailed with the catalogue line).
    void putJobOnUserHold(Job* job, const std::string& reason = std::string());

    // The notices to API processes (dontRun tells each step's); none until attached.
    void attach(ApiNotices& api) { api_ = &api; }

private:
    KzNetProcess& frame_;
    ApiNotices* api_ = nullptr;
    JobStore& store_;
    Spool& spool_;
    ManagerLinks& links_;
    DrainControl& drain_;
    ScheddRegistrations& registrations_;
    std::unique_ptr<RemoteJobs> remote_;
    std::atomic<int> credential_failures_{0};
    // The arrival and notification counters.
    int arrival_counters_[5] = {};
};
