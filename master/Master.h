// Master: Kelda_master, the master daemon of a node. One object per process (Master::theMaster), the
// master's subclass of the daemon frame.
//
// It owns its components: the daemon table (DaemonTable, with the DaemonProcess objects and their
// threads), the shutdown state (MasterShutdown), the restart timer; mail to the administrators goes
// through admin_mail (AdminMail.h). The members named after the master's operations (sigShutdown,
// moveDaemons, reconfigCmd ...) tie the components together; MasterCommands.cpp holds the whole command
// table, MasterStartup.cpp the configuration and start-up checks, Master.cpp and MasterExit.cpp the
// rest. Lock order: MasterLocks.h.
//
// Process start: main forks unless its first argument begins with "-f"; the parent waits until the child
// releases it (once the start-up checks have passed, at once with "-r") and then exits 0, or, when the child
// ends first, exits with the child's exit code, so that the caller sees a failed start. The child makes the
// Master and runs the frame: initialize (options, command table), the configuration, config (environment,
// init_params, start-up checks, the log file), set_sigs, startThreads (listeners, then the daemons).
#pragma once

#include <atomic>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/net/ListenInfo.h"
#include "kzrapi/thread/IntervalTimer.h"
#include "lib/SimpleVector.h"
#include "master/CkptOrderCommand.h"
#include "master/DaemonTable.h"
#include "master/FileSystemMonitor.h"
#include "master/ManagerElection.h"
#include "master/MasterShutdown.h"
#include "master/ScheddHostList.h"

class CtlParms;
class Master;

// Lowers every daemon's restart count once per interval (3600000 / RESTARTS_PER_HOUR ms).
class RestartTimer : public IntervalTimer {
public:
    explicit RestartTimer(Master& master) : IntervalTimer(0, "RestartTimer"), master_(master) {}
    ~RestartTimer() override { stop(); }
    void IntervalAction() override;

private:
    Master& master_;
};

class Master : public KzNetProcess, public DaemonHost, private ElectionHost, private FsMonitorHost {
public:
    // The process's master (null before it is made).
    static Master* theMaster;
    // 1 unless the first argument began with "-f": the process forked and its parent waits.
    static int background;
    // The write end of the pipe to the waiting parent, -1 when there is none (or it was released).
    static int release_fd;
    // "-q": the start-up checks print no version line.
    static int quietmode;

    explicit Master(int flag = 1);
    ~Master() override;

    // ---- Frame hooks.
    int main(int argc, char** argv) override;
    int initialize(int argc, char** argv) override;
    int config() override;
    int init_printer(int flags) override;
    void init_params() override;
    void set_sigs() override;
    int startThreads() override;
    [[noreturn]] void exit(int code) override;
    [[noreturn]] void usage() override;
    const char* netprocessService() override { return "MasterService"; }
    int netprocessStreamPort() override;
    int netprocessDgramPort() override;
    const char* myName() override { return "Kelda_master"; }
    const char* myDCEName() override { return "Kelda_master_DCE"; }
    int transactionOrigin() override { return KIND_MASTER; }
    void handleOpenReturn(int rc) override;
    string commDirectory() override;
    KzConfig* allocateConfig() override;
    void set_dynamic_adapters() override { dynamic_adapters = 1; }
    void clear_dynamic_adapters() override { dynamic_adapters = 0; }
    int get_dynamic_adapters() override { return dynamic_adapters; }
    void handleSighup() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSigquit() override;

