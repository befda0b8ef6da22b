// NetProcess: the daemon frame. One object per daemon process (theNetProcess); the daemon's class derives
// from KzNetProcess (KzNetProcess.h) and overrides the hooks it needs.
//
// main(argc, argv) runs the hooks in this order (README.md, "The daemon frame"):
//   1. blocks the signals the frame handles in the calling thread (every thread started later inherits the
//      mask; the constructor has done so already), ignores SIGPIPE, installs the process manager
//      (ProcessMgr::install) with the signal thread as its SIGCHLD registrar, and starts the signal thread;
//   2. takes the global control lock (daemon code runs holding it);
//   3. initialize(argc, argv): the frame's options and initCommandTable(); the daemon then fills the table;
//   4. config(), with the configuration lock held shared; the frame's config() is init_params(); the
//      credentials already carry the settings' host name and munged socket (set right after the settings
//      are read, so that what config() sends names the configured host);
//   5. do_sec_setup();
//   6. init_queues(): the frame's points its manager queues at the configured managers and their ports;
//   7. set_sigs();
//   8. startThreads();
//   9. gives up the control lock and waits: from here on the listener and connection threads serve
//      transactions, the timer thread the timers and the signal thread the signals, until the process ends
//      in exit(code).
//
// The process settings that the hooks read (own machine name, managers, directories, log, debug flags,
// ports, connection limits) are the frame's settings record (NetProcessSettings). Their sources, the later
// winning: the built-in defaults of the record (and whatever the daemon's code sets), the cluster
// configuration, the command-line options (--name=value, see NetProcessSettings::set).
//
// The cluster configuration. Between initialize() and config(), main reads the configuration from the
// shared-memory segment that the master configuration file names (readStartupConfiguration): the process's
// configuration record comes from allocateConfig() and is kept as theConfig; fillSettings() copies the values
// the frame uses into the settings, and the options given on the command line are applied again on top. A
// process that cannot read the configuration at start-up logs why and ends with exit(1). The option
// --no-config runs the process without it (the settings are the defaults and the options; theConfig stays
// null): for tests and tools that start a daemon without a cluster. On SIGHUP the frame reads the
// configuration again (rereadConfiguration, under the configuration lock held for writing): a reading that
// fails keeps the configuration in force and logs why.
//
// Ending: exit(code) runs the frame's shutdown() once (stops the listeners, then the connection threads,
// then the manager queues, refuses new threads, releases the frame's listener objects), writes the log buffer
// to the log when code is not 0, flushes the log and ends the process with _exit(code): the threads of other
// modules (timers, queues) may still run, so no static destructor runs under them. shutdown() itself returns,
// so that a daemon's own shutdown can go on after it and end with exit().
#pragma once

#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/kzstring.h"
#include "kzrapi/net/CommandTable.h"
#include "kzrapi/net/ListenInfo.h"
#include "kzrapi/net/SemaphoreConfig.h"

class FileDesc;
class KzConfig;
class Machine;
class KzPrinter;
class SignalThread;
class ConnectionSlots;
class ManagerQueues;

