/*
 * Runs the network side of a daemon: it takes the settings and options, opens TCP, UDP and
 * Unix-domain listeners, and gives each accepted connection a thread of its own. main() sets up
 * signals, options, configuration, logging and queues in that order, starts the listeners and then
 * sleeps until leaveMainLoop(). A listener thread polls its socket together with a wake
 * descriptor; a stream listener takes a slot from slots_ before it accepts, and the connection's
 * thread gives the slot back when it is done. shutdown() stops the listeners first, then the
 * connections, then the manager queues, and does so once per object. exit() calls it, hands over
 * mail and logs and ends the process.
 */
#include "kzrapi/net/NetProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "kzrapi/base/Printer.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/mail/MailQueue.h"
#include "kzrapi/net/FrameworkCommands.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/net/ManagerQueues.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/net/ServerConnection.h"
#include "kzrapi/net/SignalThread.h"
#include "kzrapi/process/ProcessMgr.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/thread/Thread.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC defines this macro itself; Clang answers through __has_feature. That test sits in a nested
// #if below, because a preprocessor without __has_feature could not parse it on the same line as
// the defined() check.
#define KZ_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KZ_LEAK_CHECK 1
#endif
#endif
#ifdef KZ_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#include <sys/prctl.h>
#endif

// The object constructed last. Its destructor clears the pointer only if it still names that
// object.
NetProcess* NetProcess::theNetProcess = nullptr;
// Owned through the current process object: the destructor deletes it together with clearing
// theNetProcess.
KzConfig* NetProcess::theConfig = nullptr;

namespace {

constexpr const char* kRelease = "0.1";
constexpr const char* kBuildName = "kelda";

// A number setting: decimal, at least min. "any" stands for NetProcess::kAnyPort where any_ok.
bool parse_number(const char* text, long long min, bool any_ok, long long& out) {
    // Empty text must be refused here: strtoll would give 0 with end on the terminator, and it
    // would pass as a real zero.
    if (text == nullptr || *text == '\0') {
        return false;
    }
    if (any_ok && std::strcmp(text, "any") == 0) {
        out = NetProcess::kAnyPort;
        return true;
    }
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    // strtoll reports overflow only through errno, which is why errno is cleared before the call.
    // "12x" leaves end on the 'x' and fails; "abc" leaves it on the 'a'. out keeps its old value
    // on each failure.
    if (errno != 0 || *end != '\0' || v < min) {
        return false;
    }
    out = v;
    return true;
}

// Accepts 0 to 65535 or "any". The upper check also sees kAnyPort when "any" is given, so that
// constant must not be above 65535. port is untouched on failure.
bool parse_port(const char* text, int& port) {
    long long v = 0;
    if (!parse_number(text, 0, true, v) || v > 65535) {
        return false;
    }
    port = static_cast<int>(v);
    return true;
}

// The cap is the largest 32-bit int, so the cast below keeps the value: "2147483647" is taken and
// "2147483648" is refused.
bool parse_int(const char* text, int min, int& out) {
    long long v = 0;
    if (!parse_number(text, min, false, v) || v > 0x7fffffff) {
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

// Makes the directory and its parents (mode 0755); 0 or -1 with errno.
int make_directories(const char* path) {
    // The path is rebuilt one character at a time, and mkdir runs wherever a component ends:
    // "/a/b" makes "/a" and then "/a/b". A lone "/" is skipped. Doubled slashes only repeat a
    // mkdir that answers EEXIST.
    string partial;
    for (const char* p = path; *p != '\0'; ++p) {
        partial += *p;
        if ((p[1] == '/' || p[1] == '\0') && !(partial.length() == 1 && partial[0] == '/')) {
            if (::mkdir(partial.data(), 0755) != 0 && errno != EEXIST) {
                return -1;
            }
        }
    }
    // EEXIST is also what mkdir says about a plain file of that name, so the result rests on this
    // last look at what the path really is. An empty path skips the loop and fails here.
    struct stat st;
    return (::stat(path, &st) == 0 && S_ISDIR(st.st_mode)) ? 0 : -1;
}

// Families other than AF_INET, an IPv6 peer among them, come out as "local".
string inet_peer_text(const struct sockaddr_storage& a) {
    if (a.ss_family == AF_INET) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, text, sizeof text);
        return text;
    }
    return "local";
}

// The address and port, as the connection's log lines name its peer.
string inet_peer_with_port(const struct sockaddr_storage& a) {
    if (a.ss_family == AF_INET) {
        return inet_peer_text(a) + ":" + to_string(ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port));
    }
    return "local";
}

// dprintf keeps the pointer it is given: the names live as long as the process.
const char* interned(const string& name) {
    static std::mutex m;
    // A set keeps its nodes in place as it grows, so a pointer handed out earlier stays valid. A
    // name seen before gets the pointer of its first entry.
    static std::set<std::string> names;
    std::lock_guard<std::mutex> lk(m);
    return names.insert(std::string(name.data())).first->c_str();
}

// The listener or connection this thread serves, so that a shutdown started by its own transaction does not
// wait for itself.
thread_local const ListenInfo* tl_listener = nullptr;
thread_local bool tl_connection = false;

// Carries one connection from the listener's thread to the connection's own. acceptLoop()
// allocates it and connectionEntry() deletes it; if the thread cannot be started, acceptLoop()
// deletes it instead.
struct Accepted {
    NetProcess* process;
    // Not deleted along with the record in connectionEntry(): it is handed to serveConnection().
    // Only the failure path of acceptLoop() deletes it directly.
    FileDesc* socket;
    struct sockaddr_storage address;
    // Starts as the full size of address, since accept4 reads it as the room available and then
    // writes the real length into it.
    socklen_t length;
    InetListenInfo* listener;
};

}  // namespace

