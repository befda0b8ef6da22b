// Startd: Kelda_startd, the execution daemon of a node. One object per process (Startd::theStartd), the
// execution daemon's subclass of the daemon frame, which drives its hooks: initialize (options and the
// command table, StartdOptions.cpp and StartdCommands.cpp), config (StartdConfig.cpp), set_sigs and the
// signal handlers (StartdSignals.cpp), startThreads and the poll (StartdThreads.cpp).
//
// The daemon is a set of owned components, each with its own state and lock:
//   ShutdownControl   the shutting-down flag and "shutdown_lock"
//   JobCounters       the per-state job counters and "count_lock"
//   StarterTable      the steps of the node with their starters, the drain state, the shutdown's wait
//   TerminatedSteps   the terminated directory: the start-up scan, the final statuses sent again
//   StartdTimers      the interval timers and the rule of their intervals
//   ManagerLinks      the machine reports, the region manager and the reports to the local master
//   the StartdMachine of the host (in the frame's machine table, StartdMachine::local), with its readings
//   and idle time.
// The members named below after their roles stay on the daemon as thin forwarders to the components. The
// command table (StartdCommands.cpp) hands each transaction class the component it serves (StartdEntry);
// the daemon is the host of its steps, their starters and the tree's payloads (StepHost), which the
// framework builds from the wire, and of its machine (StartdMachine::Host).
//
// The lock order of the daemon is LockOrder.h.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kzrapi/base/Printer.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/model/KzSwitchAdapter.h"
#include "startd/network/StartdNetworkManager.h"
#include "kzrapi/net/AdapterHeartbeatTimer.h"
#include "kzrapi/net/DaemonNames.h"
#include "kzrapi/net/KzNetProcess.h"
#include "startd/InboundStartd.h"
#include "startd/JobCounters.h"
#include "startd/links/ManagerLinks.h"
#include "startd/ShutdownControl.h"
#include "startd/machine/StartdMachine.h"
#include "startd/StartdTimers.h"
#include "startd/StarterTable.h"
#include "startd/StepHost.h"
#include "startd/TerminatedSteps.h"

class KzError;
class StartdLinuxCpuAffinity;

class Startd : public KzNetProcess, public StartdMachine::Host, public StepHost {
public:
    // The default ports when the daemon has no configuration record.
    static constexpr int kDefaultStreamPort = 9611;
    static constexpr int kDefaultDgramPort = 9615;

    static Startd* theStartd;

    explicit Startd(int flag = 1);
    ~Startd() override;

    // ---- Frame hooks.
    int initialize(int argc, char** argv) override;
    int config() override;
    void set_sigs() override;
    int startThreads() override;
    void usage() override;
    const char* netprocessService() override { return StartdService; }
    int netprocessStreamPort() override;
    int netprocessDgramPort() override;
    const char* netprocessUnixPath() override;
    const char* netprocessUnixDgramPath() override;
    // The communication directory's sockets are root's alone: the starters and the keyboard-idle daemon run
    // as root; users reach the daemon through its stream port, where their credential is checked.
    int unixSocketMode() override { return 0600; }
    const char* myName() override { return startdName; }
    const char* myDebugName() override { return "startd_debug"; }
    const char* myDCEName() override { return startdName_DCE; }
    int transactionOrigin() override { return KIND_STARTD; }
    int init_printer(int extra_flags) override;
    void form_logfilename(string& name) override;
    string commDirectory() override { return KzNetProcess::commDirectory(); }
    int queueNegotiator(OutboundTransAction* t) override { return KzNetProcess::queueNegotiator(t); }
    KzConfig* allocateConfig() override;
    void init_params() override;
    // The local adapters of the configuration in force, built into the machine.
    void buildLocalAdapters(StartdMachine* machine);
    void do_init_params() override;
    void init_regional_manager() override;
    void regmgrRecovery(string name, int seconds) override;
    void cmRecovery(string name, int seconds) override;
    void check_orphan() override;
    void handleSigint() override;
    void handleSigquit() override;
    void handleSigterm() override;
    void handleSighup() override;
    void handleSigusr2() override;
    // The adapter flags (the dynamic-adapters question always answers 1).
    void set_reconfig_adapters() override { reconfig_adapters_ = 1; }
    void clear_reconfig_adapters() override { reconfig_adapters_ = 0; }
    int get_reconfig_adapters() override { return reconfig_adapters_; }
    // A reconfiguration for adapter changes is under way (reconfigAdapters): only the local adapters are
    // built again; process tracking and the prestarted starters are left alone.
    bool adapterOnlyReconfig() const { return adapter_only_reconfig_.load(); }
    void set_dynamic_adapters() override { dynamic_adapters_ = 1; }
    void clear_dynamic_adapters() override { dynamic_adapters_ = 0; }
    int get_dynamic_adapters() override { return 1; }
    // The one operation the execution daemon adds to the frame: the region manager is now on name.
    virtual void regmgrChange(string name);

