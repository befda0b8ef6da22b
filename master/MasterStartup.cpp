// The master's configuration and start-up checks: the environment, init_params (every value the master
// reads, with its checks), and the checks of the first start (write_to_stderr): version reports, package
// versions, the daemons' programs, ports in use, START_DAEMONS; then the waiting parent is released.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kzrapi/base/ErrorLog.h"
#include "kzrapi/base/Printer.h"
#include "kzrapi/base/PrinterObj.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/mail/LocalMailer.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/process/Process.h"
#include "master/Master.h"

extern char** environ;

namespace {

constexpr unsigned int kConfigRecord = 0x7E329831;
constexpr unsigned int kStartRecord = 0xAF2764D6;
const char* const kDefaultPath = "PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc";
const char* const kResmgrVersionFile = "/opt/qxvkz/Kelda/resmgr/vrmfFile";
const char* const kSchedulerVersionFile = "/opt/qxvkz/Kelda/scheduler/vrmfFile";
const char* const kResmgrBinDir = "/opt/qxvkz/Kelda/resmgr/full/bin";
// The account of the administrators when the master configuration file names none.
const char* const kDefaultAdminAccount = "kelda";

const char* const kTerminated = "Keldane will be terminated\n";

// The environment the master keeps for itself and its daemons.
std::vector<std::string> g_environment;
// The addresses of the strings in g_environment, ended by a null pointer. environ is set to this
// vector's storage, so it must live as long as the process.
std::vector<char*> g_environ;

// Rebuilds the pointer array and makes it the process's environment. environ then points into the
// strings of g_environment, so a change to those strings must be followed by another call, or
// getenv and the children would read stale addresses.
void install_environment() {
    g_environ.clear();
    for (std::string& e : g_environment) {
        g_environ.push_back(e.data());
    }
    g_environ.push_back(nullptr);
    environ = g_environ.data();
}

// The first line of a file (its line end kept), read with a limit of 8192 bytes; empty when the file cannot
// be read.
std::string first_line(const char* path) {
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        return std::string();
    }
    char line[8192];
    std::string out;
    // An empty file gives an empty string as well, so the version check treats it like one that
    // cannot be read. A first line longer than 8191 bytes is cut there.
    if (std::fgets(line, sizeof line, f) != nullptr) {
        out = line;
    }
    std::fclose(f);
    return out;
}

// Runs program with one argument as a child, keeping the master's standard output and error, and waits.
void run_and_wait(const std::string& program, const char* argument) {
    Process p;
    std::string name = program;
    char* argv[] = {name.data(), const_cast<char*>(argument), nullptr};
    // A program that cannot be started is passed over and the exit status of one that ran is not
    // looked at, so one bad program does not end the version report. Waiting keeps the outputs of
    // successive programs in order.
    if (p.spawnv(nullptr, -1, nullptr, program.c_str(), argv) >= 0) {
        p.wait();
    }
}

// The first entry of a list keyword. A missing stanza and an empty list both give an empty string,
// so callers need only one test.
string first_of(const KzStanza* v, KzKw kw) {
    Vector<string> list;
    if (v == nullptr) {
        return string();
    }
    v->get_list(kw, list);
    return list.size() > 0 ? list[0] : string();
}

// The administrator account of the master configuration file (KeldaUserid).
std::string admin_account() {
    // No master configuration and an empty user_id both fall back to the default account. The
    // result is a string of its own, which stays valid when the configuration is replaced.
    KzMasterConfig* m = KzConfig::masterConfig();
    if (m != nullptr && !m->user_id.empty()) {
        return m->user_id.data();
    }
    return kDefaultAdminAccount;
}

// Makes a printer over standard output the default printer for a scope.
class StdoutPrinter {
public:
    // The default printer becomes a member of this object, so the object must not end before the
    // old printer is back. Saving the previous one also lets scopes nest.
    StdoutPrinter() : saved_(Printer::defPrinter()), out_(new PrinterToStdout("stdout"), D_ALWAYS) {
        Printer::setDefPrinter(&out_);
    }
    // The flush puts the buffered lines out before anything else writes to descriptor 1, such as a
    // child started after the scope.
    ~StdoutPrinter() {
        std::fflush(stdout);
        Printer::setDefPrinter(saved_);
    }
    // A copy would restore the saved printer a second time, possibly while the first object's
    // scope is still running.
    StdoutPrinter(const StdoutPrinter&) = delete;
    StdoutPrinter& operator=(const StdoutPrinter&) = delete;

private:
    Printer* saved_;
    Printer out_;
};

}  // namespace