    // ---- Shutdown and restart (MasterExit.cpp). sigShutdown begins a shutdown with exit code code once,
    // on a thread of its own (during the start-up, before the listeners, the start-up ends it itself once the
    // faults are reported); later calls do nothing.
    void sigShutdown(int code = 0);
    static void startShutdown(void* master);
    [[noreturn]] void shutdown();
    void shutdownCmd();
    // Terminates everything and executes the master program anew with "-r"; returns only when a shutdown was
    // under way or the execution failed (the master then shuts down).
    void restart_master();
    static void sigintShutdownRestart(void* master);
    bool shuttingDown() { return shutdown_.shuttingDown(); }
    void stopTimers();
    void terminateDaemons() { daemons_.terminateDaemons(); }
    // SIGTERM to every checkpoint helper that runs as a job owner (CkptOrderCommand.h).
    void terminateUserProcesses() { user_processes_.terminateAll("void Master::terminateUserProcesses()"); }
    UserProcessList& userProcesses() { return user_processes_; }

    // ---- Control requests to the node's daemons (ControlSenders.cpp). A drain or resume target is 1 the job
    // manager, 4 the execution daemon, 5 both; the class commands take 4 only. A daemon that does not run
    // here gets nothing; with -n the drains, resumes and the dump of the logs send nothing at all.
    void sendDrainCommand(int target) override;
    void sendResumeCommand(int target) override;
    void sendDrainClassCommand(int target, CtlParms* parms);
    void sendResumeClassCommand(int target, CtlParms* parms);
    void sendFlushCommand();
    void sendSuspendCommand();
    void sendDumplogsCommand();
    void sendAcctEventCommand(CtlParms* parms);
    // The switches of the node's daemons (and of the master's own log): logging (111) to the execution
    // daemon, job manager, central and region managers; saving full logs (112) to the same; accounting
    // (113) and reservation accounting (145) to the job manager. enableLogs answers whether the master's
    // own log was printing before (1 also without a log); enableSavelogs sets savelogs_switch.
    int enableLogs(int on) override;
    void enableSavelogs(int on) override;
    void enableAccounting(int on) override;
    void enableReservationAccounting(int on) override;
    // Hands t to this host's job manager (schedd) or execution daemon queue, which owns it from then on; a
    // refusal is logged.
    void queueLocalDaemon(OutboundTransAction* t, bool schedd);
    // The daemon of that slot (DaemonProcess::Index) runs here.
    bool daemonPresent(int index);

    // ---- The active job managers (ScheddHostList.h), kept while this node runs the resource manager.
    void setActiveSchedds(const std::vector<std::string>& hosts);
    std::vector<std::string> getActiveSchedds();
    // The public ones, the first moving by one position per call.
    std::vector<std::string> getActivePublicSchedds();
    // Starts the host-list timer at 5 s when the resource manager runs here (with now, the first request at
    // once), else stops it.
    void startScheddHostTimer(bool now);

    // ---- The configuration service (ConfigService.h), with the configuration in a database.
    // Opens the service's listener: the configured MASTER_CONFIG_PORT, 9601 without one.
    void startConfigConnectionThread();
    // Makes the raw configuration buffers that the service sends from the configuration in force.
    void prepareRawBuffers();
    InetListenInfo config_listen_info;

    // ---- The daemon set.
    // Brings the daemons in line with the configuration; a daemon that does not validate shuts the master
    // down.
    void moveDaemons();
    // The master's reconfiguration; the caller holds the configuration lock shared.
    void reconfigCmd();
    int validateRunnableDaemons(SimpleVector<int>& runs) { return daemons_.validateRunnableDaemons(runs); }
    void decrementRestartCounts() { daemons_.decrementRestartCounts(); }
    DaemonTable& daemons() { return daemons_; }

