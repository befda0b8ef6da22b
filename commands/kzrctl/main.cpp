// kzrctl: the administrator's control of the daemons on this host, one host (-h) or every host of the
// cluster (-g).
//
//     kzrctl [-?] [-H] [-v] [-q] [-g | -h hostname] keyword [words]
//
// start starts the master (on this host as a child, on another by running kzrctl there through the remote
// shell, KZ_RSH_COMMAND); stop, recycle, reconfig, dumplogs, drain, resume and capture send the master of
// each host a Control transaction (71), or run the configurator with -u on each registered host when the
// configuration comes from a database or the masters' configuration service; version and ckconfig run the
// master program with -E or -c; rmshm runs the configurator with -d. Every program is started directly,
// never through a shell; host names that could be taken for options or shell syntax are refused. Exit 1
// when a host failed or refused, or a program run for it could not be started or failed, else 0.
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "commands/common/CommandHelpers.h"
#include "kzrapi/api/ControlCommand.h"
#include "kzrapi/base/KzError.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/Printer.h"
#include "kzrapi/base/PrinterObj.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/HostNames.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/process/ArgList.h"
#include "kzrapi/process/Process.h"
#include "kzrapi/process/ProcessMgr.h"
#include "kzrapi/thread/Thread.h"

// The program's exported values.
const char* cmdName = "kzrctl";
Printer* out_printer = nullptr;
// Set to 1 by -q; it suppresses the full usage text and the "Sent" messages, not the error
// messages.
int silent = 0;
// Points into argv, so it stays valid for the whole run; print_sent and the error messages read
// it.
const char* keyword = nullptr;
// main fills this in before its first use in reconfigureRegisteredHosts or the host loop.
string rsh_cmd;
char** ptp_hostlist = nullptr;
const char* const KZ_CONF_PATH = "/usr/bin/Kelda_configurator";