// The settings the frame's hooks answer from. Each has an option of the same name on the command line:
// --machine=NAME, --central-manager=HOST, --resource-manager=HOST, --comm=DIR, --spool=DIR, --log=FILE,
// --log-max=BYTES, --log-buffer=BYTES, --log-buffer-flags=FLAGS, --log-trunc=0|1, --debug=FLAGS,
// --stream-port=N, --dgram-port=N,
// --status-port=N, --negotiator-port=N, --collector-port=N, --resource-manager-port=N,
// --region-manager-port=N, --cm-timeout=SECONDS, --regmgr-timeout=SECONDS, --max-connections=N,
// --max-connections-per-user=N, --handshake-timeout=SECONDS, --record-timeout=SECONDS, --io-timeout=SECONDS,
// --shutdown-wait=MILLISECONDS, --munge-socket=PATH, --listen-address=ADDRESS, --no-config[=0|1]. A port is a
// number, 0 (none), or "any" (kAnyPort: the system chooses a free one, which the listener logs).
struct NetProcessSettings {
    // This host's name as the cluster knows it; empty: the system's host name.
    string machine_name;
    // Host names of the central manager (negotiator and collector) and the resource manager.
    string central_manager;
    string resource_manager;
    // The configured communication directory (commDirectory() falls back to it) and spool directory.
    string comm_dir;
    string spool_dir;
    // The log file (empty: standard error), its size limit, the size of the in-memory log buffer, and
    // whether an existing file is emptied when it is opened.
    string log_file;
    long long max_log_size = 0;
    long long max_log_buffer_size = 0;
    // The categories the log buffer keeps (text form), when it has a size.
    string log_buffer_flags;
    int trunc_on_open = 0;
    // Debug categories, text form ("D_LOCKING D_XDR").
    string debug_flags;
    int stream_port = 0;
    int dgram_port = 0;
    int status_port = 0;
    // The managers' ports (the frame's manager queues connect to them).
    int negotiator_port = 0;
    int collector_port = 0;
    int resource_manager_port = 0;
    int region_manager_port = 0;
    // Seconds a central manager (negotiator or collector), resource manager or region manager may go
    // without taking a connection before the frame calls the daemon's recovery hook (cmRecovery,
    // resdRecovery, regmgrRecovery); 0: never. The configuration gives the managers' failover time,
    // FAILOVER_HEARTBEAT_INTERVAL x FAILOVER_HEARTBEAT_RETRIES.
    int cm_timeout = 0;
    int regmgr_timeout = 0;
    // Connections served at once, over all listeners. When all are taken, a new connection closes the one
    // that has waited longest in its handshake or between two transactions; it waits in the listen queue
    // only while every connection is in the middle of a transaction (ServerConnection.h).
    int max_connections = 128;
    // Connections one user (other than root, the daemons' user) may hold at once; a further one closes
    // that user's own longest idle connection, or is refused when none of them is idle. 0: no limit.
    int max_connections_per_user = 32;
    // Seconds a new connection has for its whole handshake; seconds a record may take to arrive once its
    // first bytes have come; and the I/O time-out of the stream otherwise (also the longest a connection
    // stays open without a transaction).
    int handshake_timeout = 30;
    int record_timeout = 60;
    int io_timeout = 300;
    // How long the shutdown waits for the listener and connection threads to end.
    int shutdown_wait_ms = 5000;
    // The MUNGE socket (empty: KELDA_MUNGE_SOCKET or libmunge's default).
    string munge_socket;
    // The IPv4 address the Internet listeners bind (empty: every address of the host), unless a listener
    // record names its own. Several programs can then serve one port on different addresses of one host.
    string listen_address;
    // 1: the process runs without the cluster configuration (see NetProcess.h).
    int no_config = 0;

    // Sets one setting by its option name (without the dashes). 0, or -1 for an unknown name or a bad value.
    int set(const char* name, const char* value);
};

class NetProcess {
public:
    // A port setting: let the system choose a free port.
    static constexpr int kAnyPort = -1;

    // The process's frame object (the last one constructed), null when there is none.
    static NetProcess* theNetProcess;

    explicit NetProcess(int flag = 1);
    virtual ~NetProcess();
    NetProcess(const NetProcess&) = delete;
    NetProcess& operator=(const NetProcess&) = delete;

    // The main loop (see above). Returns only through leaveMainLoop.
    virtual int main(int argc, char** argv);

    // The loops of the listener threads: accept connections (each served on a thread of its own), or
    // receive datagrams (each served on the listener's thread).
    virtual void acceptStreamConnection(InetListenInfo* listener);
    virtual void acceptUnixConnection(InetListenInfo* listener);
    virtual void receiveDatagrams(InetListenInfo* listener);

    // Hooks, in the order main calls them.
    virtual int initialize(int argc, char** argv);
    virtual int config();
    virtual void do_sec_setup();
    virtual void init_queues();
    virtual void set_sigs();
    // Default: starts the listeners that the identity hooks name (a stream port, a datagram port, a Unix
    // stream path, a Unix datagram path), then Thread::synchronize().
    virtual int startThreads();

    virtual void listen() {}
    // Ends the process (see above); never returns.
    virtual void exit(int code);
    // Prints the usage message and exits with code 1.
    virtual void usage();

    // Identity hooks.
    virtual const char* netprocessService() { return nullptr; }
    virtual int netprocessStreamPort() { return settings_.stream_port; }
    virtual int netprocessDgramPort() { return settings_.dgram_port; }
    virtual const char* netprocessUnixPath() { return nullptr; }
    virtual const char* netprocessUnixDgramPath() { return nullptr; }
    // The mode of the socket files of the Unix-domain listeners the frame starts for those paths: 0666
    // (every local user may connect; the credential decides who is served) unless a daemon keeps its
    // sockets to root.
    virtual int unixSocketMode() { return 0666; }
    // The program's name: the name of argv[0] unless a daemon says otherwise.
    virtual const char* myName() { return program_name_.data(); }
    virtual const char* myDebugName() { return "netprocess_debug"; }
    // The daemon kind of this process (the source kind of its route words, sent in the handshake answer).
    virtual int transactionOrigin() { return 0; }
    // Called with the result of opening each listening socket (the socket's descriptor, or -errno).
    virtual void handleOpenReturn(int) {}