// Returns 0 when the setting is taken and -1 for a null argument, an unknown name or a value that
// does not parse. Host names and paths are stored as given, so a wrong one shows only when it is
// used.
int NetProcessSettings::set(const char* name, const char* value) {
    if (name == nullptr || value == nullptr) {
        return -1;
    }
    const string n(name);
    if (n == "machine") {
        machine_name = value;
    } else if (n == "central-manager") {
        central_manager = value;
    } else if (n == "resource-manager") {
        resource_manager = value;
    } else if (n == "comm") {
        comm_dir = value;
    } else if (n == "spool") {
        spool_dir = value;
    } else if (n == "log") {
        log_file = value;
    } else if (n == "log-max" || n == "log-buffer") {
        // Goes straight to parse_number() because the cap of parse_int() would refuse a size above
        // 2147483647.
        long long v = 0;
        if (!parse_number(value, 0, false, v)) {
            return -1;
        }
        (n == "log-max" ? max_log_size : max_log_buffer_size) = v;
    } else if (n == "log-buffer-flags") {
        log_buffer_flags = value;
    } else if (n == "log-trunc") {
        return parse_int(value, 0, trunc_on_open) ? 0 : -1;
    } else if (n == "debug") {
        debug_flags = value;
    } else if (n == "stream-port") {
        return parse_port(value, stream_port) ? 0 : -1;
    } else if (n == "dgram-port") {
        return parse_port(value, dgram_port) ? 0 : -1;
    } else if (n == "status-port") {
        return parse_port(value, status_port) ? 0 : -1;
    } else if (n == "negotiator-port") {
        return parse_port(value, negotiator_port) ? 0 : -1;
    } else if (n == "collector-port") {
        return parse_port(value, collector_port) ? 0 : -1;
    } else if (n == "resource-manager-port") {
        return parse_port(value, resource_manager_port) ? 0 : -1;
    } else if (n == "region-manager-port") {
        return parse_port(value, region_manager_port) ? 0 : -1;
    } else if (n == "cm-timeout") {
        return parse_int(value, 0, cm_timeout) ? 0 : -1;
    } else if (n == "regmgr-timeout") {
        return parse_int(value, 0, regmgr_timeout) ? 0 : -1;
    } else if (n == "max-connections") {
        return parse_int(value, 1, max_connections) ? 0 : -1;
    } else if (n == "max-connections-per-user") {
        return parse_int(value, 0, max_connections_per_user) ? 0 : -1;
    } else if (n == "handshake-timeout") {
        return parse_int(value, 1, handshake_timeout) ? 0 : -1;
    } else if (n == "record-timeout") {
        return parse_int(value, 1, record_timeout) ? 0 : -1;
    } else if (n == "io-timeout") {
        return parse_int(value, 1, io_timeout) ? 0 : -1;
    } else if (n == "shutdown-wait") {
        return parse_int(value, 0, shutdown_wait_ms) ? 0 : -1;
    } else if (n == "munge-socket") {
        munge_socket = value;
    } else if (n == "listen-address") {
        // The parsed address is thrown away: this is only a check, and openListenSocket() parses
        // the stored text again. "::1" is refused as it is not IPv4. An empty value is allowed and
        // means no particular address.
        struct in_addr a {};
        if (*value != '\0' && ::inet_pton(AF_INET, value, &a) != 1) {
            return -1;
        }
        listen_address = value;
    } else if (n == "no-config") {
        return parse_int(value, 0, no_config) && no_config <= 1 ? 0 : -1;
    } else {
        return -1;
    }
    return 0;
}

// The initializer of slots_ reads settings_, so settings_ has to be declared before slots_ in the
// class. The size used here is the default; init_params() sets the configured maximum once the
// options are read.
NetProcess::NetProcess(int)
    : slots_(std::make_unique<ConnectionSlots>(settings_.max_connections)),
      manager_queues_(std::make_unique<ManagerQueues>()) {
    signals_ = std::make_unique<SignalThread>(this);
    // Before the daemon's members exist (they may start the timer thread): every later thread inherits it.
    SignalThread::blockSignals(&old_mask_);
    // Tells the destructor that old_mask_ holds a real mask to put back.
    blocked_signals_ = true;
    theNetProcess = this;
}

NetProcess::~NetProcess() {
    // Does nothing if shutdown() already ran, for instance when the daemon called it itself.
    shutdown();
    // The owned records are moved out under the lock but destroyed after it is released, because
    // taking a listener off the list needs the same lock. owner_ is cleared first, so a record
    // that outlives this object does not point back to it.
    std::vector<std::unique_ptr<InetListenInfo>> own;
    {
        std::lock_guard<std::mutex> lk(listeners_lock_);
        for (InetListenInfo* l : listeners_) {
            l->owner_ = nullptr;
        }
        listeners_.clear();
        own.swap(own_listeners_);
    }
    own.clear();
    // The refusal set in shutdown() is process-wide; without this, a NetProcess made later in the
    // same process could start no threads.
    if (refused_threads_) {
        Thread::refuse_new_threads(false);
    }
    if (printer_ != nullptr) {
        // The default printer is unset before this object lets go of it, so that a later message
        // does not reach a printer that is gone.
        if (Printer::defPrinter() == printer_.get()) {
            Printer::setDefPrinter(nullptr);
        }
        printer_.reset();
    }
    if (blocked_signals_) {
        pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    }
    // If a newer object has taken over theNetProcess, the configuration belongs to that one and
    // stays.
    if (theNetProcess == this) {
        theNetProcess = nullptr;
        delete theConfig;
        theConfig = nullptr;
    }
}

// The main loop