namespace {

// The configurator to run: KeldaConfiguratorProgram of the master configuration file, KZ_CONF_PATH
// without one. The same path serves the other hosts, which share the installation.
std::string configurator_program() {
    // The value is looked up on each call, so it reflects whatever master configuration is
    // available then; a missing configuration and an empty entry are treated alike.
    KzMasterConfig* m = KzConfig::masterConfig();
    if (m != nullptr && !m->configurator_program.empty()) {
        return m->configurator_program.data();
    }
    return KZ_CONF_PATH;
}

// The default printer only while main constructs the ControlCommand; to_stdout switches back
// afterwards.
Printer* err_printer = nullptr;

void to_stdout() {
    Printer::setDefPrinter(out_printer);
}

// _exit skips exit handlers and static destructors, and with them the usual stdio flush, so all
// streams are flushed by hand first. Since this never returns, the switch cases in main that end
// in it need no break.
[[noreturn]] void finish(int status) {
    std::fflush(nullptr);
    ::_exit(status);
}

[[noreturn]] void short_usage(int status) {
    to_stdout();
    dprintfx(3, "%1$s: Usage: kzrctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n", cmdName);
    finish(status);
}

// Honours -q only if it was parsed earlier: "-q -H" prints nothing, while "-H -q" prints the text
// because -H ends the run at once.
[[noreturn]] void usage(int status) {
    if (silent == 0) {
        to_stdout();
        const char* tb = "\t\t        ";
        dprintfx(3, "%1$s: Usage: kzrctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>%2$s\n", cmdName,
                 tb);
        dprintfx(3, "\t-H means \"display usage\"\n");
        dprintfx(3, "%s\t-v means \"display command version\"\n", tb);
        dprintfx(3, "%s\t-q means \"display error messages only\"\n", tb);
        dprintfx(3, "%s\t-g means \"send command to all machines in the cluster\"\n", tb);
        dprintfx(3, "%s\t-h means \"send command to <hostname>\"\n", tb);
        dprintfx(3, "%s\n", tb);
        dprintfx(3, "\tWhere <keyword> is one of\n");
        for (const char* k : {"version", "start", "stop", "recycle", "reconfig", "dumplogs", "drain [jobmgr]",
                              "resume [jobmgr]", "capture <eventname>", "ckconfig", "rmshm"}) {
            dprintfx(3, "%s\t\t\"%s\"\n", tb, k);
        }
    }
    finish(status);
}

[[noreturn]] void version_line() {
    to_stdout();
    dprintfx(0x83, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", cmdName, "0.1", "kelda", __DATE__,
             "RHEL  5.0", 210);
    finish(0);
}

// An empty handler rather than SIG_IGN: kzrctl survives Ctrl-C and can go on to the next host,
// while a program it executes gets the default action back, since exec resets caught signals but
// would pass on an ignored one.
void sigint_handler(int) {}

// Waits 100,000,000 ns, a tenth of a second. A signal cuts the pause short and the rest is not
// made up.
void pause_between_hosts() {
    struct timespec t {
        0, 100000000
    };
    ::nanosleep(&t, nullptr);
}

// Starts words[0] with the arguments words[1...] as a child and waits for it: its wait status, or -1 when it
// could not be started.
int run_child(const std::vector<std::string>& words) {
    // Checked before words[0] is read below; an empty list is also what split returns for a line
    // it could not parse.
    if (words.empty()) {
        return -1;
    }
    ArgList args;
    for (const std::string& w : words) {
        args.add(w.c_str());
    }
    Process p;
    // args holds the program as its word 0 too, as the argv convention requires, so the path is
    // passed both as the file to run and as the first argument.
    if (p.spawnv(nullptr, -1, nullptr, words[0].c_str(), args.argv()) < 0) {
        return -1;
    }
    return p.wait();
}

// Runs words as run_child does and says what failed: a program that could not be started, that ended with
// a non-zero code or by a signal. True when it ended with 0.
bool run_checked(const std::vector<std::string>& words) {
    // Cleared first so that an older error is not reported as the reason, and copied right after
    // the call because later library calls may change it.
    errno = 0;
    const int status = run_child(words);
    const int err = errno;
    // -1 is tested before the wait macros because it stands for "not started" and is no real wait
    // status. A program that exits with 3 yields status 0x300, from which WEXITSTATUS takes the 3.
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return true;
    }
    to_stdout();
    const char* program = words.empty() ? "(nothing)" : words[0].c_str();
    if (status == -1) {
        dprintfx(D_ALWAYS, "%s: Cannot run %s: %s.\n", cmdName, program,
                 err != 0 ? std::strerror(err) : "it could not be started");
    } else if (WIFEXITED(status)) {
        dprintfx(D_ALWAYS, "%s: %s failed with exit code %d.\n", cmdName, program, WEXITSTATUS(status));
    } else {
        dprintfx(D_ALWAYS, "%s: %s ended by signal %d.\n", cmdName, program,
                 WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    return false;
}

// Returns the words of line in order, or an empty list when ArgList::make reports an error;
// run_child turns that empty list into -1.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> words;
    ArgList args;
    if (args.make(line.c_str()) == 0) {
        for (int i = 0; i < args.count(); ++i) {
            words.emplace_back(args[i]);
        }
    }
    return words;
}

// LANG for the remote commands: the caller's when it is a plain locale name, else C.
std::string lang_value() {
    const char* lang = std::getenv("LANG");
    if (lang == nullptr || *lang == '\0') {
        return "C";
    }
    // The value is placed on a remote command line that a shell interprets, so only letters,
    // digits and "_.-@" may pass. "en_US.UTF-8" is returned unchanged; a value with a blank or a
    // semicolon gives "C". The cast is needed because isalnum is undefined for negative char
    // values.
    for (const char* p = lang; *p != '\0'; ++p) {
        if (!(std::isalnum(static_cast<unsigned char>(*p)) || *p == '_' || *p == '.' || *p == '-' ||
              *p == '@')) {
            return "C";
        }
    }
    return lang;
}

// Reads the global keyword, so it must not be called before main has set it.
void print_sent(const std::string& host) {
    if (silent == 0) {
        to_stdout();
        dprintfx(0x83, 8, 3, "%1$s: Sent %2$s command to host %3$s\n", cmdName, keyword, host.c_str());
    }
}

// Runs command on host: here when host is this host's official name, else through the remote shell.
int execCommand(const std::string& rsh, const std::string& host, const std::string& command) {
    // Registered names and -h reach the remote shell as its first word: a name only, never an option.
    if (!validHostName(host.c_str())) {
        // -1 tells a refused name from a command that ran and failed, which returns 1; both are
        // non-zero and so count as failures for the caller.
        to_stdout();
        dprintfx(D_ALWAYS, "%s: \"%s\" is not a valid host name; nothing was sent to it.\n", cmdName,
                 host.c_str());
        return -1;
    }
    // The comparison is an exact string match, so this host under another spelling, such as its
    // short name, is reached through the remote shell.
    const string local = KzConfig::local_host_name();
    if (host == local.data()) {
        if (!run_checked(split(command))) {
            return 1;
        }
        print_sent(host);
        return 0;
    }
    // The -n option makes the remote shell take its input from /dev/null, so it does not consume
    // the input of kzrctl. The command is split into words because the shell program is executed
    // directly, with one argument per word.
    std::vector<std::string> words = {rsh, host, "-n"};
    for (const std::string& w : split(command)) {
        words.push_back(w);
    }
    dprintfx(D_CONFIG, "Sending %s(%s %s -n %s) command to node %s\n", keyword, rsh.c_str(), host.c_str(),
             command.c_str(), host.c_str());
    int status = run_child(words);
    to_stdout();
    // Every non-zero end of the remote shell, whatever its cause, is reported as the host being
    // out of reach.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        dprintfx(0x83, 8, 6, "%s: Unable to reach host %s.\n", cmdName, host.c_str());
        return 1;
    }
    print_sent(host);
    return 0;
}