    // ---- The manager elections (ManagerElection.h; Elections.cpp). The members named after the central
    // manager's (cmr_init, check_on_cm, enter_CM_state ...) and their kin forward to the kind's election.
    ManagerElection& election(ManagerKind::Id kind) { return elections_[kind]; }
    void cmr_init() { elections_[ManagerKind::CM].init(master_flags); }
    void resdr_init() { elections_[ManagerKind::RESD].init(master_flags); }
    void regmgrr_init() { elections_[ManagerKind::REGMGR].init(master_flags); }
    void updateCMRentry(int index) { elections_[ManagerKind::CM].updateEntry(index); }
    void updateRESDRentry(int index) { elections_[ManagerKind::RESD].updateEntry(index); }
    void updateRegMgrRentry(int index) { elections_[ManagerKind::REGMGR].updateEntry(index); }
    void check_on_cm(time_t now) { elections_[ManagerKind::CM].checkOn(now); }
    void check_on_resd(time_t now) { elections_[ManagerKind::RESD].checkOn(now); }
    void check_on_regmgr(time_t now) { elections_[ManagerKind::REGMGR].checkOn(now); }
    void enter_CM_state() { elections_[ManagerKind::CM].enterState(); }
    void exit_CM_state(int index) { elections_[ManagerKind::CM].exitState(index); }
    void cm_notify(string& name) { elections_[ManagerKind::CM].notify(name); }
    void cm_timeout(string name) { elections_[ManagerKind::CM].timeout(name); }
    void send_CM_requests() { elections_[ManagerKind::CM].sendRequests(); }
    void send_cm_heartbeats() { elections_[ManagerKind::CM].sendHeartbeats(); }
    void sendCMnotifications() { elections_[ManagerKind::CM].sendNotifications(); }
    void sendLocalCMnotifications() { elections_[ManagerKind::CM].sendLocalNotifications(); }
    // The manager daemon of a kind on this host (startCentralManager, stopCentralManager and kin).
    void startManagerDaemon(int slot);
    void stopManagerDaemon(int slot);
    // A protocol reset passed on to every daemon of the node.
    void reset_protocol(const string& machine, int number);
    // The configuration's part: every kind's list, times and timer; then the central manager learns what
    // of its reporting daemons runs here when neither does.
    void initElections();
    void sendDaemonsRunsHere();

    // ---- Mail to the administrators: the body and, with lines above 0, the last lines of the master's log.
    void mail_to_admin(const char* subject, const char* body, int lines) override;

    // ---- The file-system monitor (FileSystemMonitor.h): built anew from each configuration (init_params);
    // the previous timer is taken down on a thread of its own.
    void start_fs_monitor();
    // The terminate threshold's shutdown: exit code 0 as for the shutdown signal, but 1 during the first
    // start, whose caller must see that the master did not come up.
    void terminateMaster() override;
    // Sends the suspensions in force to the daemons started after they began (the first configuration
    // checks before any daemon runs).
    void reapplyFsSuspensions();
    FileSystemIntervalTimer* fs_monitor_timer = nullptr;
    // 1 while full logs are saved into SAVELOGS: set from the configuration, changed by enableSavelogs.
    int savelogs_switch = 0;

    // ---- Start-up (MasterStartup.cpp).
    void init_environ();
    void write_to_stderr();
    void give_startup_errors(const char* name, int port);
    void run_keldarc();
    // Lets the waiting parent of main exit 0 (the start is known to have worked).
    static void releaseParent();

    // ---- DaemonHost.
    string daemonCommDirectory() override { return commDirectory(); }
    int restartsPerHour() override { return RestartsPerHour; }
    bool noDaemons() override { return no_daemons != 0; }
    bool startDrained() override { return start_drained != 0; }
    string hostName() override;
    SemaphoreConfig& configurationLock() override { return configLock(); }
    void obituary(int status, const string& name, const string& program, const string& log_file) override;
    void mailExceededRestarts(const string& name) override;
    void daemonFailed(const string& name, int rc) override;
    void threadStartFailed(const string& name, int rc) override;