int NetProcess::main(int argc, char** argv) {
    // parseOptions() sets these names again, but they are needed earlier: a message about the
    // signal thread below is written before the options are read. "/opt/bin/abc" gives the name
    // "abc".
    if (argc > 0 && argv != nullptr && argv[0] != nullptr) {
        program_path_ = argv[0];
        const char* slash = std::strrchr(argv[0], '/');
        program_name_ = slash != nullptr ? slash + 1 : argv[0];
        dprintf_set_command(interned(program_name_));
    }
    dprintf_set_thread_name("main");
    // No mask is passed, so old_mask_ keeps what the constructor saved. Threads started from here
    // inherit the blocked signals from this thread.
    SignalThread::blockSignals(nullptr);
    // The process module's SIGCHLD handler comes through the signal thread.
    ProcessMgr::set_signal_registrar(&SignalThread::registerRaw);
    ProcessMgr::install();
    if (signals_->start() < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot start the signal thread; signals take their default actions.\n",
                 dprintf_command());
    }
    Thread::gainControl();
    initialize(argc, argv);
    // The outbound side writes this kind into its handshakes and datagrams.
    Connection::setLocalKind(transactionOrigin());
    if (readStartupConfiguration() != 0) {
        // This is the member exit(), not the C library's. It shuts down, flushes the logs and ends
        // in _exit, so the steps below are not reached.
        exit(1);
    }
    // do_sec_setup() applies the same settings again after config(), which picks up a value
    // changed in between.
    applyCredentialSettings();
    config_lock_.pr();
    config();
    config_lock_.v();
    do_sec_setup();
    // Must come before startThreads(): once a listener runs, a connection may be served, and by
    // then the queues need their ports and hosts.
    init_queues();
    set_sigs();
    startThreads();
    // Given up before the wait. Held while this thread sleeps, the control lock would shut out the
    // threads that need it until the daemon ends.
    Thread::loseControl();

    std::unique_lock<std::mutex> lk(main_lock_);
    // The flag is tested under main_lock_, so a leaveMainLoop() that came before this line is not
    // lost and a spurious wake-up goes back to sleep.
    main_wake_.wait(lk, [this] { return leave_main_; });
    return main_result_;
}

// Only wakes main() and sets its return value; listeners and connections go on until shutdown()
// runs. If it is called twice before main() wakes, the later code wins.
void NetProcess::leaveMainLoop(int code) {
    std::lock_guard<std::mutex> lk(main_lock_);
    leave_main_ = true;
    main_result_ = code;
    main_wake_.notify_all();
}

// Options

int NetProcess::initialize(int argc, char** argv) {
    // Parsing can end the process, through printVersion() or usage(), in which case the command
    // table is never built.
    parseOptions(argc, argv);
    initCommandTable();
    return 0;
}

// Returns 0 on each path; a bad option does not come back as an error but ends the process through
// usage(). -c and -C take the next word whatever it looks like, even one that starts with '-'.
int NetProcess::parseOptions(int argc, char** argv) {
    if (argc < 1 || argv == nullptr || argv[0] == nullptr) {
        return 0;
    }
    program_path_ = argv[0];
    const char* slash = std::strrchr(argv[0], '/');
    program_name_ = slash != nullptr ? slash + 1 : argv[0];
    dprintf_set_command(interned(program_name_));
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // Words without a leading dash are passed over in silence.
        if (a == nullptr || a[0] != '-') {
            continue;
        }
        if (a[1] == '-') {
            if (!takeLongOption(a)) {
                usage();
                return 0;
            }
            continue;
        }
        // Short options cannot be joined: "-fv" has length 3 and ends in usage(), as does a lone
        // "-".
        if (std::strlen(a) != 2) {
            usage();
            return 0;
        }
        switch (a[1]) {
            case 'f':
                foreground_ = true;
                break;
            case 'c':
            case 'C':
                // A -c or -C as the last word has no value to take and is ignored without a
                // message.
                if (i + 1 >= argc) {
                    return 0;
                }
                (a[1] == 'c' ? comm_directory_ : option_C_) = argv[++i];
                break;
            case 'v':
                // Does not return.
                printVersion();
                break;
            default:
                usage();
                return 0;
        }
    }
    return 0;
}

void NetProcess::printVersionLine() {
    dprintfx(0x83, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", program_name_.data(), kRelease, kBuildName,
             __DATE__, "RHEL  5.0", KZ_PROTOCOL_VERSION);
}

// For "--spool=/x" the '=' is at index 7, so the name is the 7 - 2 = 5 characters "spool" and the
// value is "/x". Without an '=' the value is "1", which lets "--no-config" act as a switch. A bare
// "--" gives an empty name, which set() refuses.
bool NetProcess::takeLongOption(const char* a) {
    const char* eq = std::strchr(a + 2, '=');
    string name = eq != nullptr ? string(a + 2, static_cast<int>(eq - a - 2)) : string(a + 2);
    const char* value = eq != nullptr ? eq + 1 : "1";
    if (settings_.set(name.data(), value) != 0) {
        dprintfx(D_ALWAYS, "%s: Bad option %s.\n", dprintf_command(), a);
        return false;
    }
    // Accepted options are kept in the order given; one that is repeated is entered again.
    option_settings_.emplace_back(name, string(value));
    return true;
}

const char* NetProcess::releaseNumber() {
    return kRelease;
}

string NetProcess::versionLine() {
    return kz_format("%1$s  %2$s  %3$s  %4$s  %5$d\n", kRelease, kBuildName, __DATE__, "RHEL  5.0",
                     KZ_PROTOCOL_VERSION);
}

void NetProcess::printVersion() {
    // Options are parsed before init_printer() has run, so a printer to standard output is made
    // just for this line.
    Printer* out = new Printer(new PrinterToStdout("stdout"), D_ALWAYS);
    Printer::setDefPrinter(out);
    printVersionLine();
    Printer::setDefPrinter(nullptr);
    delete out;
    // _exit does not write out stdio buffers; without this the line could be lost when standard
    // output is a pipe or a file.
    std::fflush(stdout);
    // Nothing runs yet: the process ends here, without the daemon's shutdown.
    ::_exit(0);
}

void NetProcess::usage() {
    dprintfx(D_ALWAYS, "%s: Usage: %s [-f] [-v] [-c <directory>] [-C <value>] [--<setting>=<value> ...]\n",
             dprintf_command(), program_name_.data());
    // The member exit(): it runs shutdown() and does not return, so callers need no error path of
    // their own.
    exit(1);
}