// Runs the configurator instead of sending a transaction, on one host or on all registered ones.
// Any code other than reconfig, recycle and rmshm becomes "-u stop", so a caller must pass only
// codes for which that is right; main passes stop besides those three.
int reconfigureRegisteredHosts(int code, int all, const std::string& host) {
    std::string command = configurator_program() + (code == CtlParms::CTL_RECONFIG  ? " -u reconfig"
                                                    : code == CtlParms::CTL_RECYCLE ? " -u recycle"
                                                    : code == CtlParms::CTL_RMSHM   ? " -d"
                                                                                    : " -u stop");
    if (!all) {
        return execCommand(rsh_cmd.data(), host, command);
    }
    SimpleVector<string> hosts(0, 5);
    // n only selects the log message; the loop below goes by the size of hosts.
    int n = getRegisteredHostNames(hosts);
    const char* fn = "int reconfigureRegisteredHosts(int, int, String)";
    if (n < 1) {
        dprintfx(D_CONFIG, "%s No registered hosts were found in the database\n", fn);
    } else {
        dprintfx(D_CONFIG, "%s Received %d registered hosts from the database\n", fn, n);
    }
    // A failing host does not end the loop, and a later success does not erase the failure:
    // results 0, 1, 0 give 1. With several failures the last one is returned.
    int result = 0;
    for (int i = 0; i < hosts.size(); ++i) {
        int rc = execCommand(rsh_cmd.data(), hosts[i].data(), command);
        if (rc != 0) {
            result = rc;
        }
    }
    return result;
}

// The master's -C directory option for a local start: " -C DIR " unless it is empty or /tmp.
std::string directory_option() {
    // Without local values the directory counts as empty and no option is added. The result is a
    // piece of a command line, for example " -C /var/kz ", which main appends and then splits into
    // words.
    const KzStanza* v = KzConfig::local_values();
    string dir = v != nullptr ? v->get_string(KW_MASTER_COREDUMP_DIR) : string();
    if (dir.empty() || dir == "/tmp") {
        return std::string();
    }
    return std::string(" -C ") + dir.data() + " ";
}