    // ---- Configuration (StartdConfig.cpp).
    // Installs the daemon's classes in the framework's factories (the first step of config).
    static void installFactories();
    void init_environ();
    // Prepares the execute directory; its terminated directory is made by the start-up scan
    // (TerminatedSteps::cleanup_execute_dir).
    void init_execute();
    // ---- Process tracking (StartdTracking.cpp): the steps' process trees through the node's
    // process-tracking module. Each answers 0 (also with PROCESS_TRACKING off) or -1 unless said otherwise.
    void process_tracking_start();
    void process_tracking_get_starter_list();
    void set_process_tracking_path();
    // One command to the module: the byte count of the last write, or 0 / -1 on failure.
    int send_process_tracking_cmd(const char* text, int retries);
    int process_tracking_query_load();
    // Runs the module program; ends the daemon when it cannot.
    int process_tracking_load();
    int process_tracking_version_check();
    // Ends the daemon when the module does not take it.
    int process_tracking_register_startd();
    int process_tracking_register_job(int starter_pid) override;
    int process_tracking_rekey_job(int old_starter_pid, int new_starter_pid) override;
    // Kills every tracked process of the starter's job (also those that left its session) and forgets it.
    int process_tracking_kill_job(int starter_pid) override;
    // Kills a starter with every process of its step. With process tracking the tracker kills the step's
    // processes once the starter is gone (the reaper asks it); without, the starter's living descendants
    // are killed first, while they are still its (the starter keeps the step's orphans as its own), until
    // none is left, then the starter.
    void kill_starter_tree(int starter_pid) override;
    int process_tracking_suspend_job(int pid, int ignore_state) override;
    int process_tracking_resume_job(int pid, int ignore_state) override;
    int process_tracking_set_state(int pid, int state) override;
    void KE_ErrorMail();
    // The SMT state the machine booted with (the local machine's buildSmtOrigState; 2 without a machine).
    static int buildSmtOrigState();
    // The CPU affinity table (made by config; null before).
    StartdLinuxCpuAffinity* cpuAffinity() override { return cpu_affinity_.get(); }

    // ---- The step lifecycle (StartdSteps.cpp, StartdStep.cpp).
    // An I/O error of the execute directory: the administrators are told once, the daemon drains.
    void handleIOerror() override;
    // The administrators' mail of that error, with the last lines of the daemon's log (StartdErrorMail.cpp):
    // 0 sent, -1 not.
    int ioErrorMail(int source);
    // The number of log lines of the error mails: OBITUARY_LOG_LENGTH (its default when unset), 20 for 0.
    static int errorMailLogLines();
    // Removes a step's directory tree as its owner (uid -1: the directory's owner): 0, or -1.
    static int cleanup_dir(const string& path, int uid);
    // Merges a finished starter's own log files into the starter log.
    void clean_starter_log(int pid) override;
    // Ends a live step that its job manager no longer knows.
    void removeJob(const string& step_id) override;
    // The "-C" value of the starter's command line (empty: none).
    string starterExtraArgument() const override { return starter_extra_; }

    // ---- The poll (StartdThreads.cpp).
    void init_wakeup_timers();
    void updateContext();
    // The policy pass of one poll: the machine's load evaluation, then the steps' policy.
    void evaluate_situation();
    void update_collector() { links_->update_collector(StartdMachine::local()); }

    // ---- Signals, reconfiguration, shutdown (StartdSignals.cpp).
    void reconfig();
    void do_reconfig();
    // The run classes of the configuration in force replace the machine's, keeping the starters in use and
    // the drained marks of the classes that stay.
    void merge_runpolicy();
    void sigShutdown();
    static void startShutdown(void* daemon);
    void shutdown();
    void cancelAllTimers() { timers_->cancelAllTimers(); }

    // ---- Forwarders to the components.
    JobCounters& jobCounters() override { return counters_; }
    StarterTable& starterTableRef() override { return *starter_table_; }
    TerminatedSteps& terminatedSteps() override { return *terminated_; }
    StartdTimers& timers() { return *timers_; }
    ManagerLinks& links() { return *links_; }
    ShutdownControl& shutdownControl() override { return shutdown_; }
    bool isShuttingDown() const override { return shutdown_.shuttingDown() != 0; }
    void drainStartd() override { starter_table_->drain(StarterTable::DRAIN_PLAIN); }
    // Called by the poll: when the node's interfaces changed since the last call, the daemon reconfigures
    // (reconfigAdapters), which takes the adapters anew and reports them.
    void checkReconfigAdapters();
    void reconfigAdapters();