// Hooks

int NetProcess::config() {
    init_params();
    return 0;
}

void NetProcess::initCommandTable() {
    command_table_.initialize();
    // The transactions every daemon serves (kzrapi/net/FrameworkCommands.h); a daemon's own entry of the
    // same code takes precedence.
    static const bool defaults = [] {
        // Runs once per process however many NetProcess objects are made, because a function's
        // static is initialised a single time. The table of defaults is shared between them.
        register_framework_commands(CommandTable::frameworkDefaults());
        return true;
    }();
    (void)defaults;
}

void NetProcess::init_params() {
    // The constructor sized the slots before the options were known; this brings both limits in
    // line with the settings.
    slots_->setMaximum(settings_.max_connections);
    slots_->setMaximumPerUser(settings_.max_connections_per_user);
    // Comes before the configuration message below, so that the message goes to the log file if
    // there is one.
    init_printer(1);
    if (theConfig != nullptr) {
        string flags = get_debugflags();
        dprintfx(D_ALWAYS, "%s: Configuration %d in force; debug flags \"%s\".\n", dprintf_command(),
                 KzConfig::global_config_count.load(), flags.data());
    }
}

int NetProcess::init_printer(int extra_flags) {
    string path;
    form_logfilename(path);
    string flags = get_debugflags();
    // Without a log path no printer is made; only the debug flags take effect, and that counts as
    // success.
    if (path.empty()) {
        dprintf_set_enabled(dprintf_parse_flags(flags.data()));
        return 0;
    }
    KzLogSettings log;
    log.path = path;
    log.debug_flags = flags;
    log.max_size = get_max_log_size();
    log.trunc_on_open = get_trunc_on_open();
    log.buffer_size = get_max_logbuffer_size();
    log.buffer_flags = settings_.log_buffer_flags;
    // The printer is made on the first call and kept. A later call gives the same one the new
    // path, sizes and flags.
    if (printer_ == nullptr) {
        printer_.reset(new KzPrinter(nullptr, D_ALWAYS), "NetProcess");
    }
    int rc = printer_->initialize(static_cast<DebugFlags>(extra_flags), log);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "%s: Cannot open the log file %s: %m.\n", dprintf_command(), path.data());
        return -1;
    }
    // Reached only when the log file could be opened; after a failure messages keep going wherever
    // they went before.
    if (Printer::defPrinter() != printer_.get()) {
        Printer::setDefPrinter(printer_.get());
    }
    return 0;
}

// An empty setting means there is nothing to make. A failure is logged and the daemon carries on
// without the directory.
void NetProcess::init_spool() {
    if (settings_.spool_dir.empty()) {
        return;
    }
    if (make_directories(settings_.spool_dir.data()) != 0) {
        dprintfx(D_ALWAYS, "%s: Cannot make the spool directory %s: %m.\n", dprintf_command(),
                 settings_.spool_dir.data());
    }
}

// An empty setting is not passed on, so it does not overwrite what the credential code already
// uses. Running this twice with the same settings does no harm.
void NetProcess::applyCredentialSettings() {
    if (!settings_.munge_socket.empty()) {
        MungeCredential::setSocketPath(settings_.munge_socket.data());
    }
    if (!settings_.machine_name.empty()) {
        MungeCredential::setLocalHost(settings_.machine_name.data());
    }
}

void NetProcess::do_sec_setup() {
    applyCredentialSettings();
}

void NetProcess::init_queues() {
    ManagerQueues& q = *manager_queues_;
    q.setNegotiatorPort(settings_.negotiator_port);
    q.setCollectorPort(settings_.collector_port);
    q.setResourceManagerPort(settings_.resource_manager_port);
    q.setRegionManagerPort(settings_.region_manager_port);
    q.setCentralManager(settings_.central_manager.data());
    q.setResourceManager(settings_.resource_manager.data());
}

// Does nothing here. main() calls it before the listeners start, while it still holds the control
// lock.
void NetProcess::set_sigs() {}

// Port 0 or a null path means that kind of listener is not wanted. The results of the start calls
// are not looked at: one that cannot be opened is logged, and the others still start.
int NetProcess::startThreads() {
    if (netprocessStreamPort() != 0) {
        startStreamConnectionThread();
    }
    if (netprocessDgramPort() != 0) {
        startDgramConnectionThread();
    }
    if (netprocessUnixPath() != nullptr) {
        startUnixStreamConnectionThread();
    }
    if (netprocessUnixDgramPath() != nullptr) {
        startUnixDgramConnectionThread();
    }
    return Thread::synchronize();
}

// The first source that is not empty wins: the -c option, then the comm setting, then KW_COMM of
// the cluster's configuration. What is found is kept, so a later change of the configuration does
// not show here. An empty result is not kept, and the next call looks again.
string NetProcess::commDirectory() {
    std::lock_guard<std::mutex> lk(comm_lock_);
    if (comm_directory_.empty()) {
        comm_directory_ = settings_.comm_dir;
    }
    if (comm_directory_.empty() && KzConfig::this_cluster != nullptr) {
        comm_directory_ = KzConfig::this_cluster->get_string(KW_COMM);
    }
    return comm_directory_;
}

int NetProcess::activeConnections() const {
    return slots_->active();
}

int NetProcess::idleConnections() const {
    return slots_->idle();
}

std::vector<InetListenInfo*> NetProcess::listeners() const {
    // Returns a copy made under the lock, so shutdown() can walk it while other threads add or
    // remove listeners. The pointers carry no ownership.
    std::lock_guard<std::mutex> lk(listeners_lock_);
    return listeners_;
}

// Listeners