// Fetches the machine list on each call and matches with Machine::nameCompare, where 0 means
// equal, rather than by comparing the strings.
bool in_machine_list(const char* host) {
    Vector<string> machines;
    KzConfig::machineList(machines);
    for (int i = 0; i < machines.size(); ++i) {
        if (Machine::nameCompare(machines[i].data(), host) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Works in a fixed order: parse the options and keyword, load and check the configuration, settle
// the target and the remote shell, then act. Commands that go through the configurator leave
// before the host loop; the rest serve one host after another and count failures. Every way out is
// through finish, so objects made here are left for the system to reclaim.
int main(int argc, char** argv) {
    MyName = cmdName;
    dprintf_set_command(cmdName);
    // The initial thread was not created by the Thread class, so it is registered here if nothing
    // has done so yet, ahead of the other set-up.
    if (Thread::current() == nullptr) {
        Thread::adopt("kzrctl");
    }
    ProcessMgr::install();
    // Both printers are made before any message is printed, because to_stdout installs out_printer
    // as the default. Each gets a reference held by main, which switches between the two below.
    out_printer = new Printer(new PrinterToStdout("stdout"), 1);
    out_printer->catalog("kelda.cat", cmdName, 0);
    out_printer->get_ref("kzrctl");
    err_printer = new KzPrinter(new PrinterToStderr("stderr"), 1);
    err_printer->catalog("kelda.cat", cmdName, 0);
    err_printer->get_ref("kzrctl");
    to_stdout();

    // Runs before getopt so that no argument is interpreted until the whole command line is known
    // to be ASCII.
    if (NLS_CommandLineCheck(argc, argv, const_cast<char*>(cmdName)) != 0) {
        dprintfx(
            0x83, 15, 89,
            "%1$s: 8393-297 The arguments of this command contain characters not in the ASCII character set. "
            "Exiting.\n",
            cmdName);
        finish(1);
    }

    // Turns off getopt's own messages. An unknown option, a -h without its value and a literal -?
    // all come back as '?' and end in short_usage(0) through the default case.
    opterr = 0;
    silent = 0;
    int all = 0;
    char* host_option = nullptr;
    std::string quiet;
    int c;
    while ((c = ::getopt(argc, argv, "h:avgqs?H")) != -1) {
        switch (c) {
            case 'H':
                usage(0);
            // The option string accepts a and s only to answer them with the full usage text and
            // exit status 1.
            case 'a':
            case 's':
                usage(1);
            case 'g':
                // The conflict is tested here and under -h, since either option may come first.
                if (host_option != nullptr) {
                    dprintfx(
                        0x83, 1, 31,
                        "%1$s: 8393-039 The %2$s option is not compatible with any of the following options: "
                        "%3$s.\n",
                        cmdName, "-g", "-h");
                    short_usage(1);
                }
                all = 1;
                break;
            case 'h':
                if (all) {
                    dprintfx(
                        0x83, 1, 31,
                        "%1$s: 8393-039 The %2$s option is not compatible with any of the following options: "
                        "%3$s.\n",
                        cmdName, "-h", "-g");
                    short_usage(1);
                }
                // When -h is repeated the earlier copy is released and the last name wins. strdupx
                // returns a copy that is released with free.
                std::free(host_option);
                host_option = strdupx(optarg);
                break;
            case 'q':
                silent = 1;
                // Besides silencing this program, the option is kept as text so that it can be
                // handed to the master on a local start.
                quiet = "-q";
                break;
            case 'v':
                version_line();
            default:
                short_usage(0);
        }
    }
    // GNU getopt moves options in front of the other words and parses them all, so a word with a
    // dash is left over only after "--", as a lone "-", or when POSIXLY_CORRECT stops parsing at
    // the first plain word. Each of these is refused.
    for (int i = optind; i < argc; ++i) {
        if (argv[i][0] == '-') {
            usage(1);
        }
    }
    if (optind >= argc) {
        usage(1);
    }

    CtlParms parms(0);
    keyword = argv[optind];
    // Parses the keyword and the words after it into parms, which the host loop later sends
    // unchanged to each master. -1 means an unknown keyword and -2 a capture without an event
    // name.
    int set = parms.setResmgrCtlParms(argc, argv, optind);
    if (set == -1) {
        dprintfx(0x83, 8, 9, "%1$s: 8393-182 The keyword %2$s is not valid.\n", cmdName, keyword);
        usage(1);
    }
    if (set == -2) {
        dprintfx(0x83, 8, 12, "%1$s: 8393-185 No event name specified for capture. Command was not sent.\n",
                 cmdName);
        usage(1);
    }
    const int code = parms.controlCode();
    // These switches are set before the ControlCommand is built and the cluster values are read.
    // Start and recycle set both of them; reconfig sets only the second.
    if (code == CtlParms::CTL_START || code == CtlParms::CTL_RECYCLE) {
        KzConfig::configurator_startup = 1;
    }
    if (code == CtlParms::CTL_START || code == CtlParms::CTL_RECYCLE || code == CtlParms::CTL_RECONFIG) {
        KzConfig::configurator_force_parse = 1;
    }
    // On this host alone rmshm needs no ControlCommand and no host list, so it finishes here. With
    // -g or -h it goes on, because the target hosts have to be worked out first.
    if (code == CtlParms::CTL_RMSHM && !all && host_option == nullptr) {
        finish(run_checked({configurator_program(), "-d"}) ? 0 : 1);
    }

    ControlCommand* control = nullptr;
    // Messages printed during construction go to standard error; both the normal path and the
    // handler return to standard output.
    Printer::setDefPrinter(err_printer);
    try {
        // A failure is thrown as a pointer, so the handler owns the KzError and deletes it once
        // its text has been printed.
        control = new ControlCommand(cmdName);
    } catch (KzError* e) {
        to_stdout();
        dprintfx(D_ALWAYS, "%s", e->explain(1).data());
        delete e;
        finish(1);
    }
    to_stdout();

    // May be null, so each later use tests it first and falls back to a default.
    const KzStanza* cluster = KzConfig::this_cluster;
    string admin_group = cluster != nullptr ? cluster->get_string(KW_SEC_ADMIN_GROUP) : string();
    // The mechanism name is compared without regard to case. The result is used twice: for the
    // group check that follows and to choose the wording when a master refuses a command.
    const bool zkauth =
        cluster != nullptr && strcasecmp(cluster->get_string(KW_SECURITY_MECHANISM).data(), "ZKAUTH") == 0;
    if (zkauth) {
        string services = cluster->get_string(KW_SEC_SERVICES_GROUP);
        // Both groups are required, but only one is named per run: if both are empty the message
        // names SEC_ADMIN_GROUP.
        const char* missing = admin_group.empty() ? "SEC_ADMIN_GROUP"
                              : services.empty()  ? "SEC_SERVICES_GROUP"
                                                  : nullptr;
        if (missing != nullptr) {
            dprintfx(0x83, 8, 34,
                     "%1$s: 8393-191 %2$s is enabled for this Keldane cluster. The %3$s keyword of the "
                     "configuration "
                     "file must be assigned a value.\n",
                     cmdName, "ZKAUTH", missing);
            finish(1);
        }
    }

    // 0 lets the command go on, -3 does so for start alone, and any other result ends the program
    // with 1 before a host is contacted.
    switch (control->verifyConfig()) {
        case 0:
            break;
        case -3:
            if (std::strcmp(keyword, "start") == 0) {
                break;
            }
            dprintfx(0x83, 1, 18,
                     "%1$s: 8393-025 Only the Keldane administrator is permitted to issue this command.\n",
                     cmdName);
            finish(1);
        case -2:
            dprintfx(0x83, 1, 8,
                     "%1$s: 8393-007 KELDA_ADMIN not specified in configuration file!\nNo administrator "
                     "commands are "
                     "permitted.\n",
                     cmdName);
            finish(1);
        case -1:
            dprintfx(0x83, 1, 16, "%1$s: 8393-023 Could not obtain configuration data.\n", cmdName);
            finish(1);
        default:
            finish(1);
    }

    // target is this host unless -h was given. That name is completed first, since it is later
    // compared with full host names and passed to the remote shell.
    const std::string local_host = control->localHostName().data();
    std::string target = local_host;
    if (host_option != nullptr) {
        string full(host_option);
        formFullHostname(full);
        target = full.data();
        int one = 1;
        set_ptp_hostlist(&ptp_hostlist, target.c_str(), &one);
    }
    // This is a message, not an exit: the check still runs, on this host only. Because -g excludes
    // -h, target is the local host at this point.
    if (all && code == CtlParms::CTL_CKCONFIG) {
        dprintfx(0x83, 1, 32, "%1$s: 8393-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n",
                 cmdName, "ckconfig", "-g");
        all = 0;
    }

    // A reconfiguration where machines authenticate: a host outside the cluster's machine list does not hold
    // the configuration in force (its record's count no longer matches).
    if (code == CtlParms::CTL_RECONFIG && cluster != nullptr && cluster->get_bool(KW_MACHINE_AUTHENTICATE) &&
        !in_machine_list(local_host.c_str())) {
        if (KzStanza* local = KzConfig::local_machine()) {
            local->set_config_count(0);
        }
    }

    // This path is used when there is no cluster stanza or when its keyword has the value
    // "default".
    rsh_cmd = "/usr/bin/rsh";
    string configured_rsh = cluster != nullptr ? cluster->get_string(KW_KZ_RSH_COMMAND) : string("default");
    if (configured_rsh != "default") {
        struct stat st;
        // Only the existence of the file is tested, not whether it can be executed. The test
        // applies to local commands too, so a wrong path ends the run before anything is sent.
        if (::stat(configured_rsh.data(), &st) != 0) {
            dprintfx(
                0x83, 26, 181,
                "%1$s: 8393-629 The configuration keyword %2$s is set to \"%3$s\".  However, \"%4$s\" is not "
                "found on the system.  Please verify that the full path name of the executable is "
                "specified.\n",
                cmdName, "KZ_RSH_COMMAND", configured_rsh.data(), configured_rsh.data());
            finish(1);
        }
        rsh_cmd = configured_rsh;
    }

    // With a configuration from a database or servers, these four codes are carried out by the
    // configurator on each host and the run ends here. Other codes go on to the host loop whatever
    // the source. The block has to follow the choice of rsh_cmd, which reconfigureRegisteredHosts
    // uses.
    if (code == CtlParms::CTL_STOP || code == CtlParms::CTL_RECYCLE || code == CtlParms::CTL_RECONFIG ||
        code == CtlParms::CTL_RMSHM) {
        KzMasterConfig* m = KzConfig::masterConfig();
        if (m != nullptr && (m->source_flags & (KZ_SOURCE_DATABASE | KZ_SOURCE_SERVERS)) != 0) {
            finish(reconfigureRegisteredHosts(code, all, target));
        }
    }

    SimpleVector<string> hosts(0, 5);
    // more and other are there only because the query below takes three lists; the loop goes
    // through hosts alone.
    SimpleVector<string> more(0, 5);
    SimpleVector<string> other(0, 5);
    int failures = 0;
    if (all) {
        // A failed query counts as one failure, but the names that hosts does hold are still
        // served.
        if (getClusterMachineNamesFromResd(hosts, more, other, 0) < 0) {
            ++failures;
        }
    } else {
        hosts.insert(string(target.c_str()));
    }
    // From here on Ctrl-C no longer ends kzrctl, except for version, which keeps the default
    // action. Other signals are blocked while the handler runs. As sa_flags lacks SA_RESTART, an
    // interrupted blocking call may return with EINTR.
    if (code != CtlParms::CTL_VERSION) {
        struct sigaction sa {};
        sa.sa_handler = &sigint_handler;
        sigfillset(&sa.sa_mask);
        sa.sa_flags = 0;
        ::sigaction(SIGINT, &sa, nullptr);
    }
    if (hosts.size() == 0) {
        finish(failures != 0 ? 1 : 0);
    }

    // These values are the same for every host, so they are read once before the loop. bin is the
    // directory under which kzrctl is expected on the other hosts.
    const std::string master = control->masterProgram().data();
    const KzStanza* values = KzConfig::local_values();
    const std::string bin = values != nullptr ? values->get_string(KW_BIN).data() : "";
    const bool authenticate = cluster != nullptr && cluster->get_bool(KW_MACHINE_AUTHENTICATE);
    for (int i = 0; i < hosts.size(); ++i) {
        const std::string host = hosts[i].data();
        // The name goes to the remote shell and into the messages: it must be a host name and nothing else.
        if (!validHostName(host.c_str())) {
            to_stdout();
            dprintfx(D_ALWAYS, "%s: \"%s\" is not a valid host name; nothing was sent to it.\n", cmdName,
                     host.c_str());
            // A bad name costs one failure and the remaining hosts are still served.
            ++failures;
            continue;
        }
        // Only start uses this result. Version, ckconfig and rmshm compare the two strings
        // exactly, so for them another spelling of the local name goes through the remote shell.
        const bool is_local = Machine::nameCompare(host.c_str(), local_host.c_str()) == 0;
        switch (code) {
            case CtlParms::CTL_START: {
                // Where machines authenticate, a host must have a machine object and be in the
                // machine list before it is started.
                if (authenticate) {
                    Ref<Machine> m = Ref<Machine>::adopt(Machine::get_machine(host.c_str()), "kzrctl");
                    if (!m) {
                        dprintfx(0x83, 8, 14, "%1$s: 8393-188 Error allocating machine object for %2$s.\n",
                                 cmdName, host.c_str());
                        ++failures;
                    }
                    if (!m || !in_machine_list(host.c_str())) {
                        to_stdout();
                        dprintfx(0x83, 8, 5, "%s: Host name %s not in machine list.\n", cmdName,
                                 host.c_str());
                        dprintfx(0x83, 8, 6, "%s: Not starting Keldane on %s.\n", cmdName, host.c_str());
                        // Inside the switch, continue acts on the for loop, so the next host
                        // follows without the pause.
                        continue;
                    }
                }
                if (is_local) {
                    if (silent == 0) {
                        to_stdout();
                        dprintfx(0x83, 8, 2, "%1$s: Attempting to start Keldane on host %2$s\n", cmdName,
                                 host.c_str());
                    }
                    // With -q and the directory /var/kz the words after the master program are
                    // "-q", "-C" and "/var/kz". split makes separate arguments of them, because no
                    // shell is involved.
                    std::string line = master + " " + quiet + " " + " " + directory_option();
                    int status = run_child(split(line));
                    // The master's waiting parent ends with the master's exit code when the start failed.
                    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                        to_stdout();
                        dprintfx(0x83, 8, 6, "%s: Not starting Keldane on %s.\n", cmdName, host.c_str());
                        if (status != -1) {
                            ++failures;
                        }
                    }
                } else {
                    // The remote host runs its own kzrctl with the same words minus the host
                    // selection: "kzrctl -q -g start" becomes "-q start" there, and the remote
                    // copy starts its own host as the local one. If -g were passed on, every host
                    // would try to start the whole cluster again.
                    std::vector<std::string> words = {rsh_cmd.data(), host, "-n", bin + "/kzrctl"};
                    for (int k = 1; k < argc; ++k) {
                        if (std::strcmp(argv[k], "-h") == 0) {
                            // Steps over the value as well; otherwise the host name would arrive
                            // at the other side as the keyword.
                            ++k;
                            continue;
                        }
                        if (std::strcmp(argv[k], "-g") == 0) {
                            continue;
                        }
                        words.emplace_back(argv[k]);
                    }
                    if (run_child(words) == -1) {
                        to_stdout();
                        dprintfx(0x83, 8, 6, "%s: Not starting Keldane on %s.\n", cmdName, host.c_str());
                    }
                    pause_between_hosts();
                }
                break;
            }
            case CtlParms::CTL_VERSION:
            case CtlParms::CTL_CKCONFIG: {
                const char* option = code == CtlParms::CTL_VERSION ? "-E" : "-c";
                // Over the remote shell, "LANG=..." stands in front of the program, where the
                // shell reads it as an environment setting for that one command. lang_value keeps
                // the text to characters that have no meaning to the shell there.
                const bool ran =
                    host == local_host
                        ? run_checked({master, option})
                        : run_checked({rsh_cmd.data(), host, "-n", "LANG=" + lang_value(), master, option});
                if (!ran) {
                    ++failures;
                }
                break;
            }
            // Reached only with -g or -h and a configuration that comes from neither a database
            // nor servers; the other cases of rmshm have finished above.
            case CtlParms::CTL_RMSHM: {
                const bool ran = host == local_host
                                     ? run_checked({configurator_program(), "-d"})
                                     : run_checked({rsh_cmd.data(), host, configurator_program(), "-d"});
                if (!ran) {
                    ++failures;
                }
                break;
            }
            // The remaining keywords all travel as the same parms object to the master of each
            // host. sendTransaction returns 0 when sending failed, while control->status carries
            // the answer, so both are examined.
            default: {
                int sent = control->sendTransaction(parms, ControlCommand::kMaster, string(host.c_str()));
                // Tested before the general error so that a refusal for lack of rights gets its
                // own message. Under ZKAUTH it names the group whose members are allowed;
                // otherwise it names the administrator.
                if (control->status == -3) {
                    if (zkauth) {
                        dprintfx(0x83, 8, 35,
                                 "%1$s: 8393-193 %2$s is enabled for this Keldane cluster. Only members of "
                                 "the %3$s "
                                 "group %4$s are permitted to issue this command.\n",
                                 cmdName, "ZKAUTH", "UNIX", admin_group.data());
                    } else {
                        dprintfx(0x83, 1, 18,
                                 "%1$s: 8393-025 Only the Keldane administrator is permitted to issue this "
                                 "command.\n",
                                 cmdName);
                    }
                    ++failures;
                } else if (sent == 0 || control->status != 0) {
                    dprintfx(0x83, 8, 10, "%1$s: 8393-183 Error occurred sending %2$s command to %3$s\n",
                             cmdName, keyword, host.c_str());
                    // The detailed reason goes out only under the D_CONFIG debug flag, in addition
                    // to the general message.
                    if (sent == 0 && !control->why.empty()) {
                        dprintfx(D_CONFIG, "%s: %s: %s\n", cmdName, host.c_str(), control->why.data());
                    }
                    ++failures;
                } else {
                    print_sent(host);
                }
                // The control object is shared by all hosts, so the code is cleared to keep one
                // host's refusal from being taken for the next host's answer.
                control->status = 0;
                // Spaces out recycle and reconfig by a tenth of a second per host, including after
                // the last one; the other transactions follow each other directly.
                if (code == CtlParms::CTL_RECYCLE || code == CtlParms::CTL_RECONFIG) {
                    pause_between_hosts();
                }
                break;
            }
        }
    }
    // The count is reduced to 0 or 1 because an exit status keeps only eight bits: 256 failures
    // passed on directly would read as 0, a success.
    finish(failures != 0 ? 1 : 0);
}
