// Master: Kelda_master, the master daemon of a node. One object per process (Master::theMaster), the
// master's subclass of the daemon frame.
//
// It is the composition root of its components, each with its own header, state and lock, built in the
// order of the members below and ended in reverse: the daemon table (DaemonTable, with the DaemonProcess
// objects and their threads), the shutdown state (MasterShutdown), the checkpoint helpers
// (UserProcessList), the restart timer, the control senders (ControlSenders), the active job manager list
// (ScheddHostList), the configuration service (ConfigService), the manager elections (ManagerElections)
// and the file-system monitor (FileSystemIntervalTimer, rebuilt at each configuration). Each component is
// handed what it uses by reference; the transactions are handed their component by the command table
// (MasterCommands.cpp), so that nothing outside the frame's hooks and main reaches the process's master
// through theMaster. The members named after the master's operations (sigShutdown, moveDaemons,
// reconfigCmd ...) tie the components together; MasterStartup.cpp holds the configuration and start-up
// checks, Master.cpp and MasterExit.cpp the rest. Where each name of the master lives: NAMES.md. Lock
// order: MasterLocks.h.
//
// Process start: main forks unless its first argument begins with "-f"; the parent waits until the child
// releases it (once the start-up checks have passed, at once with "-r") and then exits 0, or, when the child
// ends first, exits with the child's exit code, so that the caller sees a failed start. The child makes the
// Master and runs the frame: initialize (options, command table), the configuration, config (environment,
// init_params, start-up checks, the log file), set_sigs, startThreads (listeners, then the daemons).
#pragma once

#include <string>
#include <vector>

#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/thread/IntervalTimer.h"
#include "kzrapi/lib/SimpleVector.h"
#include "master/ckpt/CkptOrderCommand.h"
#include "master/config/ConfigService.h"
#include "master/control/ControlCommand.h"
#include "master/control/ControlSenders.h"
#include "master/daemons/DaemonTable.h"
#include "master/fsmonitor/FileSystemMonitor.h"
#include "master/elections/ManagerElection.h"
#include "master/MasterShutdown.h"
#include "master/schedds/ScheddHostList.h"

// Lowers every daemon's restart count once per interval (3600000 / RESTARTS_PER_HOUR ms).
class RestartTimer : public IntervalTimer {
public:
    explicit RestartTimer(DaemonTable& daemons) : IntervalTimer(0, "RestartTimer"), daemons_(daemons) {}
    ~RestartTimer() override { stop(); }
    void IntervalAction() override;

private:
    DaemonTable& daemons_;
};

class Master : public KzNetProcess,
               public DaemonHost,
               private ElectionHost,
               private FsMonitorHost,
               private MasterControl {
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
    void shutdownCmd() override;
    // Terminates everything and executes the master program anew with "-r"; returns only when a shutdown was
    // under way or the execution failed (the master then shuts down).
    void restart_master() override;
    static void sigintShutdownRestart(void* master);
    bool shuttingDown() { return shutdown_.shuttingDown(); }
    void stopTimers();
    // The daemons, then every checkpoint helper that runs as a job owner (CkptOrderCommand.h).
    void terminateAll();

    // ---- The frame's control hooks, served by the control senders (ControlSenders.h).
    void sendDrainCommand(int target) override { senders_.sendDrainCommand(target); }
    void sendResumeCommand(int target) override { senders_.sendResumeCommand(target); }
    int enableLogs(int on) override { return senders_.enableLogs(on); }
    void enableSavelogs(int on) override { senders_.enableSavelogs(on); }
    void enableAccounting(int on) override { senders_.enableAccounting(on); }
    void enableReservationAccounting(int on) override { senders_.enableReservationAccounting(on); }

    // ---- The daemon set.
    // Brings the daemons in line with the configuration; a daemon that does not validate shuts the master
    // down.
    void moveDaemons();
    // The master's reconfiguration; the caller holds the configuration lock shared.
    void reconfigCmd() override;

    // ---- The manager elections (ManagerElection.h; Elections.cpp).
    // The manager daemon of a kind on this host (startCentralManager, stopCentralManager and kin).
    void startManagerDaemon(int slot);
    void stopManagerDaemon(int slot);
    // The configuration's part: every kind's list, times and timer; then the central manager learns what
    // of its reporting daemons runs here when neither does.
    void initElections();
    void sendDaemonsRunsHere();
    // Starts the job manager list's timer when this node keeps the list (ScheddHostList.h), else stops it.
    void startScheddHostTimer(bool now);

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
    int CM_heartbeat = 0;
    int CM_timeout = 0;
    int RESD_heartbeat = 0;
    int RESD_timeout = 0;
    int REGMGR_heartbeat = 0;
    int REGMGR_timeout = 0;
    int dynamic_adapters = 0;

private:
    // ---- MasterControl.
    ControlSenders& senders() override { return senders_; }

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
    bool managerInTable(const ManagerKind& kind) override { return senders_.daemonPresent(kind.slot); }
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

    // ---- The components, in the order they are built (and in reverse, ended).
    DaemonTable daemons_{*this};
    MasterShutdown shutdown_;
    UserProcessList user_processes_;
    RestartTimer restart_timer_{daemons_};
    ControlSenders senders_{*this, daemons_, *this};
    ScheddHostList schedd_host_list_{*this};
    ConfigService config_service_{*this, *this};
    ManagerElections elections_{*this};
    // The directory of the last-known-manager records (the cluster's log directory).
    string manager_record_dir;
    // True until the listeners start: a shutdown begun before then is ended by the start-up itself.
    bool starting_ = true;
    // The start-up checks are due (config has read the configuration) / have run (once, at the first start).
    bool checks_due_ = false;
    bool checked_ = false;
    // The real user of a set-user-id run, -1 for a run by root.
    int setuid_caller_ = -1;
};