InetListenInfo* NetProcess::ownListener(int port, const char* path, const char* name) {
    auto li = std::make_unique<InetListenInfo>(port, netprocessService());
    if (path != nullptr) {
        li->path = path;
        li->socket_mode = unixSocketMode();
    }
    li->name = name;
    // Taken before the move empties li. The record belongs to own_listeners_ until shutdown()
    // finds its thread ended or the destructor runs.
    InetListenInfo* p = li.get();
    std::lock_guard<std::mutex> lk(listeners_lock_);
    own_listeners_.push_back(std::move(li));
    return p;
}

int NetProcess::startStreamConnectionThread() {
    return startStreamConnectionThread(ownListener(netprocessStreamPort(), nullptr, "stream"));
}

// The path decides the kind: a record with one becomes a Unix-domain listener, a record without
// one a TCP listener. A caller's own record stays the caller's; only a plain pointer to it is
// kept.
int NetProcess::startStreamConnectionThread(InetListenInfo* listener) {
    if (listener->name.empty()) {
        listener->name = listener->path.empty() ? "stream" : "unix stream";
    }
    return startListener(listener, listener->path.empty() ? ListenInfo::STREAM : ListenInfo::UNIX_STREAM,
                         listener->path.empty() ? "stream listener" : "unix listener");
}

int NetProcess::startStatusConnectionThread(InetListenInfo* listener) {
    if (listener->name.empty()) {
        listener->name = "status";
    }
    return startListener(listener, ListenInfo::STREAM, "status listener");
}

int NetProcess::startSslConnectionThread(InetListenInfo* listener) {
    if (listener->name.empty()) {
        listener->name = "ssl";
    }
    // Its connections speak TLS from the first byte (serveConnection).
    listener->kind = ListenInfo::kSsl;
    return startListener(listener, ListenInfo::STREAM, "ssl listener");
}

int NetProcess::startDgramConnectionThread() {
    return startDgramConnectionThread(ownListener(netprocessDgramPort(), nullptr, "datagram"));
}

int NetProcess::startDgramConnectionThread(InetListenInfo* listener) {
    if (listener->name.empty()) {
        listener->name = listener->path.empty() ? "datagram" : "unix datagram";
    }
    return startListener(listener, listener->path.empty() ? ListenInfo::DATAGRAM : ListenInfo::UNIX_DATAGRAM,
                         listener->path.empty() ? "dgram listener" : "unix dgram listener");
}

int NetProcess::startUnixStreamConnectionThread() {
    const char* path = netprocessUnixPath();
    // startThreads() already screens out a null path but not an empty one, and this method may
    // also be called directly.
    if (path == nullptr || *path == '\0') {
        dprintfx(D_ALWAYS, "%s: No Unix-domain stream socket path; no listener started.\n",
                 dprintf_command());
        return -EINVAL;
    }
    return startListener(ownListener(0, path, "unix stream"), ListenInfo::UNIX_STREAM, "unix listener");
}

int NetProcess::startUnixDgramConnectionThread() {
    const char* path = netprocessUnixDgramPath();
    if (path == nullptr || *path == '\0') {
        dprintfx(D_ALWAYS, "%s: No Unix-domain datagram socket path; no listener started.\n",
                 dprintf_command());
        return -EINVAL;
    }
    return startListener(ownListener(0, path, "unix datagram"), ListenInfo::UNIX_DATAGRAM,
                         "unix dgram listener");
}

int NetProcess::openStreamSocket(InetListenInfo* listener) {
    return openListenSocket(listener, listener->path.empty() ? ListenInfo::STREAM : ListenInfo::UNIX_STREAM);
}

int NetProcess::openDgramSocket(InetListenInfo* listener) {
    return openListenSocket(listener,
                            listener->path.empty() ? ListenInfo::DATAGRAM : ListenInfo::UNIX_DATAGRAM);
}

// Returns the descriptor, or a negative errno. what names the step that failed; while it is null
// the next step may run, and at the end it sends control to the single clean-up path.
int NetProcess::openListenSocket(InetListenInfo* listener, ListenInfo::Mode mode) {
    const bool local = mode == ListenInfo::UNIX_STREAM || mode == ListenInfo::UNIX_DATAGRAM;
    const bool stream = mode == ListenInfo::STREAM || mode == ListenInfo::UNIX_STREAM;
    const char* what = nullptr;
    // SOCK_CLOEXEC keeps the socket out of programs this process runs, which would otherwise hold
    // the port open after the daemon is gone.
    int fd = ::socket(local ? AF_UNIX : AF_INET, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    int err = 0;
    if (fd < 0) {
        what = "socket";
    } else if (local) {
        struct sockaddr_un a {};
        a.sun_family = AF_UNIX;
        // The terminator needs a byte too. With the 108 bytes Linux gives sun_path, 107 characters
        // fit and 108 are refused.
        if (listener->path.length() >= static_cast<int>(sizeof a.sun_path)) {
            what = "the path is too long for a socket:";
            // Set by hand, as no system call failed here and the report below reads errno.
            errno = ENAMETOOLONG;
        } else {
            std::memcpy(a.sun_path, listener->path.data(), static_cast<size_t>(listener->path.length()) + 1);
            struct stat st;
            // lstat does not follow a symbolic link, so a link is not taken for a socket. A link
            // or an ordinary file is left in place, and bind then fails on it.
            if (::lstat(a.sun_path, &st) == 0) {
                // A socket file left by an earlier run is removed; one that a live process serves is not.
                int probe = ::socket(AF_UNIX, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
                bool live = probe >= 0 && S_ISSOCK(st.st_mode) &&
                            ::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
                if (probe >= 0) {
                    ::close(probe);
                }
                if (live) {
                    what = "another process serves it:";
                    errno = EADDRINUSE;
                } else if (S_ISSOCK(st.st_mode)) {
                    ::unlink(a.sun_path);
                }
            }
            if (what == nullptr) {
                if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                    what = "bind";
                } else {
                    // 0666 unless the listener says otherwise: commands run as their users, and the
                    // credential, not the file mode, decides who is served.
                    ::chmod(a.sun_path, static_cast<mode_t>(listener->socket_mode));
                    // Set only once bind has made the file, so the clean-up below does not remove
                    // a socket file that another process serves.
                    listener->created_path_ = listener->path;
                }
            }
        }
    } else {
        // Lets a restarted daemon bind its TCP port while connections of the earlier run are still
        // in TIME_WAIT.
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        // The listener's own address goes before the global setting; with neither, INADDR_ANY
        // stays in place.
        const string& bind_to = !listener->address.empty() ? listener->address : settings_.listen_address;
        if (!bind_to.empty() && ::inet_pton(AF_INET, bind_to.data(), &a.sin_addr) != 1) {
            // inet_pton returns 0 for malformed text without setting errno.
            errno = EINVAL;
            what = "the address to listen on is not an IPv4 address:";
        }
        a.sin_port = htons(static_cast<uint16_t>(listener->port == kAnyPort ? 0 : listener->port));
        if (what == nullptr && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            what = "bind";
        } else if (what == nullptr) {
            // For kAnyPort the bind was made with port 0 and the kernel chose one. Reading it back
            // puts the real number, say 40123, into the record, where the log line and other code
            // can find it.
            socklen_t len = sizeof a;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
                listener->port = ntohs(a.sin_port);
            }
        }
    }
    if (what == nullptr && stream && ::listen(fd, SOMAXCONN) != 0) {
        what = "listen";
    }
    // A connection that goes between the poll and the accept must not leave the listener blocked in accept
    // (its stop would not be seen): the listening socket does not block (accepted ones do not inherit it).
    if (what == nullptr && stream && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        what = "fcntl";
    }
    if (what != nullptr) {
        // Saved first, because close and unlink below may change errno.
        err = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        if (!listener->created_path_.empty()) {
            ::unlink(listener->created_path_.data());
            listener->created_path_.clear();
        }
        string where = local ? "path " + listener->path : "port " + to_string(listener->port);
        dprintfx(D_ALWAYS, "%s: Cannot listen on %s (%s listener): %s %s.\n", dprintf_command(), where.data(),
                 listener->name.data(), what, std::strerror(err));
        return -err;
    }
    if (local) {
        listener->identity_ = "path " + listener->path;
    }
    // The record gets the descriptor here and, on success, the caller gets only its number.
    int rc = listener->adopt(new FileDesc(fd), mode);
    return rc < 0 ? rc : fd;
}