    // Log and parameter hooks.
    virtual void initCommandTable();
    // Opens (or, at a reconfiguration, re-points) the log file from the log hooks; extra_flags are
    // enabled on top of the configured categories. 0, or -1 when the file cannot be opened (logged).
    virtual int init_printer(int extra_flags);
    virtual void form_logfilename(string& name) { name = settings_.log_file; }
    virtual string get_debugflags() { return settings_.debug_flags; }
    virtual long long get_max_log_size() { return settings_.max_log_size; }
    virtual long long get_max_logbuffer_size() { return settings_.max_log_buffer_size; }
    virtual int get_trunc_on_open() { return settings_.trunc_on_open; }
    // The frame's parameters: the log file (init_printer(1)) and the MUNGE socket; run by config() and again
    // at a reconfiguration.
    virtual void init_params();
    // Makes sure the spool directory exists (logged when it cannot be made).
    virtual void init_spool();
    // The communication directory: the -c value; while that is empty, the configured one (the settings',
    // else the COMM of KzConfig::this_cluster), which is then kept.
    virtual string commDirectory();

    // The cluster configuration (see above).
    // The process's configuration record: the frame's is a plain KzConfig; each daemon makes its own
    // (KzConfigSchedd, KzConfigStartd ...).
    virtual KzConfig* allocateConfig();
    // Copies the configuration's values for this host into s: the managers (the first host of
    // CENTRAL_MANAGER_LIST and RESOURCE_MGR_LIST), COMM, SPOOL, the managers' ports, and the log file, its
    // limit, buffer, truncate-on-open and debug categories and the stream and datagram ports of this
    // daemon kind (transactionOrigin()). A daemon may override it to take more.
    virtual void fillSettings(NetProcessSettings& s);
    // The start-up reading (main calls it before config()): 0; or -1 after logging why, when the
    // configuration cannot be read (main then calls exit(1)). Does nothing with --no-config.
    int readStartupConfiguration();
    // Reads the configuration from the segment again and, when that succeeds, fills the settings again
    // (options on top). The caller holds the configuration lock for writing. 1, or 0 (logged, the
    // configuration in force is kept; also with --no-config).
    int rereadConfiguration();
    // The configuration record (null before the first reading and with --no-config).
    static KzConfig* theConfig;

    // The listeners. Each opens its socket at once (a failure is logged and answered as -errno, and given
    // to handleOpenReturn) and starts its thread; the answer is the thread's number. The frame stops and
    // closes every listener it started at shutdown; the records passed in stay the caller's.
    int startStreamConnectionThread();
    int startStreamConnectionThread(InetListenInfo* listener);
    // The named extra stream listener (the job manager's status port).
    int startStatusConnectionThread(InetListenInfo* listener);
    // The SSL listener of the links from other clusters (kind ListenInfo::kSsl): TLS with the process's
    // SslSecurity, then the link's handshake (ServerConnection).
    int startSslConnectionThread(InetListenInfo* listener);
    int startDgramConnectionThread();
    int startDgramConnectionThread(InetListenInfo* listener);
    int startUnixStreamConnectionThread();
    int startUnixDgramConnectionThread();
    int startUnixConnectionThread() { return startUnixStreamConnectionThread(); }
    int startUnixDgramConnectThread() { return startUnixDgramConnectionThread(); }
    // Opens and binds the listening socket of a record (a TCP or Unix stream socket, a UDP or Unix
    // datagram socket, as its path says) and stores it in the record. The descriptor, or -errno (logged).
    int openStreamSocket(InetListenInfo* listener);
    int openDgramSocket(InetListenInfo* listener);

    // 1 when something on this host holds the TCP port (a listener, or a socket bound to it), so that a
    // daemon of that port cannot start; 0 when it is free; port 0 or less is never in use.
    static int daemon_running(int port);

    // The frame's shutdown (see above); runs once, later calls return at once.
    void shutdown();
    bool shuttingDown() const { return frame_shut_down_.load(); }

    // The release number of the programs (the second word of the version line).
    static const char* releaseNumber();
    // The version line a daemon tells a peer that asks for it: release, build name, build date, platform
    // and protocol version, "%1$s  %2$s  %3$s  %4$s  %5$d\n".
    static string versionLine();