    // ---- Failed switch adapters and switch-table errors (StartdSwitchTable.cpp).
    // The framework's hooks: an adapter failed (listed once, with a reference) or recovered (the daemon
    // resumes when none is left failed).
    void adapterFailure(KzSwitchAdapter* adapter) override;
    void adapterRecovery(KzSwitchAdapter* adapter) override;
    // Once until the next resume: the mail (with an adapter), the configured action, and the drain when
    // the cluster drains on switch-table errors.
    void handleSWTBLerror(KzSwitchAdapter* adapter);
    int swtblErrorMail(KzSwitchAdapter* adapter);
    void drainStartdOnSWTBLerror();
    // Resumes when the cluster resumes on recovery and the switch-table error is the drain's one reason.
    void resumeStartdOnAdapterRecovery();
    int get_bad_adapters_size();
    // Each poll: the windows of every failed adapter are restored where their steps gave them back (an
    // adapter with no failed window left recovers). After a reconfiguration: adapters the machine no longer
    // has leave the failed list; the switch-table error is handled again while some remain, else the daemon
    // may resume.
    void restoreWindows();
    void reviewWindows();
    int adapterHeartbeatIntervalMs() const { return adapter_heartbeat_timer_.interval(); }
    long cmRecoveryResult(const string& name, int seconds) { return links_->cmRecovery(name, seconds); }

    int pollCounter() const { return poll_counter_.load(); }
    int pollsPerUpdate() const { return polls_per_update_; }
    int numberOfNetworks() const override { return static_cast<int>(getNumberOfNetworks()); }
    // The number of aggregate adapters of the machine, counted once (a count of 0 is counted again).
    unsigned int getNumberOfNetworks() const;
    StartdNetworkManager& networkManager() override { return network_manager_; }
    const string& starterProgram() const override { return starter_path_; }
    float machineSpeedFactor() const override { return machine_speed_factor_; }

    // ---- StartdMachine::Host.
    void forceMachineReport() override;
    void wakeContextTimer() override;
    StarterTable* starterTable() override { return starter_table_.get(); }
    string executeDirectory() override;
    double machineSpeed() override { return getMachineSpeed(); }

    // The configuration error number of the calling thread (StartdSpecific.h); a thread the framework
    // does not know is a fatal internal error.
    static int cfgErrno();
    static void cfgErrno(int value);

    // Platform stubs: every pid is taken as alive; no second copy of the daemon is ever found.
    static int IsAnActiveProcess(int) { return 1; }
    static int check_for_multiple_startd() { return 0; }

private:
    // Fills the command table (StartdCommands.cpp).
    void registerCommands();
    // Parses the options of Kelda_startd (StartdOptions.cpp).
    void parseStartdOptions(int argc, char** argv);
    // The job prolog or epilog check of init_params (what: "prolog" or "epilog").
    void checkExitProgram(const char* what, const string& path);
    void clampPrestartedStarters();
    [[noreturn]] void fatal(KzError* error);

    // Member order: what others use is built first and destroyed last.
    string process_tracking_path_;
    // Read and written without a lock: first callers at once count alike.
    mutable std::atomic<int> number_of_networks_{-1};
    StartdNetworkManager network_manager_;
    ShutdownControl shutdown_;
    JobCounters counters_;
    std::unique_ptr<StarterTable> starter_table_;
    std::unique_ptr<TerminatedSteps> terminated_;
    string starter_path_;
    string starter_extra_;
    string unix_dgram_path_;
    string unix_stream_path_;
    std::mutex unix_paths_lock_;
    int polls_per_update_ = 24;
    std::atomic<int> poll_counter_{0};
    int reconfig_adapters_ = 0;
    std::atomic<bool> adapter_only_reconfig_{false};
    int dynamic_adapters_ = 0;
    int adapter_ioctl_only_ = 0;
    std::unique_ptr<StartdTimers> timers_;
    std::unique_ptr<ManagerLinks> links_;
    AdapterHeartbeatTimer adapter_heartbeat_timer_;
    float machine_speed_factor_ = 1.0f;
    Ref<KzPrinter> starter_printer_;
    string switch_table_error_action_;
    int io_error_reported_ = 0;
    std::atomic<int> switch_table_error_reported_{0};
    // Switch-table drains under way on threads of their own: the daemon object waits for them as it ends.
    std::atomic<int> drains_running_{0};
    Semaphore bad_adapters_lock_{1, 0, 0};
    std::vector<Ref<KzSwitchAdapter>> bad_adapters_;
    int first_configuration_ = 1;
    void (*starter_initialisation_hook_)(long long*) = nullptr;
    bool process_tracking_loaded_ = false;
    std::unique_ptr<StartdLinuxCpuAffinity> cpu_affinity_;
    // What the command table hands its classes (registerCommands).
    std::deque<StartdEntry> entries_;
};