// A listener that is not in the list is no error. The cast is there because the list holds the
// derived type and the caller passes the base.
void NetProcess::forgetListener(ListenInfo* listener) {
    std::lock_guard<std::mutex> lk(listeners_lock_);
    listeners_.erase(
        std::remove_if(listeners_.begin(), listeners_.end(),
                       [listener](InetListenInfo* l) { return static_cast<ListenInfo*>(l) == listener; }),
        listeners_.end());
}

void NetProcess::registerListener(InetListenInfo* listener) {
    std::lock_guard<std::mutex> lk(listeners_lock_);
    listener->owner_ = this;
    // A listener started again after it ended may still be in the list; a second entry would make
    // shutdown() stop and wait for it twice.
    for (InetListenInfo* l : listeners_) {
        if (l == listener) {
            return;
        }
    }
    listeners_.push_back(listener);
}

// Returns the thread's number, or a negative value when shutting down, when the listener runs
// already, or when the socket or the thread fails.
int NetProcess::startListener(InetListenInfo* listener, ListenInfo::Mode mode, const char* thread_name) {
    if (shuttingDown()) {
        return Thread::kRefused;
    }
    if (listener->threadRunning()) {
        dprintfx(D_ALWAYS, "%s: The %s listener runs already.\n", dprintf_command(), listener->name.data());
        return -EBUSY;
    }
    int fd = openListenSocket(listener, mode);
    handleOpenReturn(fd);
    if (fd < 0) {
        return fd;
    }
    dprintfx(D_ALWAYS, "%s: Listening on %s (%s listener).\n", dprintf_command(), listener->identity().data(),
             listener->name.data());
    // A non-zero state tells the loop to stop. A record used before may still carry it, and the
    // new thread would leave at once.
    listener->state.store(0);
    // Marked as running before the thread exists: the thread may start and even end before
    // Thread::start returns, and marking it afterwards would undo its threadEnded(). The -1 stands
    // in until the number is known.
    listener->threadStarted(-1);
    // Done before the start, so that a shutdown() on another thread can find and stop this
    // listener from its first moment.
    registerListener(listener);
    int rc = Thread::start(Thread::default_attrs, &NetProcess::listenerEntry, this, listener, 0, thread_name);
    if (rc < 0) {
        // Takes back the running mark and the socket, so the record can be started again later.
        listener->state.store(1);
        listener->threadEnded();
        listener->close();
        return rc;
    }
    listener->thread = rc;
    return rc;
}

void NetProcess::listenerEntry(void* process, void* arg) {
    auto* self = static_cast<NetProcess*>(process);
    auto* listener = static_cast<InetListenInfo*>(arg);
    tl_listener = listener;
    switch (listener->mode()) {
        case ListenInfo::STREAM:
            self->acceptStreamConnection(listener);
            break;
        case ListenInfo::UNIX_STREAM:
            self->acceptUnixConnection(listener);
            break;
        case ListenInfo::DATAGRAM:
        case ListenInfo::UNIX_DATAGRAM:
            self->receiveDatagrams(listener);
            break;
    }
    // Must be the last use of listener: once the thread counts as ended, shutdown() may close the
    // socket or destroy the record.
    listener->threadEnded();
}

void NetProcess::acceptStreamConnection(InetListenInfo* listener) {
    acceptLoop(listener);
}

void NetProcess::acceptUnixConnection(InetListenInfo* listener) {
    acceptLoop(listener);
}