// ---- The environment.

void Master::init_environ() {
    dprintfx(D_SCHEDULER, "Entering Master::init_environ\n");
    g_environment.clear();
    bool path = false;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        g_environment.emplace_back(*e);
        if (std::strncmp(*e, "PATH", 4) == 0) {
            path = true;
        }
    }
    // The default has to be added before install_environment takes the strings' addresses: a later
    // insertion could make the vector move them.
    if (!path) {
        g_environment.emplace_back(kDefaultPath);
    }
    install_environment();
    dprintfx(D_SCHEDULER, "New environment\n");
    for (const std::string& e : g_environment) {
        dprintfx(D_SCHEDULER, "%s\n", e.c_str());
    }
    dprintfx(D_SCHEDULER, "Leaving Master::init_environ\n");
}

// Records the real uid before the identity calls below replace it with 0. init_params later looks
// that uid up and compares its account name with the administrator list, which is not yet read
// here.
void Master::checkSetuidCaller() {
    // The program runs set-user-id root for another user: nothing of that user's environment may steer what
    // runs as root (the configuration file, the libraries the daemons load), and the daemons run as root
    // through and through.
    setuid_caller_ = static_cast<int>(::getuid());
    std::vector<std::string> kept;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::strncmp(*e, "LANG=", 5) == 0 || std::strncmp(*e, "LC_", 3) == 0 ||
            std::strncmp(*e, "TZ=", 3) == 0 || std::strncmp(*e, "TERM=", 5) == 0) {
            kept.emplace_back(*e);
        }
    }
    g_environment = kept;
    install_environment();
    // Dropping the supplementary groups and setting the real, effective and saved ids together
    // leaves nothing of the caller's identity for child processes to inherit. The chain stops at
    // the first failing call, so %m reports that call's error.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) {
        dprintfx(D_ALWAYS, "The %s binary cannot take root's identity: %m. Keldane has NOT been started.\n",
                 myName());
        std::fflush(nullptr);
        ::_exit(1);
    }
}

// Refuses environments the daemons cannot run in. Each fault marks the shutdown and the checks go
// on, so both can be reported in one run. Version reports are exempt, since they start no daemons.
void Master::checkEnvironment() {
    const char* malloc_type = std::getenv("MALLOCTYPE");
    if (malloc_type != nullptr && *malloc_type != '\0' && version_option == 0) {
        const char* kz = std::getenv("KZ_MALLOCTYPE");
        // MALLOCTYPE is accepted when KZ_MALLOCTYPE repeats it exactly: "x" in both passes, while
        // "x" against "y", or against an unset KZ_MALLOCTYPE, ends the start.
        if (kz == nullptr || std::strcmp(kz, malloc_type) != 0) {
            dprintfx(D_ALWAYS, "MALLOCTYPE = %s\n", malloc_type);
            dprintfx(D_ALWAYS,
                     "Keldane daemons cannot be run with environment variable MALLOCTYPE set. Keldane has "
                     "NOT been "
                     "started.\n");
            sigShutdown(1);
        }
    }
    const char* ldr = std::getenv("LDR_CNTRL");
    // The whole value is compared, ignoring case: "LARGE_PAGE_DATA=Y" is refused, but a longer
    // value that merely contains the setting is not recognised.
    if (ldr != nullptr && *ldr != '\0' && version_option == 0 &&
        (strcasecmp(ldr, "large_page_data=y") == 0 || strcasecmp(ldr, "large_page_data=m") == 0)) {
        dprintfx(D_ALWAYS, "LDR_CNTRL = %s\n", ldr);
        dprintfx(
            D_ALWAYS,
            "Keldane daemons cannot be run with large pages enabled.\n You must disable large pages in your "
            "environment before starting Keldane.  Keldane has NOT been started.\n");
        sigShutdown(1);
    }
}

// ---- init_params.