    // ---- State (named as the master's fields; read by the components and the tests).
    int reconfig_count = 0;
    string Master_executable;
    string Master_log;
    string KeldaBin;
    string resmgr_bin_dir;
    int master_flags = 0;
    int Machine_Authenticate = 0;
    // 0 none, 1 "-V", 2 "-E".
    int version_option = 0;
    int terminal_log = 0;
    int no_daemons = 0;
    int PublishObituaries = 0;
    int RestartsPerHour = 0;
    int restart_interval = 0;
    int start_drained = 0;
    int Lines = 0;
    int daemons_running = 0;
    int restarted = 0;
    int savelog_enabled = 1;
    int CM_heartbeat = 0;
    int CM_timeout = 0;
    int RESD_heartbeat = 0;
    int RESD_timeout = 0;
    int REGMGR_heartbeat = 0;
    int REGMGR_timeout = 0;
    int dynamic_adapters = 0;

private:
    // A BinaryControlCommand with code and on to the job manager and, with everyone, to the execution
    // daemon, the central manager and the region manager, each where it runs.
    void sendSwitch(int code, int on, bool everyone);
    // Fills the command table (MasterCommands.cpp).
    void registerCommands();
    // The start ends here when a fault of the configuration or of the checks began a shutdown.
    void endFailedStart();
    // A run of the set-user-id program by another user: the caller must be an administrator.
    void checkSetuidCaller();
    // The environment faults of init_params (MALLOCTYPE, large pages, security, the administrator account).
    void checkEnvironment();
    // The heartbeat interval and timeout of one kind of manager.
    void managerTimes(const char* kind, const char* interval_keyword, const char* retries_keyword,
                      int& heartbeat, int& timeout);

    // ---- ElectionHost.
    string electionHostName() override { return hostName(); }
    int compareHosts(const char* a, const char* b) override;
    bool isThisHost(const string& name) override;
    bool candidateSource(const ManagerKind& kind, std::vector<string>& names, string& region) override;
    bool managerValidates(const ManagerKind& kind) override;
    void startManager(const ManagerKind& kind) override { startManagerDaemon(kind.slot); }
    void stopManager(const ManagerKind& kind) override { stopManagerDaemon(kind.slot); }
    bool managerInTable(const ManagerKind& kind) override { return daemonPresent(kind.slot); }
    string managerProgram(const ManagerKind& kind) override;
    void mailAdministrators(const char* subject, const char* body, int lines) override {
        mail_to_admin(subject, body, lines);
    }
    void errorLogRecord(unsigned int id, const char* text) override;
    void switchManager(const ManagerKind& kind, const string& name) override;
    void writeManagerRecord(const ManagerKind& kind, const string& name) override;
    void removeManagerRecord(const ManagerKind& kind) override;
    void queueToMaster(const string& host, OutboundTransAction* t, bool datagram) override;
    void queueLocalNotices(const ManagerKind& kind, const string& name) override;
    std::vector<string> clusterMachines(const ManagerKind& kind) override;
    void scheddHostTimerInterval(int ms) override;
    // Whether this master holds the active central manager or the active resource manager (where the job
    // manager host list is kept).
    bool keepsScheddHostList();
    SemaphoreConfig* electionConfigLock() override { return &configLock(); }
    bool electionShuttingDown() override { return shuttingDown(); }

    DaemonTable daemons_;
    MasterShutdown shutdown_;
    UserProcessList user_processes_;
    RestartTimer restart_timer_;
    ScheddHostTimer schedd_host_timer_{*this};
    // The directory of the last-known-manager records (the cluster's log directory).
    string manager_record_dir;
    ManagerElection elections_[3] = {{ManagerKind::of(ManagerKind::CM), *this},
                                     {ManagerKind::of(ManagerKind::RESD), *this},
                                     {ManagerKind::of(ManagerKind::REGMGR), *this}};
    std::shared_mutex active_schedd_list_lock_;
    std::vector<std::string> active_schedd_list_;
    std::atomic<int> public_schedd_index_{-1};
    // True until the listeners start: a shutdown begun before then is ended by the start-up itself.
    bool starting_ = true;
    // The start-up checks are due (config has read the configuration) / have run (once, at the first start).
    bool checks_due_ = false;
    bool checked_ = false;
    // The real user of a set-user-id run, -1 for a run by root.
    int setuid_caller_ = -1;
};
