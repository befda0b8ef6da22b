// ResMgrDaemon: Kelda_resource_mgr, the resource manager daemon. One object per process
// (ResMgrDaemon::theResMgr), the resource manager's subclass of the daemon frame.
//
// It owns its components, each with its own state and lock (lock order: ResMgrLocks.h):
//   - the job and step mirror (JobMirror: the job tree "jobpath" and the step tree "steppath"),
//   - the machine table's operations and the update-queues lock (MachineTable, ResMgrMachine),
//   - the machine monitor (MachineMonitor with its interval timer),
//   - the scheduler registrations with their spool file and the events (rmdSchedulerRegistrationManager),
//   - the job key sets with their spool file (JobKeySetManager).
// Its transactions are handed the components (ResMgrComponents) through the command table, which
// ResMgrCommands.cpp fills in one place. The members named after the daemon's operations (reconfig,
// shutdown, monitor_machines, addJob ...) forward to the components.
//
// Start: the frame calls initialize (options, command table), config (parameters, spool, key sets,
// registrations, banner), set_sigs and startThreads (listeners, RESDnotify to the local master, the
// ResourceManagerUp event). SIGHUP reconfigures; SIGTERM, SIGQUIT and SIGINT, and a database connection pool
// that cannot be opened, end the process through shutdown, which first tells the registered schedulers
// that the resource manager is down.
#pragma once

#include <atomic>

#include "kzrapi/net/KzNetProcess.h"
#include "resmgr/ResMgrLocks.h"
#include "resmgr/FencedSchedds.h"
#include "resmgr/JobKeySetManager.h"
#include "resmgr/JobMirror.h"
#include "resmgr/MachineMonitor.h"
#include "resmgr/MachineTable.h"
#include "resmgr/ResMgrComponents.h"
#include "resmgr/rmdSchedulerRegistrationManager.h"

class ResMgrDaemon : public KzNetProcess {
public:
    static ResMgrDaemon* theResMgr;
    // The file name of the Unix-domain stream socket in the communication directory.
    static constexpr const char* kUnixStreamFileName = "resmgr_stream";

    ResMgrDaemon();
    ~ResMgrDaemon() override;

    // ---- Frame hooks.
    int startThreads() override;
    int initialize(int argc, char** argv) override;
    int config() override;
    void set_sigs() override;
    const char* netprocessService() override { return "ResourceManagerService"; }
    int netprocessStreamPort() override;
    int netprocessDgramPort() override { return 0; }
    const char* netprocessUnixPath() override;
    const char* myName() override { return "Kelda_resource_mgr"; }
    const char* myDebugName() override { return "resd_debug"; }
    int transactionOrigin() override { return KIND_RESOURCE_MANAGER; }
    void init_params() override;
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    [[noreturn]] void exit(int code) override;

    // The daemon keeps no link to a central manager.
    int init_cm() { return -1; }
    // Makes the local machine's record the resource manager's and marks it as reported. 0.
    int init_resd();

    // ---- The daemon's operations.
    void reconfig();
    // Tells the registered schedulers that the resource manager is down, stops the frame and ends the process
    // with code. A second call ends the process at once.
    [[noreturn]] void shutdown(int code = 0);
    void monitor_machines(int update) { monitor_.monitor_machines(update); }
    // The resource manager's own registration, with a reference for the caller.
    SchedulerRegistration* getMySchedulerRegistration() { return registry_.getMySchedulerRegistration(); }
    // The machine allocator of this process: every machine is a ResMgrMachine.
    static Machine* allocResMgrMachine(const string& name);

    // The job and step mirror.
    int addJob(Job* job) { return mirror_.addJob(job); }
    int updateJob(Job* job) { return mirror_.updateJob(job); }
    int deleteJob(const string& job_id) { return mirror_.deleteJob(job_id); }
    int updateStep(Step* step) { return mirror_.updateStep(step); }
    int changeJobMgr(const string& job_id, const string& host) { return mirror_.changeJobMgr(job_id, host); }

    // ---- The components.
    JobMirror& mirror() { return mirror_; }
    MachineTable& machines() { return machines_; }
    MachineMonitor& monitor() { return monitor_; }
    rmdSchedulerRegistrationManager& registry() { return registry_; }
    JobKeySetManager& keySets() { return keys_; }
    ResMgrComponents& components() { return components_; }

private:
    // Fills the command table (ResMgrCommands.cpp).
    void registerCommands();
    // Takes the configuration lock for writing in place of the shared hold the caller has (config), and
    // back.
    void configWriteLock(const char* fn);
    void configReadLock(const char* fn);

    JobMirror mirror_;
    MachineTable machines_;
    rmdSchedulerRegistrationManager registry_;
    JobKeySetManager keys_;
    FencedSchedds fences_;
    std::vector<string> fenced_at_start_;
    MachineMonitor monitor_{machines_, registry_, this};
    ResMgrComponents components_;
    string unix_path_;
    std::atomic<int> shutting_down_{0};
};