void Master::managerTimes(const char* kind, const char* interval_keyword, const char* retries_keyword,
                          int& heartbeat, int& timeout) {
    // Each kind of manager reads the same two cluster values. The keyword arguments serve only to
    // name the value in the warnings.
    const KzStanza* c = KzConfig::this_cluster;
    heartbeat = c->get_int(KW_FAILOVER_HEARTBEAT_INTERVAL);
    dprintfx(D_CONFIG, "CONFIG - Master::init_params - %s_heartbeat = %d\n", kind, heartbeat);
    if (heartbeat < 1) {
        dprintfx(D_ALWAYS, "WARNING: Value specified for %s\n", interval_keyword);
        dprintfx(D_ALWAYS, "%8s (%d) is invalid. Default value (300) will be used.\n\n", " ", heartbeat);
        heartbeat = 300;
    }
    int retries = c->get_int(KW_FAILOVER_HEARTBEAT_RETRIES);
    dprintfx(D_CONFIG, "CONFIG - Master::init_params - %s_timeout = %d\n", kind, retries);
    // The time-out is a number of heartbeat intervals, so the interval must be corrected first.
    // With interval 0 and retries 0, heartbeat becomes 300 and timeout 300 * 6 = 1800; with 60 and
    // 3 the time-out is 180.
    if (retries < 1) {
        dprintfx(D_ALWAYS, "WARNING: Value specified for %s (%d) \n", retries_keyword, retries);
        timeout = heartbeat * 6;
        dprintfx(D_ALWAYS, "%8s is invalid. Default value (%d) will be used.\n\n", " ", timeout);
    } else {
        timeout = heartbeat * retries;
    }
}