// Waits until the listener's socket is readable; 1 readable, 0 stopped, -1 failed (errno).
int NetProcess::waitReadable(InetListenInfo* listener, int timeout_ms) {
    for (;;) {
        // The state is tested before poll, for a stop that came while the caller was busy, and
        // again after it, for one that came during the wait.
        if (listener->state.load() != 0) {
            return 0;
        }
        // With a timeout of -1 poll would sleep until a client comes; the wake descriptor is what
        // lets a stop end the wait.
        struct pollfd p[2] = {{listener->socketFd(), POLLIN, 0}, {listener->wakeFd(), POLLIN, 0}};
        int n = ::poll(p, 2, timeout_ms);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (listener->state.load() != 0 || (p[1].revents & POLLIN) != 0) {
            return 0;
        }
        if (n == 0) {
            // Only after a pause (timeout_ms >= 0): go on.
            return 2;
        }
        // An error condition on the socket also ends up here; the accept or recvfrom that follows
        // then reports it.
        return 1;
    }
}

void NetProcess::acceptLoop(InetListenInfo* listener) {
    const int fd = listener->socketFd();
    for (;;) {
        // A slot is taken once a connection waits to be accepted: when all are taken, taking one closes an
        // idle connection, which must not happen for a connection that is not there.
        int ready = waitReadable(listener, -1);
        if (ready <= 0) {
            if (ready < 0) {
                dprintfx(D_ALWAYS, "%s: The %s listener on %s stops: poll: %m.\n", dprintf_command(),
                         listener->name.data(), listener->identity().data());
            }
            break;
        }
        // From here on the slot is held. It goes back through release() below when no thread gets
        // the connection, or at the end of connectionEntry(). A path that skipped this would lower
        // the number of connections for good.
        if (!slots_->acquire(*listener)) {
            break;
        }
        Accepted* a = new Accepted{this, nullptr, {}, sizeof(struct sockaddr_storage), listener};
        int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&a->address), &a->length, SOCK_CLOEXEC);
        // TCP_NODELAY is a TCP option, so connections on Unix sockets are left out.
        if (c >= 0 && (a->address.ss_family == AF_INET || a->address.ss_family == AF_INET6)) {
            // Answers go out at once (see Connection.cpp).
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        if (c < 0) {
            // Saved before the delete and release() below, either of which may change errno.
            int err = errno;
            delete a;
            slots_->release();
            // These concern a single connection, for example a client that left before the accept,
            // and not the listening socket.
            if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO) {
                continue;
            }
            dprintfx(D_ALWAYS, "%s: The %s listener on %s cannot accept: %s.\n", dprintf_command(),
                     listener->name.data(), listener->identity().data(), std::strerror(err));
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                // Out of descriptors or memory for now: pause, then try again.
                if (waitReadable(listener, 100) == 0) {
                    break;
                }
                continue;
            }
            break;
        }
        a->socket = new FileDesc(c);
        // Entered before the thread starts, so the connection is already known to slots_ if a
        // shutdown comes in between.
        slots_->add(c, inet_peer_with_port(a->address));
        string name = "conn " + inet_peer_text(a->address);
        int rc = Thread::start(Thread::default_attrs, &NetProcess::connectionEntry, a, 0, name.data());
        if (rc < 0) {
            dprintfx(D_ALWAYS, "%s: Cannot serve a connection on %s: no thread (%d); closing it.\n",
                     dprintf_command(), listener->identity().data(), rc);
            // Removed from slots_ before the descriptor goes: once closed, its number may be given
            // to a connection another thread opens.
            slots_->remove(c);
            delete a->socket;
            delete a;
            slots_->release();
        }
    }
}

void NetProcess::connectionEntry(void* arg) {
    Accepted* a = static_cast<Accepted*>(arg);
    // Copied out because the slot is released after the record is deleted.
    NetProcess* self = a->process;
    tl_connection = true;
    self->serveConnection(a->socket, reinterpret_cast<sockaddr*>(&a->address), a->length, a->listener);
    delete a;
    // Last on purpose: after the release, shutdown() may stop waiting for this connection, so
    // nothing of the process object should be used below it.
    self->slots_->release();
}

void NetProcess::receiveDatagrams(InetListenInfo* listener) {
    // The largest UDP payload; a longer Unix datagram is dropped as too long.
    constexpr size_t kMax = 65536;
    // One buffer serves the whole loop, and datagrams are handled one after another on this
    // thread. The next one overwrites it, so serveDatagram() must not leave pointers into it.
    std::vector<unsigned char> buffer(kMax);
    const int fd = listener->socketFd();
    for (;;) {
        int ready = waitReadable(listener, -1);
        if (ready <= 0) {
            if (ready < 0) {
                dprintfx(D_ALWAYS, "%s: The %s listener on %s stops: poll: %m.\n", dprintf_command(),
                         listener->name.data(), listener->identity().data());
            }
            break;
        }
        struct sockaddr_storage from {};
        socklen_t from_length = sizeof from;
        // MSG_TRUNC makes recvfrom return the datagram's full length even if it did not fit: 70000
        // bytes give n = 70000 against a buffer of 65536, and the check below drops it.
        // MSG_DONTWAIT matters because poll may announce a datagram that is then discarded, and
        // this socket was not made non-blocking.
        ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n < 0) {
            int err = errno;
            if (err == EINTR || err == EAGAIN || err == ECONNREFUSED) {
                continue;
            }
            dprintfx(D_ALWAYS, "%s: The %s listener on %s stops: recvfrom: %s.\n", dprintf_command(),
                     listener->name.data(), listener->identity().data(), std::strerror(err));
            break;
        }
        if (static_cast<size_t>(n) > buffer.size()) {
            dprintfx(D_ALWAYS, "%s: Dropped a datagram of %ld bytes on %s: longer than %lu.\n",
                     dprintf_command(), static_cast<long>(n), listener->identity().data(),
                     static_cast<unsigned long>(kMax));
            continue;
        }
        // An empty datagram is valid and is not an end of file, so the loop goes on.
        if (n == 0) {
            continue;
        }
        serveDatagram(buffer.data(), static_cast<size_t>(n), reinterpret_cast<sockaddr*>(&from), from_length,
                      listener);
    }
}

