// KzNetProcess: the daemon frame as the daemons derive from it. It adds to NetProcess the signal handlers
// (registerSignal, handleSighup ...) and the framework's default hooks that the daemons override.
//
// Signals: set_sigs() registers the signals whose handlers the frame calls (the frame's own set_sigs
// registers SIGHUP, SIGINT, SIGQUIT and SIGTERM; a daemon's override registers its own list instead).
// The handlers run on a handler thread in ordinary thread context (SignalThread.h), holding the control
// lock and not the configuration lock. Defaults:
//   handleSighup: takes the configuration lock for writing, reads the cluster configuration again
//     (rereadConfiguration: a failed reading keeps the configuration in force), runs init_params() again,
//     releases the lock; a daemon's own handleSighup does the same steps around its own;
//   handleSigterm, handleSigint, handleSigquit: log the signal and exit(0);
//   handleSigtstp, handleSigusr1, handleSigusr2, handleSigcont, handleSigpipe: nothing.
// SIGPIPE is always ignored (a registered SIGPIPE never reaches its handler).
#pragma once

#include "kzrapi/net/NetProcess.h"

class KzMCluster;
class OutboundTransAction;
class KzSwitchAdapter;
class Step;

class KzNetProcess : public NetProcess {
public:
    explicit KzNetProcess(int flag = 1);
    ~KzNetProcess() override;

    // Makes the frame call the handler of sig. 0, or -1 (logged) for a signal the frame does not handle.
    int registerSignal(int sig);
    void set_sigs() override;
    void handleSignal(int sig) override;

    virtual void handleSighup();
    virtual void handleSigterm();
    virtual void handleSigint();
    virtual void handleSigquit();
    virtual void handleSigtstp() {}
    virtual void handleSigusr1() {}
    virtual void handleSigusr2() {}
    virtual void handleSigcont() {}
    virtual void handleSigpipe() {}

    // Default hooks of the framework.
    // The manager named has not taken a connection for seconds, longer than its silence threshold (the
    // settings' cm_timeout and regmgr_timeout); called on the manager's queue thread, once per threshold
    // while it stays silent (CMStreamQueue, "Silence").
    virtual void regmgrRecovery(string, int) {}
    virtual void resdRecovery(string, int) {}
    virtual void cmRecovery(string, int) {}
    virtual void adapterFailure(KzSwitchAdapter*) {}
    virtual void adapterRecovery(KzSwitchAdapter*) {}
    virtual void set_reconfig_adapters() {}
    virtual void clear_reconfig_adapters() {}
    virtual int get_reconfig_adapters() { return 0; }
    virtual void set_dynamic_adapters() {}
    virtual void clear_dynamic_adapters() {}
    virtual int get_dynamic_adapters() { return 0; }
    virtual int statusUpdateAck(int ack, Step*) { return ack; }
    // The name of the user the process runs as.
    virtual string getProcessUidName() { return process_uid_name_; }
    virtual const char* myDCEName() { return "KzNetProcess_DCE"; }
    virtual int switchTableIndex() { return 0; }
    virtual void sendRemoteMail(string&, string&, string&, string&, string*) {}
    virtual void sendLocalMailAdmin(string&, string&, string&, string&, string&) {}
    virtual void startClusterDownThread(KzMCluster*) {}
    virtual void startClusterUpThread(KzMCluster*) {}
    // The orphan check of the daemons' timers; the frame's does nothing.
    virtual void check_orphan() {}

    // The queues to the managers: the queue owns t from now on. 1 when queued; 0 when no manager is known
    // (or the frame is shut down), and t is released.
    virtual int queueNegotiator(OutboundTransAction* t);
    virtual int queueCollector(OutboundTransAction* t);
    virtual int queueResourceManager(OutboundTransAction* t);
    virtual int queueRegionalManager(OutboundTransAction* t);
    // The frame's manager queues (NetProcess::init_queues), and the recovery hooks on their silence.
    void init_queues() override;
    // The region manager queue's port from the settings.
    virtual void init_regional_manager_queues();
    // Points the region manager queue at machine (null: no region manager).
    virtual void reset_regional_manager_queues(Machine* machine);
    // The frame's parameters (NetProcess::init_params), then do_init_params().
    void init_params() override;
    // Sets the region manager up from the configuration; the frame's knows none.
    virtual void init_regional_manager() {}
    // The parameters a daemon takes at every configuration, beyond the frame's own; nothing by default.
    virtual void do_init_params() {}
    // The speed of this machine (SPEED of its configuration, 1.0 when not set) and the factor by which its
    // measured CPU times are scaled (the same value).
    double getMachineSpeed();
    float getMachineFactor();
    // The cluster's central manager or resource manager is now on host: the settings and the queues follow.
    virtual void cmChange(string host);
    virtual void resdChange(string host);

    // The managers' host names (the sender filters compare the authenticated sender's host with them,
    // Machine::nameCompare).
    string centralManagerName();
    string resourceManagerName();
    string regionManagerName();

protected:
    string process_uid_name_;
};