// Reads the configuration into the master's fields, at the start and at each reconfiguration. Most
// faults log a message, call sigShutdown(1) and carry on, so one run can report several: with both
// MASTER and KELDA_ADMIN missing, both messages appear. During the start sigShutdown only marks
// the shutdown, and config ends the process once this method has returned. Code here must
// therefore cope with values an earlier check has already rejected.
void Master::init_params() {
    dprintfx(D_CONFIG, "Entering Master::init_params\n");
    checkEnvironment();
    KzNetProcess::init_params();
    KzConfig::print_MASTER_btree_info();
    const KzStanza* c = KzConfig::this_cluster;
    const KzStanza* v = KzConfig::local_values();
    // This fault has to return at once, because everything below reads through c and v.
    if (c == nullptr || v == nullptr) {
        dprintfx(D_ALWAYS, "%s: There is no configuration. %s", myName(), kTerminated);
        sigShutdown(1);
        return;
    }
    // Security mechanisms this platform does not have.
    string mechanism = c->get_string(KW_SECURITY_MECHANISM);
    // Either the enablement flag or the mechanism's name is enough to refuse. The message names
    // ZKAUTH only when the mechanism says so; with the flag alone it names DCE.
    if (c->get_bool(KW_DCE_ENABLEMENT) || strcasecmp(mechanism.data(), "DCE") == 0 ||
        strcasecmp(mechanism.data(), "ZKAUTH") == 0) {
        const char* which = strcasecmp(mechanism.data(), "ZKAUTH") == 0 ? "ZKAUTH" : "DCE";
        dprintfx(0x83, 1, 77,
                 "%1$s: 8393-047 Version %2$s of Keldane for Linux does not support %3$s security.\n",
                 myName(), "0.1", which);
        dprintfx(D_ALWAYS, "Keldane will be terminated.\n");
        sigShutdown(1);
    }
    // The administrator account.
    std::string account = admin_account();
    if (::getpwnam(account.c_str()) == nullptr) {
        dprintfx(
            0x83, 1, 151,
            "%1$s: 8393-712 Keldane daemons cannot be run while KeldaUserid \"%2$s\" is not in /etc/passwd "
            "file.\n",
            myName(), account.c_str());
        dprintfx(D_ALWAYS, "Keldane will be terminated.\n");
        sigShutdown(1);
    }
    // MASTER and MASTER_LOG.
    Master_executable = v->get_string(KW_MASTER);
    if (Master_executable.empty()) {
        ZorixErrorLog(kConfigRecord, __FILE__, __LINE__, "MASTER not specified in config file. Exiting");
        dprintfx(D_ALWAYS, "MASTER not specified in config file.\n");
        dprintfx(D_ALWAYS, "%s", kTerminated);
        sigShutdown(1);
    }
    dprintfx(D_CONFIG, "CONFIG - Master::init_params - Master_executable = %s\n", Master_executable.data());
    // An empty value was reported just above, so it is not tested again. errno is saved first
    // because the error log call may change it before the message prints it.
    if (!Master_executable.empty() && ::access(Master_executable.data(), X_OK) != 0) {
        int err = errno;
        ZorixErrorLog(kConfigRecord, __FILE__, __LINE__, "MASTER=%s: cannot execute. Exiting",
                      Master_executable.data());
        dprintfx(D_ALWAYS, "MASTER=%s: cannot execute, accessx rc = %d, errno = %d\n",
                 Master_executable.data(), -1, err);
        dprintfx(D_ALWAYS, "%s", kTerminated);
        sigShutdown(1);
    }
    Master_log = v->get_string(KW_MASTER_LOG);
    if (Master_log.empty()) {
        ZorixErrorLog(kConfigRecord, __FILE__, __LINE__, "MASTER_LOG not specified in config file. Exiting.");
        dprintfx(D_ALWAYS, "MASTER_LOG not specified in config file.\n");
        dprintfx(D_ALWAYS, "%s", kTerminated);
        sigShutdown(1);
    }
    dprintfx(D_CONFIG, "CONFIG - Master::init_params - Master_log = %s\n", Master_log.data());
    // The machine list.
    Machine_Authenticate = c->get_bool(KW_MACHINE_AUTHENTICATE) ? 1 : 0;
    dprintfx(D_CONFIG, "CONFIG - Master::init_params - Machine_Authenticate = %d\n", Machine_Authenticate);
    Vector<string> machines;
    KzConfig::machineList(machines);
    const string me = hostName();
    bool listed = false;
    for (int i = 0; i < machines.size(); ++i) {
        // nameCompare gives 0 for a match. The first match ends the search, so duplicate entries
        // do no harm.
        if (Machine::nameCompare(machines[i].data(), me.data()) == 0) {
            dprintfx(D_CONFIG, "%s is on the cluster machine list\n", me.data());
            listed = true;
            break;
        }
    }
    // A host missing from the list is a fault only while machine authentication is on; otherwise
    // it passes without a message.
    if (!listed && Machine_Authenticate != 0) {
        ZorixErrorLog(kConfigRecord, __FILE__, __LINE__, "This machine is not in machine list. Exiting");
        dprintfx(D_ALWAYS, "Keldane cannot continue; this host not in machine list\n");
        sigShutdown(1);
    }
    // The administrators.
    Vector<string> admins;
    c->get_list(KW_KELDA_ADMIN, admins);
    // An empty first entry counts as no administrators, since the loops below stop at the first
    // empty entry and would find nobody.
    if (admins.size() == 0 || admins[0].empty()) {
        ZorixErrorLog(kConfigRecord, __FILE__, __LINE__, "KELDA_ADMIN not specified in config file. Exiting");
        dprintfx(D_ALWAYS, "KELDA_ADMIN not specified in config file\n");
        dprintfx(D_ALWAYS, "%s", kTerminated);
        sigShutdown(1);
    }
    for (int i = 0; i < admins.size() && !admins[i].empty(); ++i) {
        dprintfx(D_CONFIG, "%s is a Keldane administrator \n", admins[i].data());
    }
    // Only a set-user-id run by a user other than root has a caller to check, and only at the
    // first configuration: a later change of the administrator list does not end a running master.
    // A uid without a passwd entry counts as no administrator. Here exit is used instead of
    // sigShutdown, so nothing further down, such as the start-up script, runs for a refused
    // caller.
    if (setuid_caller_ >= 0 && reconfig_count == 0) {
        struct passwd* pw = ::getpwuid(static_cast<uid_t>(setuid_caller_));
        bool admin = false;
        for (int i = 0; pw != nullptr && i < admins.size() && !admins[i].empty(); ++i) {
            admin = admin || std::strcmp(admins[i].data(), pw->pw_name) == 0;
        }
        if (!admin) {
            dprintfx(
                D_ALWAYS,
                "The %s binary was started by uid %d, who is not a Keldane administrator. Keldane has NOT "
                "been started.\n",
                myName(), setuid_caller_);
            exit(1);
        }
    }
    KeldaBin = v->get_string(KW_BIN);
    if (KeldaBin.empty()) {
        dprintfx(D_ALWAYS, "BIN not specified in config file; function may be lost.\n");
    } else {
        dprintfx(D_CONFIG, "CONFIG - Master::init_params - KeldaBin = %s\n", KeldaBin.data());
    }
    if (const KzStanza* local = KzConfig::local_values()) {
        LocalMailer::setMailProgram(local->get_string(KW_MAIL).data());
    }
    // Daemon supervision.
    PublishObituaries = c->get_bool(KW_PUBLISH_OBITUARIES) ? 1 : 0;
    Lines = c->get_int(KW_OBITUARY_LOG_LENGTH);
    RestartsPerHour = c->get_int(KW_RESTARTS_PER_HOUR);
    dprintfx(D_CONFIG, "CONFIG - Master::init_params - PublishObituaries = %d\n", PublishObituaries);
    dprintfx(D_CONFIG, "CONFIG - Master::init_params - Lines = %d\n", Lines);
    dprintfx(D_CONFIG, "CONFIG - Master::init_params - RestartsPerHour = %d\n", RestartsPerHour);
    // The limits are applied before the division below, which keeps the value within 0 to 120, so
    // the interval can be neither negative nor shorter than 30 seconds.
    if (RestartsPerHour > 120) {
        RestartsPerHour = 120;
        dprintfx(D_CONFIG, "Reduced RESTARTS_PER_HOUR to %d\n", RestartsPerHour);
    }
    if (RestartsPerHour < 0) {
        RestartsPerHour = 0;
    }
    // Spreads the permitted restarts evenly over an hour in milliseconds: 120 gives 30000, 7 gives
    // 514285 (rounded down). Zero takes the fixed value, which avoids a division by zero.
    restart_interval = RestartsPerHour > 0 ? 3600000 / RestartsPerHour : 32767;
    restart_timer_.update_interval(restart_interval);
    // Warnings only.
    if (v->get_int(KW_JOB_LIMIT_POLICY) < 1) {
        dprintfx(D_ALWAYS, "WARNING: Value specified for JOB_LIMIT_POLICY (%d) is invalid\n",
                 v->get_int(KW_JOB_LIMIT_POLICY));
        dprintfx(D_ALWAYS, "%8s Default value (POLLING_FREQUENCY*POLLS_PER_UPDATE)\n", " ");
        dprintfx(D_ALWAYS, "%8s will be used\n\n", " ");
    }
    if (v->get_int(KW_JOB_ACCT_Q_POLICY) < 1) {
        dprintfx(D_ALWAYS, "WARNING: Value specified for JOB_ACCT_Q_POLICY (%d) is invalid\n",
                 v->get_int(KW_JOB_ACCT_Q_POLICY));
        dprintfx(D_ALWAYS, "%8s Default value (%d) will be used\n\n", " ", 300);
    }
    // The managers' heartbeats and time-outs.
    managerTimes("CM", "CENTRAL_MANAGER_HEARTBEAT_INTERVAL", "CENTRAL_MANAGER_TIMEOUT", CM_heartbeat,
                 CM_timeout);
    managerTimes("RESD", "RESOURCE_MANAGER_HEARTBEAT_INTERVAL", "RESOURCE_MANAGER_TIMEOUT", RESD_heartbeat,
                 RESD_timeout);
    managerTimes("REGMGR", "FAILOVER_HEARTBEAT_INTERVAL", "FAILOVER_HEARTBEAT_RETRIES", REGMGR_heartbeat,
                 REGMGR_timeout);
    // Each kind's candidate list, role and failover timer.
    initElections();
    // Full logs are saved while SAVELOGS names a directory, until enableSavelogs turns it off.
    senders_.savelogsSwitch(v->get_string(KW_SAVELOGS).empty() ? 0 : 1);
    start_fs_monitor();
    run_keldarc();
    // With the configuration in a database the master keeps a connection pool to it.
    KzMasterConfig* m = KzConfig::masterConfig();
    // The pool is made only when the configuration comes from a database and theConfig exists. A
    // failure ends the process on this thread through exit, without waiting for config to notice.
    if (m != nullptr && (m->source_flags & KZ_SOURCE_DATABASE) != 0 && theConfig != nullptr &&
        !theConfig->initDBConnectionPool(m->data_source_name.data(), 10, 20)) {
        exit(1);
    }
    if (m != nullptr && (m->source_flags & KZ_SOURCE_DATABASE) != 0) {
        config_service_.prepareRawBuffers();
    }
    dprintfx(D_CONFIG, "Leaving Master::init_params\n");
}