    // The signal the signal thread hands over, in ordinary thread context (KzNetProcess calls the handlers).
    virtual void handleSignal(int) {}

    // Serving (the listener and connection threads call these).
    // The accepting side of the handshake and the transactions of one connection (ServerConnection.h).
    void serveConnection(FileDesc* socket, const struct sockaddr* peer, socklen_t peer_length,
                         InetListenInfo* listener);
    // One datagram: credential, version, kind, route word and body in one record.
    void serveDatagram(const unsigned char* data, size_t length, const struct sockaddr* peer,
                       socklen_t peer_length, InetListenInfo* listener);

    CommandTable& commandTable() { return command_table_; }
    // The queues to the central manager (negotiator, collector) and the resource manager.
    ManagerQueues& managerQueues() { return *manager_queues_; }
    SemaphoreConfig& configLock() { return config_lock_; }
    NetProcessSettings& settings() { return settings_; }
    const string& programPath() const { return program_path_; }
    const string& programName() const { return program_name_; }
    // The -C option's value, and the -f flag.
    const string& optionC() const { return option_C_; }
    bool foreground() const { return foreground_; }
    int exitCode() const { return exit_code_; }
    // The number of connections being served now.
    int activeConnections() const;
    // Of those, the ones idle between transactions.
    int idleConnections() const;
    // The listeners started so far (for tests and shutdown).
    std::vector<InetListenInfo*> listeners() const;
    // A listener record that goes away leaves the list.
    void forgetListener(ListenInfo* listener);

protected:
    // Makes main return code (for programs and tests that run the frame without ending the process).
    void leaveMainLoop(int code);
    // Parses the frame's options: the program path and name, -f, -c <dir>, -C <value>, -v, --name=value.
    // Words that do not begin with "-" are skipped; anything else calls usage(). 0.
    int parseOptions(int argc, char** argv);
    // Prints the version line and exits with code 0.
    void printVersion();
    // Takes one "--name=value" setting of the command line (kept to be applied again over the
    // configuration); false (logged "Bad option") for an unknown name or a bad value.
    bool takeLongOption(const char* word);
    // Prints the version line on the default printer (catalog set 1 number 1: program, release, build,
    // build date, platform, protocol version) and goes on.
    void printVersionLine();
    // For a daemon that reads its own options: the -C value and the -f flag.
    void setOptionC(const string& value) { option_C_ = value; }
    void setForeground(bool on) { foreground_ = on; }

    string comm_directory_;

    SignalThread& signalThread() { return *signals_; }

private:
    // The host name and munged socket the process's credentials carry, from the settings: set as soon as the
    // settings are read, before config() (whatever a daemon sends from its configuration hook, such as the
    // execution daemon's recovered steps, names the configured host), and again by do_sec_setup().
    void applyCredentialSettings();
    int startListener(InetListenInfo* listener, ListenInfo::Mode mode, const char* thread_name);
    int openListenSocket(InetListenInfo* listener, ListenInfo::Mode mode);
    InetListenInfo* ownListener(int port, const char* path, const char* name);
    void registerListener(InetListenInfo* listener);
    static void listenerEntry(void* process, void* listener);
    static void connectionEntry(void* accepted);
    void acceptLoop(InetListenInfo* listener);
    int waitReadable(InetListenInfo* listener, int timeout_ms);
    // Reads the configuration into theConfig and fills the settings; 1, or 0 with the reason in why.
    int loadConfiguration(string& why);

    NetProcessSettings settings_;
    CommandTable command_table_;
    SemaphoreConfig config_lock_;
    string program_path_;
    string program_name_;
    string option_C_;
    bool foreground_ = false;
    int exit_code_ = 0;
    std::atomic<bool> frame_shut_down_{false};

    std::unique_ptr<SignalThread> signals_;
    std::unique_ptr<ConnectionSlots> slots_;
    std::unique_ptr<ManagerQueues> manager_queues_;
    Ref<KzPrinter> printer_;

    mutable std::mutex listeners_lock_;
    std::vector<InetListenInfo*> listeners_;
    // The frame's own listener records (those of the argument-less start functions).
    std::vector<std::unique_ptr<InetListenInfo>> own_listeners_;

    std::mutex main_lock_;
    std::condition_variable main_wake_;
    bool leave_main_ = false;
    int main_result_ = 0;
    bool blocked_signals_ = false;
    sigset_t old_mask_{};
    bool refused_threads_ = false;
    std::mutex comm_lock_;
    // The --name=value options of the command line, in their order (applied again over the configuration).
    std::vector<std::pair<string, string>> option_settings_;
};
