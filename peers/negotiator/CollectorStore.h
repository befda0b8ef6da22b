// CollectorStore: what the central manager has been told by the job managers and the execution daemons,
// kept in memory: the machine record of each job manager (by machine name), the jobs each job manager
// reported (by the job manager's authenticated host, then job id), the job managers that announced their
// shutdown, and the machine reports and shutdowns of the execution daemons.
//
// The store holds one reference on every machine and job it keeps and releases it when the object is
// replaced or forgotten. Every operation takes the store's lock, so the connection threads and a later
// scheduling thread may use it at once.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/kzstring.h"

class Job;
class KzMachine;

class CollectorStore {
public:
    CollectorStore() = default;
    ~CollectorStore();
    CollectorStore(const CollectorStore&) = delete;
    CollectorStore& operator=(const CollectorStore&) = delete;

    // Keeps the machine record sent by the job manager on host, replacing one of the same machine name; the
    // store takes a reference of its own. The host is no longer marked as shut down.
    void keepMachine(const string& host, KzMachine* machine);
    // Keeps the job reported by the job manager on host, replacing one of the same id from that job manager
    // (a report sent again after a lost acknowledgement); the store takes a reference of its own.
    void keepJob(const string& host, Job* job);
    // The job reported by the job manager on from is now the one on to's (a spool move). True when it was
    // kept.
    bool moveJob(const string& job_id, const string& from, const string& to);
    // Forgets every job of the job manager on host; answers how many there were. The host is no longer
    // marked as shut down (a job manager resets the central manager when it starts).
    int forgetJobs(const string& host);
    // The job managers the resource manager fenced: nothing is taken from them.
    void fence(const string& host, bool fenced);
    bool isFenced(const string& host) const;
    // Marks the job manager on host as shut down.
    void recordShutdown(const string& host);
    // Keeps the machine an execution daemon on host reported (by machine name, replacing the one before);
    // the store takes a reference of its own. The execution daemon is no longer marked as shut down.
    void keepStartdMachine(const string& host, KzMachine* machine);
    // Marks the execution daemon on host as shut down.
    void recordStartdShutdown(const string& host);
    int startdMachineCount() const;
    bool isStartdShutDown(const string& host) const;

    int machineCount() const;
    // Every machine known, each held for the caller, in name order: the execution daemons' reports, then
    // the job managers' records of machines no execution daemon reported.
    std::vector<Ref<KzMachine>> machines() const;
    int jobCount(const string& host) const;
    bool isShutDown(const string& host) const;

private:
    mutable std::mutex lock_;
    std::map<std::string, Ref<KzMachine>> machines_;
    std::map<std::string, std::map<std::string, Ref<Job>>> jobs_;
    std::set<std::string> fenced_;
    std::set<std::string> shut_down_;
    std::map<std::string, Ref<KzMachine>> startd_machines_;
    std::set<std::string> startd_shut_down_;
};