// Runs .kzrc from the administrator account's home directory, if there is one, and waits for it,
// so the configuration goes on only after the script has ended. A missing account, home directory
// or file is no fault. When the account's uid cannot be set the script is skipped, not run under
// the master's identity.
void Master::run_keldarc() {
    std::string account = admin_account();
    struct passwd* pw = ::getpwnam(account.c_str());
    if (pw == nullptr || pw->pw_dir == nullptr) {
        return;
    }
    std::string path = std::string(pw->pw_dir) + "/.kzrc";
    if (::access(path.c_str(), F_OK) != 0) {
        return;
    }
    // The administrator account's own start-up script runs as that account: a file that account can write
    // must not run as root.
    Process p;
    if (p.set_user(pw->pw_uid) != 0) {
        return;
    }
    char* argv[] = {path.data(), nullptr};
    if (p.spawnv(nullptr, -1, nullptr, path.c_str(), argv) >= 0) {
        p.wait();
    }
}

// ---- config and the log printer.

int Master::config() {
    dprintfx(D_SCHEDULER, "Entering Master::config\n");
    // The environment comes first, because init_params tests it and starts a child that inherits
    // it.
    init_environ();
    init_params();
    dprintfx(D_SCHEDULER, "Leaving Master::config\n");
    // Tested before the log printer is set up, so a configuration fault ends the start without
    // running the start-up checks. endFailedStart does not return.
    if (shuttingDown()) {
        endFailedStart();
    }
    // Opens the gate in init_printer: calls made while init_params was running returned 0 without
    // doing anything, and the next one runs the checks and then opens the log.
    checks_due_ = true;
    init_printer(0);
    if (shuttingDown()) {
        endFailedStart();
    }
    return 0;
}

