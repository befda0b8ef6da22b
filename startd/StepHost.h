// StepHost: what the execution daemon's steps, their starters, the statuses they send and the tree's
// payloads ask of the daemon around them: the step table, the terminated directory and the job counters,
// the shutdown state, the directories and the starter program, and the node's process tracking.
//
// The framework builds those objects from the wire (the step and payload factories), so they cannot be
// handed what they use when they are made: the daemon object sets itself as their host once, before it
// serves a transaction, and clears it when it ends; tests set their own.
#pragma once

#include "kzrapi/base/kzstring.h"

class JobCounters;
class ShutdownControl;
class StartdLinuxCpuAffinity;
class OutboundTransAction;
class StarterTable;
class StartdNetworkManager;
class TerminatedSteps;

class StepHost {
public:
    virtual ~StepHost() = default;

    static void setHost(StepHost* host);
    // The host set; null before and after the daemon.
    static StepHost* host();

    // ---- The components.
    virtual StarterTable& starterTableRef() = 0;
    virtual TerminatedSteps& terminatedSteps() = 0;
    virtual JobCounters& jobCounters() = 0;
    virtual ShutdownControl& shutdownControl() = 0;
    virtual bool isShuttingDown() const = 0;

    // ---- Directories, the starter program and the node.
    virtual string executeDirectory() = 0;
    virtual string commDirectory() = 0;
    virtual void form_logfilename(string& name) = 0;
    virtual const string& starterProgram() const = 0;
    // The "-C" value of the starter's command line (empty: none).
    virtual string starterExtraArgument() const = 0;
    virtual float machineSpeedFactor() const = 0;
    // The node's number of networks (its aggregate adapters), counted once and kept until a reconfiguration.
    virtual int numberOfNetworks() const = 0;
    // The allocation of adapter resources for the steps' network tables.
    virtual StartdNetworkManager& networkManager() = 0;
    // The CPU affinity table (made by the daemon's configuration; null before).
    virtual StartdLinuxCpuAffinity* cpuAffinity() = 0;
    // The host's affinity table when the cluster's mode binds starters ("PHYSICAL" or "LOGICAL"), else null
    // (also without a host).
    static StartdLinuxCpuAffinity* bindingCpuAffinity();
    // The context timer is woken (unless shutting down) without forcing a machine report.
    virtual void wakeContextTimer() = 0;
    // Queues a transaction to the central manager's negotiator.
    virtual int queueNegotiator(OutboundTransAction* t) = 0;

    // ---- The steps' ends (the starter log, an I/O error).
    virtual void removeJob(const string& step_id) = 0;
    virtual void clean_starter_log(int pid) = 0;
    virtual void handleIOerror() = 0;
    virtual void drainStartd() = 0;

    // ---- Process tracking: 0, or -1 (see Startd.h).
    virtual void kill_starter_tree(int starter_pid) = 0;
    virtual int process_tracking_register_job(int starter_pid) = 0;
    // The job tracked for a starter that is gone goes on under the step's recovery starter.
    virtual int process_tracking_rekey_job(int old_starter_pid, int new_starter_pid) = 0;
    virtual int process_tracking_kill_job(int starter_pid) = 0;
    virtual int process_tracking_suspend_job(int pid, int ignore_state) = 0;
    virtual int process_tracking_resume_job(int pid, int ignore_state) = 0;
    virtual int process_tracking_set_state(int pid, int state) = 0;
};