// Tests the port by trying to bind it on all addresses. Any process that holds it gives 1, not
// just a daemon of this kind. Other failures, such as EACCES on a privileged port, and a port
// outside 1 to 65535 give 0.
int NetProcess::daemon_running(int port) {
    if (port <= 0 || port > 65535) {
        return 0;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    // Keeps connections left in TIME_WAIT from looking like a running daemon; a socket that is
    // listening still makes the bind fail.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    int rc = ::bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
    // Read before close, which may change it.
    int err = errno;
    ::close(fd);
    return rc != 0 && err == EADDRINUSE ? 1 : 0;
}

// Ending

void NetProcess::shutdown() {
    bool expected = false;
    // The first caller does the work. A later one returns at once, without waiting for the first
    // to finish.
    if (!frame_shut_down_.compare_exchange_strong(expected, true)) {
        return;
    }
    // The caller may hold the control lock; nothing here needs it, and the threads waited for may.
    Thread::ControlGap gap;
    const int wait_ms = settings_.shutdown_wait_ms;
    std::vector<InetListenInfo*> all = listeners();
    // All are told to stop before any is waited for, so they wind down side by side instead of one
    // after another.
    for (InetListenInfo* l : all) {
        l->stop();
    }
    for (InetListenInfo* l : all) {
        if (l == tl_listener) {
            // This thread is the listener's: it leaves its loop when the shutdown's caller returns.
            continue;
        }
        // The socket is closed only after its thread has left the loop. Closed earlier, its number
        // could be reused while the thread still polls it. A listener that overruns the wait keeps
        // its socket.
        if (l->waitStopped(wait_ms)) {
            // Taken before close(), so the message still names what was served.
            string where = l->identity();
            l->close();
            dprintfx(D_ALWAYS, "%s: Stopped the %s listener on %s.\n", dprintf_command(), l->name.data(),
                     where.data());
        } else {
            dprintfx(D_ALWAYS, "%s: The %s listener on %s did not stop within %d ms.\n", dprintf_command(),
                     l->name.data(), l->identity().data(), wait_ms);
        }
    }
    // Counted before the close, so that the message below appears only if there were connections.
    const int open = slots_->active();
    slots_->close();
    // When a connection's own transaction runs the shutdown, its slot is not given back until this
    // method returns, so one is allowed to remain.
    if (slots_->waitIdle(wait_ms, tl_connection ? 1 : 0)) {
        if (open > 0) {
            dprintfx(D_ALWAYS, "%s: All connections are closed.\n", dprintf_command());
        }
    } else {
        dprintfx(D_ALWAYS, "%s: %d connections still open after %d ms.\n", dprintf_command(),
                 slots_->active(), wait_ms);
    }
    manager_queues_->shutdown();
    Thread::refuse_new_threads(true);
    // Remembered so that the destructor lifts the refusal only if this object set it.
    refused_threads_ = true;
    // The MUNGE daemon's share of this daemon's work, for the benchmarks that compare it per job; into the
    // log file only (what a program without one writes is its output).
    MungeCredential::Counts munge = MungeCredential::counts();
    string log_file;
    form_logfilename(log_file);
    if (!log_file.empty()) {
        dprintfx(
            D_ALWAYS,
            "%s: MUNGE round trips: %lld (%lld credentials made, %lld decoded); credentials sent again %lld, "
            "accepted again %lld.\n",
            dprintf_command(), static_cast<long long>(munge.encoded + munge.decoded),
            static_cast<long long>(munge.encoded), static_cast<long long>(munge.decoded),
            static_cast<long long>(munge.sent_again), static_cast<long long>(munge.accepted_again));
        dprintfx(D_ALWAYS, "%s: syncs to the disk: %lld (fsync and fdatasync of its files).\n",
                 dprintf_command(), FileDesc::syncCount());
    }
    // The frame's own listener records whose threads have ended go now (they leave the list themselves).
    std::vector<std::unique_ptr<InetListenInfo>> ended;
    {
        std::lock_guard<std::mutex> lk(listeners_lock_);
        for (auto it = own_listeners_.begin(); it != own_listeners_.end();) {
            // A record whose thread still runs is in use by that thread and stays; the destructor
            // deals with it.
            if (!(*it)->threadRunning()) {
                ended.push_back(std::move(*it));
                // erase returns the element after the one removed, so the iterator is advanced by
                // hand only in the other branch.
                it = own_listeners_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Outside the lock: the records take themselves off the list under listeners_lock_, and a
    // std::mutex locked twice by one thread would hang.
    ended.clear();
}

// Does not return. It ends in _exit, so destructors and atexit handlers do not run, and what they
// would have flushed is written out here by hand.
void NetProcess::exit(int code) {
    exit_code_ = code;
    // Comes before the mail is drained, since transactions that are still ending may add to it.
    shutdown();
    // What the daemon mailed is handed to the mail program before it ends.
    MailQueue::drain();
    Printer* printer = Printer::defPrinter();
    if (printer != nullptr) {
        // Only a failing end writes the printer's held logs to the file; a normal one just flushes
        // what is due.
        if (code != 0) {
            printer->dumpLogsToFile();
        }
        printer->flushPrint();
    }
    // A null argument flushes every open output stream, which _exit would not do.
    std::fflush(nullptr);
#ifdef KZ_LEAK_CHECK
    // _exit skips LeakSanitizer's check at exit: it runs here (unless ASAN_OPTIONS turn it off). A leak is
    // reported on standard error and ends the process with LeakSanitizer's exit code instead of code. The
    // check stops every thread with ptrace, which a process that has changed its identity (no longer
    // dumpable) allows only to root: such a process without root ends unchecked.
    if (::geteuid() == 0 || ::prctl(PR_GET_DUMPABLE) == 1) {
        // Placed after the flushes, because a leak found here ends the process on the spot.
        __lsan_do_leak_check();
    }
#endif
    ::_exit(code);
}