int Master::init_printer(int) {
    // The frame re-points the log from init_params; at the first start that waits until the checks have run
    // (config calls this again when init_params is done), so that their messages reach the caller.
    if (!checked_) {
        if (!checks_due_) {
            return 0;
        }
        // Set before the checks run, so that another call to this method made during them does not
        // start them again.
        checked_ = true;
        write_to_stderr();
    }
    // With the log on the terminal no log file is opened, and descriptor 2 is left alone.
    if (terminal_log != 0) {
        return 0;
    }
    static bool first = true;
    int rc = KzNetProcess::init_printer(4);
    if (rc == 0 && first) {
        first = false;
        // Once the log works, standard error is no longer needed and goes to /dev/null, one time
        // only. If opening the log fails, it stays as it is, and a later successful call redirects
        // it.
        int fd = ::open("/dev/null", O_RDWR);
        // open can return 2 itself when standard error was closed. The descriptor is then already
        // in place, and closing it would undo that.
        if (fd >= 0 && fd != 2) {
            ::dup2(fd, 2);
            ::close(fd);
        }
    }
    return rc;
}

// ---- The start-up checks.

void Master::write_to_stderr() {
    // A restarted master lets its parent go before any check. A parent id of 1 means the original
    // parent has gone and there is nobody to release.
    if (restarted != 0 && background != 0 && ::getppid() != 1) {
        releaseParent();
    }
    // The remaining checks, the port test included, belong to a first start that will run daemons.
    if (reconfig_count != 0 || restarted != 0 || no_daemons != 0) {
        return;
    }
    const KzStanza* c = KzConfig::this_cluster;
    const KzStanza* v = KzConfig::local_values();
    string resd = first_of(c, KW_RESOURCE_MGR_LIST);
    // The fault is marked and the checks go on. The mark stops the release of the parent further
    // down, and config ends the start when the checks return.
    if (resd.empty()) {
        dprintfx(D_ALWAYS, "Cannot get name of Primary Resource Manager. Cannot continue.\n");
        sigShutdown(1);
    }
    if (version_option != 0) {
        {
            // The inner block ends the printer, and so flushes these lines, before the programs
            // below write to the same output; otherwise the heading could appear after their
            // reports.
            StdoutPrinter out;
            dprintfx(0x83, 21, 2, "***********************************************\n");
            dprintfx(0x83, 21, 3, "%s\n", hostName().data());
            printVersionLine();
        }
        std::string bin = KeldaBin.data();
        run_and_wait(bin + "/Kelda_region_mgr", "-v");
        // These programs come from the configuration with their own paths. One that is not
        // configured is left out of the report.
        for (KzKw kw : {KW_RESOURCE_MGR, KW_SCHEDD, KW_STARTD, KW_STARTER, KW_KBDD}) {
            string program = v->get_string(kw);
            if (!program.empty()) {
                run_and_wait(program.data(), "-v");
            }
        }
        // Option 1 adds the negotiator and the commands in BIN; option 2 reports the resource
        // manager's commands from their fixed directory instead. Either one ends with code 1 when
        // its directory is not available.
        if (version_option == 1) {
            string negotiator = v->get_string(KW_NEGOTIATOR);
            if (!negotiator.empty()) {
                run_and_wait(negotiator.data(), "-v");
            }
            if (KeldaBin.empty()) {
                dprintfx(D_ALWAYS, "BIN not specified in config file; version option cannot complete.\n");
                exit(1);
            }
            static const char* const commands[] = {
                "kzacctmrg", "kzacctval",     "kzbind",   "kzcancel", "kzcheckpriv", "kzchres",
                "kzclass",   "kzclusterauth", "kzconfig", "kzctl",    "kzfavorjob",  "kzfavoruser",
                "kzfs",      "kzhold",        "kzmkres",  "kzmodify", "kzmovejob",   "kzmovespool",
                "kzpreempt", "kzprio",        "kzq",      "kzqres",   "kzrmres",     "kzrunscheduler",
                "kzspawn",   "kzspawn.stdio", "kzstatus", "kzsubmit", "kzsummary",   "kzuserproxy"};
            for (const char* command : commands) {
                run_and_wait(bin + "/" + command, "-v");
            }
        } else {
            resmgr_bin_dir = kResmgrBinDir;
            struct stat st;
            if (::stat(resmgr_bin_dir.data(), &st) != 0) {
                dprintfx(D_ALWAYS, "%s does not exist; version option cannot complete.\n",
                         resmgr_bin_dir.data());
                exit(1);
            }
            for (const char* command : {"kzracctmrg", "kzrclusterauth", "kzrconfig", "kzrctl", "kzrmovespool",
                                        "kzrq", "kzrstatus"}) {
                run_and_wait(std::string(kResmgrBinDir) + "/" + command, "-v");
            }
        }
        // A version run ends here and never reaches the port check or the daemons. If the missing
        // resource manager had already marked a shutdown, Master::exit finds it begun and the
        // process ends with 1, not 0.
        exit(0);
    }
    // The installed packages.
    std::string scheduler = first_line(kSchedulerVersionFile);
    std::string resmgr = first_line(kResmgrVersionFile);
    // Only two readable version files can conflict, so a machine with just one of the packages
    // starts. The lines are compared with their line ends, and the one kept in the second also
    // ends the message.
    if (!scheduler.empty() && !resmgr.empty() && scheduler != resmgr) {
        dprintfx(0x83, 1, 8,
                 "Keldane cannot start because different versions of the scheduler and resource manager are "
                 "installed "
                 "on this machine:\n\tScheduler version = %1$s\tResource manager version = %2$s",
                 scheduler.c_str(), resmgr.c_str());
        sigShutdown(1);
        return;
    }
    // The daemons' programs.
    SimpleVector<int> runs(0, 5);
    int valid = daemons_.validateRunnableDaemons(runs);
    // Only a negative result stops the start; zero is logged and the checks continue with the
    // ports.
    if (valid < 0) {
        dprintfx(D_ALWAYS, "Keldane will be terminated.\n");
        sigShutdown(1);
        return;
    }
    if (valid == 0) {
        dprintfx(D_ALWAYS, "Keldane will be not be terminated.\n");
    }
    // Ports held by daemons that run already, or by anything else.
    daemons_running = 0;
    struct {
        const char* name;
        KzKw port;
    } ports[] = {{"Kelda_startd", KW_STARTD_STREAM_PORT},
                 {"Kelda_negotiator", KW_NEGOTIATOR_STREAM_PORT},
                 {"Kelda_schedd", KW_SCHEDD_STREAM_PORT},
                 {"Kelda_master", KW_MASTER_STREAM_PORT}};
    // Every port is tried before the start is given up, so the caller gets the full list at once.
    // With the startd and schedd ports taken, the heading appears once, two daemon lines follow,
    // and the "final" call ends the process.
    for (const auto& p : ports) {
        int port = v->get_int(p.port);
        if (NetProcess::daemon_running(port) != 0) {
            daemons_running = 1;
            give_startup_errors(p.name, port);
        }
    }
    if (daemons_running != 0) {
        give_startup_errors("final", 0);
    }
    // This is the last output on the caller's standard output, which is closed a few lines below;
    // the printer's destructor flushes it in time.
    if (quietmode == 0) {
        StdoutPrinter out;
        printVersionLine();
        dprintfx(D_ALWAYS, "ResourceManager = %s\n", resd.data());
    }
    // START_DAEMONS is checked before the caller is released: a master that will not start the daemons must
    // not report a successful start.
    if (!v->get_bool(KW_START_DAEMONS)) {
        ZorixErrorLog(kStartRecord, __FILE__, __LINE__, "START_DAEMONS flag was set to False. Exiting.");
        dprintfx(D_ALWAYS, "START_DAEMONS flag was set to False.  Exiting.\n");
        exit(1);
    }
    // Buffered output must leave before descriptors 0 and 1 are closed, or it would be lost or end
    // up in whatever is opened under those numbers next.
    std::fflush(nullptr);
    ::close(0);
    ::close(1);
    // A fault marked earlier, such as the missing resource manager, must keep the parent waiting:
    // config then ends the process, and the parent passes on its exit code.
    if (!shuttingDown() && background != 0 && ::getppid() != 1) {
        releaseParent();
    }
    // open takes the lowest free descriptor, so this one becomes 0 and the next one 1. The order
    // of the two calls matters, and nothing may open a file between them. Descriptor 2 is still
    // open here, so a failure can be reported on it.
    if (::open("/dev/null", O_RDONLY) < 0) {
        std::fprintf(stderr, "Unable to open /dev/null (errno = %d) to re-direct stdin. Continuing.\n",
                     errno);
    }
    if (::open("/dev/null", O_RDWR) < 0) {
        std::fprintf(stderr, "Unable to open /dev/null (errno = %d) to re-direct stdout. Continuing.\n",
                     errno);
    }
}

