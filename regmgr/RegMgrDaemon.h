// RegMgrDaemon: Kelda_region_mgr, the region manager. One object per process (RegMgrDaemon::theRegMgr),
// the region manager's subclass of the daemon frame.
//
// It owns the region manager's components (RegMgrComponents.h: the adapter status path, the subnets, the
// region machine list, the heartbeat pairing, reception and status management, the reports), its two
// timers (the status management timer, every adapter heartbeat interval; the region update timer, every
// machine update interval) and its stream listener. The members named after the region manager's
// operations forward to the components.
//
// Start-up (the frame's hook order): initialize fills the command table (RegMgrCommands.cpp); config reads
// the parameters and builds this host's adapters from its machine stanza, then logs the banner;
// startThreads starts the stream listener, the Unix-domain stream listener in the communication directory,
// the heartbeat listen, adapter status update and send-status threads and the status management timer,
// queues the announcements (189 to the master, 189 and 208 to the resource manager) and logs the
// configuration block. SIGHUP reads the configuration again and repeats the announcements; SIGUSR2 dumps
// the status path, the subnets and the region machine list; SIGTERM, SIGINT and SIGQUIT end the process
// with exit code 0.
//
// Lock order: LockOrder.h.
#pragma once

#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/net/ListenInfo.h"
#include "regmgr/RegMgrComponents.h"
#include "regmgr/RegionUpdateTimer.h"
#include "regmgr/StatusManager.h"

class Machine;
class RegMgrMachine;

class RegMgrDaemon : public KzNetProcess {
public:
    static RegMgrDaemon* theRegMgr;

    explicit RegMgrDaemon(int flag = 1);
    ~RegMgrDaemon() override;

    // ---- Frame hooks.
    int startThreads() override;
    int initialize(int argc, char** argv) override;
    int config() override;
    void set_sigs() override;
    const char* netprocessService() override;
    int netprocessStreamPort() override;
    int netprocessDgramPort() override { return 0; }
    const char* netprocessUnixPath() override;
    const char* myName() override;
    const char* myDebugName() override { return "regm_debug"; }
    void init_params() override;
    int transactionOrigin() override { return KIND_REGION_MANAGER; }
    KzConfig* allocateConfig() override;
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    void handleSigusr2() override;

    // ---- The daemon's own operations.
    // Ends the process with exit code 0.
    [[noreturn]] void shutdown();
    // SIGHUP: the configuration again, the parameters, the announcements, the dumps.
    void reconfig();
    // The configuration block (D_STEP and D_SCHEDULER).
    void printConfig();
    int startRegionalManagerConnectionThread();
    int startHeartbeatListenThread();
    int startAdapterStatusUpdateThread();
    int startSendAdapterStatusThread();
    // Queues the keep-alive (208) to the resource manager.
    void updateRegionInfo();

    // ---- Forwarders to the components.
    void dumpRegionMachineNames() { components_.machines.dumpRegionMachineNames(); }
    void addRegionMachine(const string& name) { components_.machines.addRegionMachine(name); }
    int removeRegionMachine(const string& name) { return components_.machines.removeRegionMachine(name); }
    void dumpSubnets() { components_.subnets.dumpSubnets(); }
    void dumpAdapterStatusPath() { components_.path.dumpAdapterStatusPath(); }
    int generateHeartbeatMap(RegMgrMachine* machine);
    RegMgrComponents& components() { return components_; }
    StatusManagementTimer& statusManagementTimer() { return status_timer_; }
    RegionUpdateTimer& regionUpdateTimer() { return region_timer_; }

    // The machine allocator of this process: every machine is a RegMgrMachine.
    static Machine* allocRegMgrMachine(const string& name);

private:
    // Fills the command table (RegMgrCommands.cpp).
    void registerCommands();
    // The three dumps, in the order adapter status path, subnets, region machine list.
    void dumpAll();
    int startThread(void (*entry)(void*), const char* name);
    static void heartbeatListenEntry(void* self);
    static void adapterStatusUpdateEntry(void* self);
    static void sendAdapterStatusEntry(void* self);

    RegMgrComponents components_;
    StatusManagementTimer status_timer_;
    RegionUpdateTimer region_timer_;
    InetListenInfo stream_listener_;
    string unix_path_;
    bool unix_path_set_ = false;
    string heartbeat_thread_name_;
};