// Builds one report over several calls: the first prints the heading, each prints a daemon and its
// port, and the name "final" closes the report and ends the process with code 1. With "final" the
// port is not used.
void Master::give_startup_errors(const char* name, int port) {
    static bool first = true;
    if (first) {
        first = false;
        dprintfx(0x83, 21, 5,
                 "Keldane daemons are already running on this machine or the ports they require are already "
                 "in use.\n");
        dprintfx(
            0x83, 21, 6,
            "The following daemons must be killed, or the corresponding ports made available, before startup "
            "can continue:\n");
    }
    if (std::strcmp(name, "final") == 0) {
        dprintfx(0x83, 21, 7, "Keldane not started.\n");
        exit(1);
    }
    dprintfx(D_ALWAYS, "\t%s, port %d\n", name, port);
}

// Writes one byte to the pipe the parent waits on and closes it. Setting release_fd to -1 makes
// further calls do nothing, so a restarted master and the end of the checks can both call it.
void Master::releaseParent() {
    if (release_fd < 0) {
        return;
    }
    const char ok = 'R';
    ssize_t n;
    // A signal may interrupt the write before the byte is sent; without the retry the parent would
    // miss its release.
    do {
        n = ::write(release_fd, &ok, 1);
    } while (n < 0 && errno == EINTR);
    ::close(release_fd);
    release_fd = -1;
}

// Takes the same steps as startShutdown, but on the start-up's own thread, because sigShutdown
// starts none while starting_ is true. The timers stop first, then the daemons end, and shutdown
// leaves with the recorded code and does not return.
void Master::endFailedStart() {
    stopTimers();
    terminateAll();
    shutdown();
}
