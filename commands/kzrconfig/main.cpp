// kzrconfig: the administrator's command for the configuration database: -i initialises it from
// configuration files (and a topology file), -d shows keyword values of machines, -c changes them.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/common/CommandHelpers.h"
#include "commands/kzrconfig/kzrconfig.h"
#include "kzrapi/api/kzr_config.h"
#include "kzrapi/base/KzError.h"
#include "kzrapi/base/Printer.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/MasterConfig.h"
#include "kzrdbapi/DBConnectionPool.h"
#include "kzrdbapi/DBLibrary.h"
#include "kzrdbapi/DBTrace.h"
#include "kzrdbapi/KzTables.h"
#include "kzrdbapi/TxObject.h"

namespace {

const char* kName = "kzrconfig";
// The last choice of -i, used when neither -f, nor a KeldaConfig value, nor a file in kelda's home
// directory supplies one.
const char* sample_config_file = "/opt/qxvkz/Kelda/resmgr/full/samples/Kelda_config.l";

// Prints only; the callers choose the exit status, which is 1 after -? and after incompatible
// options, and 255 for other bad command lines.
void usage() {
    dprintfx(0x83, 61, 21,
             "%1$s: Usage: kzrconfig -? | -H | -v | -i [-q] [-f config_file_list] [-t topology_file] | [-h "
             "hostlist] {-d keywords ... | -c keyword=value ...}\n",
             kName);
}

void extended_usage() {
    static const char* help[] = {
        "",
        "Options:",
        "",
        "-?  Provides a short usage message.",
        "",
        "-H  Provides extended help information.",
        "",
        "-v  Outputs the name of the command, release number, service level,",
        "service level date, and operating system used to build the command.",
        "",
        "-q  Quiet mode for initialization database procedure.",
        "",
        "-i  Initializes the configuration database.",
        "",
        "-f config_file_list",
        "",
        "Is a blank-delimited list of configuration files which are used",
        "to initialize the database",
        "",
        "-t topology_file",
        "",
        "Specifies an Vantle Cluster Configuration file.",
        "",
        "-h hostlist",
        "",
        "Is a blank-delimited list of machines.",
        "",
        "-d keywords",
        "",
        "Displays the value set for the specified keywords for the machines set in the",
        "-h option. If no machine is specified, the value of the default",
        "machine is displayed.",
        "",
        "-c keyword=value",
        "",
        "Changes the value of the keyword to the new value provided. The change applies",
        "to machines specified by the -h option. If no machine is specified, the change",
        "applies to the default machine.",
    };
    // The whole help is joined into one text because it is sent as a single catalog message. That
    // text is used as a format, so a percent sign added to a help line would be read as a
    // conversion.
    std::string text =
        "%1$s: Usage: kzrconfig -? | -H | -v | -i [-q] [-f config_file_list] [-t topology_file] | [-h "
        "hostlist] {-d keywords ... | -c keyword=value ...}";
    for (const char* line : help) {
        text += "\n";
        // Empty entries become bare newlines; the others are indented by twelve blanks.
        if (*line != '\0') {
            text += "            ";
            text += line;
        }
    }
    text += "\n";
    dprintfx(0x83, 61, 22, text.c_str(), kName);
}

void version_line() {
    dprintfx(0x83, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", kName, "1.0.0", "kelda", __DATE__, "Linux",
             210);
}

// Removes the temporary files at once: a signal handler may only make such calls.
void sigHandler(int) {
    // _exit skips the atexit functions, so the removal that atexit_cleanup_tmp_config does on a
    // normal exit is repeated here.
    if (topology_config[0] != '\0') {
        ::unlink(topology_config);
    }
    if (topology_admin[0] != '\0') {
        ::unlink(topology_admin);
    }
    ::_exit(1);
}

// mode is the number handed on to kzr_config: 0 for -i, 1 for -c, 2 for -d, and -1 while none was
// given. count covers every option except -q, which asks for nothing by itself.
struct Options {
    int mode = -1;
    int count = 0;
    bool c = false, d = false, f = false, h = false, i = false, t = false, q = false;
    std::vector<std::string> change, keywords, files, hosts;
    std::string topology;
};

[[noreturn]] void incompatible(const char* a, const char* b) {
    dprintfx(0x83, 1, 30, "%1$s: 8393-038 The %2$s option and the %3$s option are not compatible.\n", kName,
             a, b);
    usage();
    std::exit(1);
}

[[noreturn]] void bad_usage() {
    usage();
    std::exit(255);
}

// The words after an option up to the next option.
std::vector<std::string> option_words(int argc, char** argv, int& i) {
    // i is left on the last word taken, so the caller's loop steps to the next option. For "-c a=1
    // 2 -h n1" the list is "a=1" and "2". A word that starts with '-' ends the list, so a negative
    // value must be attached, as in "a=-5".
    std::vector<std::string> out;
    while (i + 1 < argc && argv[i + 1][0] != '-') {
        out.emplace_back(argv[++i]);
    }
    return out;
}

// Two passes over the arguments: the first lets a help or version request win wherever it stands,
// even beside options that would be refused; the second collects the rest and checks the
// combination.
Options read_options(int argc, char** argv) {
    // Pass 1: -?, -H and -v act alone.
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // Only words of exactly two characters with a leading '-' are options; this pass skips
        // others without judging them.
        if (a[0] != '-' || a[1] == '\0' || a[2] != '\0') {
            continue;
        }
        switch (a[1]) {
            case '?':
                usage();
                std::exit(1);
            case 'H':
                extended_usage();
                std::exit(0);
            case 'v':
                version_line();
                std::exit(0);
            default:
                break;
        }
    }
    Options o;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // Words that belong to an option were already taken by its case, so anything else found
        // here is a stray word and a usage error.
        if (a[0] != '-' || a[1] == '\0' || a[2] != '\0') {
            bad_usage();
        }
        switch (a[1]) {
            case 'i':
                // The flags of the other two modes are tested before this one is set, in each of
                // the three cases, so the order on the command line does not matter. Repeating the
                // same mode is accepted.
                if (o.c)
                    incompatible("-i", "-c");
                if (o.d)
                    incompatible("-i", "-d");
                o.i = true;
                o.mode = 0;
                ++o.count;
                break;
            case 'c':
                if (o.d)
                    incompatible("-d", "-c");
                if (o.i)
                    incompatible("-i", "-c");
                // The list is assigned, not extended: when an option is repeated, its last list
                // counts.
                o.change = option_words(argc, argv, i);
                if (o.change.empty())
                    bad_usage();
                o.c = true;
                o.mode = 1;
                ++o.count;
                break;
            case 'd':
                if (o.c)
                    incompatible("-d", "-c");
                if (o.i)
                    incompatible("-i", "-d");
                o.keywords = option_words(argc, argv, i);
                if (o.keywords.empty())
                    bad_usage();
                o.d = true;
                o.mode = 2;
                ++o.count;
                break;
            case 'f':
                o.files = option_words(argc, argv, i);
                if (o.files.empty())
                    bad_usage();
                o.f = true;
                ++o.count;
                break;
            case 'h':
                o.hosts = option_words(argc, argv, i);
                if (o.hosts.empty())
                    bad_usage();
                o.h = true;
                ++o.count;
                break;
            case 't':
                // Unlike the list options, -t takes the next argument as it is, even one that
                // starts with '-'.
                if (i + 1 >= argc)
                    bad_usage();
                o.topology = argv[++i];
                o.t = true;
                ++o.count;
                break;
            case 'q':
                o.q = true;
                break;
            default:
                bad_usage();
        }
    }
    // -f and -t need -i, and -h needs -c or -d. "-q" alone fails on the count and "-h n1" alone on
    // the mode, so an Options that is returned has mode 0, 1 or 2.
    if (o.count == 0 || ((o.f || o.t) && o.mode != 0) || (o.h && o.mode != 1 && o.mode != 2)) {
        bad_usage();
    }
    return o;
}

// The pointers lead into the strings of words, which must outlive the list and stay unchanged
// while it is in use. The closing null ends the list for C-style readers.
std::vector<char*> c_list(std::vector<std::string>& words) {
    std::vector<char*> out;
    for (auto& w : words) {
        out.push_back(w.data());
    }
    out.push_back(nullptr);
    return out;
}

// An entry has the form "host:keyword=value". Two values are special: "NULL" means nothing is set,
// and "#source#value" means the host has no value of its own and takes one from source.
void print_results(char** result) {
    for (int i = 0; result != nullptr && result[i] != nullptr; ++i) {
        dprintfx(0x1000000, "DEBUG - result[%d]: %s.\n", i, result[i]);
        std::string entry = result[i];
        std::size_t eq = entry.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        std::string value = entry.substr(eq + 1);
        std::size_t next = value.find('=');
        if (next != std::string::npos) {
            value = value.substr(0, next);
        }
        std::string head = entry.substr(0, eq);
        std::size_t colon = head.find(':');
        // Without a colon the whole head becomes the host and the keyword stays empty.
        std::string host = head.substr(0, colon);
        std::string keyword = colon == std::string::npos ? std::string() : head.substr(colon + 1);
        if (strcasecmp(host.c_str(), "default") == 0) {
            if (value == "NULL") {
                dprintfx(0x83, 61, 14, "No configured default value has been set for %1$s.\n",
                         keyword.c_str());
            } else {
                dprintfx(0x83, 61, 17, "%1$s = %2$s\n", keyword.c_str(), value.c_str());
            }
        } else if (value == "NULL") {
            dprintfx(0x83, 61, 15, "No configured value has been set for %1$s on %2$s.\n", keyword.c_str(),
                     host.c_str());
        } else if (value[0] == '#') {
            dprintfx(0x83, 61, 15, "No configured value has been set for %1$s on %2$s.\n", keyword.c_str(),
                     host.c_str());
            std::size_t second = value.find('#', 1);
            if (second == std::string::npos) {
                continue;
            }
            // In "n1:K=#default#T" the second '#' is at position 8, so the source is the 7
            // characters "default" and the inherited value is "T".
            std::string source = value.substr(1, second - 1);
            std::string inherited = value.substr(second + 1);
            if (strcasecmp(source.c_str(), "default") == 0) {
                dprintfx(0x83, 61, 18, "The configured default value: %1$s is used.\n", inherited.c_str());
            } else {
                dprintfx(0x83, 61, 20, "The configured value from machine group %1$s %2$s is used.\n",
                         source.c_str(), inherited.c_str());
            }
        } else {
            dprintfx(0x83, 61, 16, "%1$s:%2$s = %3$s\n", host.c_str(), keyword.c_str(), value.c_str());
        }
    }
}

// The database check of -i: whether the database can be reached and already holds a configuration.
// 1 when it does, 0 when not; exits after a rollback when the database cannot be used.
int database_check(const std::string& dsn, const MasterFileState& master) {
    // The pool exists only for this check and is ended before the result is returned.
    DBConnectionPool::init(dsn.c_str(), nullptr, nullptr, "create", 1, 1, nullptr, nullptr);
    DBConnectionPool* pool = DBConnectionPool::Instance();
    if (pool->availableCount() < 1) {
        dprintfx(0x83, 59, 1,
                 "%1$s: 8396-001 Cannot connect to the database defined by the DSN stanza %2$s.\n", kName,
                 dsn.c_str());
        // prepare_master_file may have rewritten the master file already, so giving up here has to
        // put it back first.
        file_rollback(master);
        DBConnectionPool::terminate();
        std::exit(255);
    }
    int exists = 0;
    {
        // The inner block destroys tx before terminate ends the pool that it was built on.
        TxObject tx(pool);
        if (tx.connection() == nullptr) {
            dprintfx(0x83, 59, 2,
                     "%1$s: 8396-002 Cannot get a connection from the database connection pool.\n", kName);
            file_rollback(master);
            std::exit(255);
        }
        tx.setAutoCommit(false);
        TKZ_Cluster row;
        // A database without the tables holds no configuration.
        tx.connection()->setQuiet(true);
        // One fetched row is enough to count as a configuration. Any other result, a failed query
        // included, counts as no configuration.
        exists = tx.query(row, 1, nullptr, false) == 0 ? 1 : 0;
        tx.connection()->setQuiet(false);
    }
    DBConnectionPool::terminate();
    return exists;
}

}  // namespace

int main(int argc, char** argv) {
    // Messages in the other sources take the command's name from dprintf_command(), so it is set
    // before anything can print.
    dprintf_set_command(kName);
    // Both printers live as long as the process (a static keeps the one that is not the default reachable).
    static Printer* const discard =
        new Printer(new PrinterToFile(std::fopen("/dev/null", "a"), "/dev/null", 1, true), 1);
    KzPrinter* out = new KzPrinter(new PrinterToStdout("stdout"), 1);
    discard->catalog("kelda_resmgr.cat", kName);
    out->catalog("kelda_resmgr.cat", kName);
    discard->get_ref(kName);
    out->get_ref(kName);
    Printer::setDefPrinter(out);

    // Checked before the options are read, so no argument is interpreted or echoed before this
    // test.
    if (NLS_CommandLineCheck(argc, argv, const_cast<char*>(kName)) != 0) {
        dprintfx(
            0x83, 15, 89,
            "%1$s: 8393-297 The arguments of this command contain characters not in the ASCII character set. "
            "Exiting.\n",
            kName);
        return 255;
    }
    Options o = read_options(argc, argv);
    char** change = nullptr;
    if (o.mode == 1) {
        std::vector<char*> words = c_list(o.change);
        // Done before the database library is opened, so a malformed assignment is a plain usage
        // error. The result holds its own copies, and words may end with this block.
        change = strings_convert(words.data(), '=');
        if (change == nullptr) {
            bad_usage();
        }
    }

    dbtrace_config(1);
    dbtrace_register(vvdprintf);
    // Only the low byte of the result tells success, and zero there is failure.
    if ((DBLibrary::init("libodbc.so") & 0xff) == 0) {
        dprintfx(D_ALWAYS,
                 "%1$s: 8397-999 Failed to open %2$s. Check that the ODBC library package is installed and "
                 "retry.\n",
                 kName, "libodbc.so");
        return 255;
    }
    // Installed before any temporary file is made. Until then both names are empty and the handler
    // just exits.
    struct sigaction sa {};
    sa.sa_handler = sigHandler;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGQUIT, &sa, nullptr);

    // Filled only by -i; for -c and -d it keeps its defaults and is not used for a rollback.
    MasterFileState master;
    std::vector<std::string> action;
    std::vector<std::string> hosts;
    if (o.mode == 1 || o.mode == 2) {
        char* path = get_kelda_cfg();
        if (path == nullptr) {
            dprintfx(0x83, 26, 115, "%1$s: 8394-355 Error processing configuration file. %2$s\n", kName,
                     "Kelda.cfg");
            return 255;
        }
        // For -c and -d only the presence of KeldaDB is tested here; the value is freed unused.
        char* db = get_config_value(path, "KeldaDB", 0);
        std::free(path);
        if (db == nullptr) {
            dprintfx(
                0x83, 59, 17,
                "%1$s: 8396-017 A value for the keyword KeldaDB is not specified in the master configuration "
                "file.\n",
                kName);
            return 255;
        }
        std::free(db);
        // Without -h the request goes to the entry named "default", which print_results also
        // recognises in the answers.
        hosts = o.h ? o.hosts : std::vector<std::string>{"default"};
        if (o.mode == 1) {
            for (int i = 0; change[i] != nullptr; ++i) {
                // From here on the converted assignments stand in for the raw -c words, one entry
                // each: "a=1" and "2" arrive as the single entry "a=1 2 ".
                action.emplace_back(change[i]);
            }
        } else {
            action = o.keywords;
        }
    } else {
        // Both the effective user and the effective group must be root, and this is tested before
        // the master file is touched.
        if (::geteuid() != 0 || ::getegid() != 0) {
            dprintfx(0x83, 32, 31, "%1$s: 8394-615 The %2$s command must be run as root.\n", kName, "-i");
            return 255;
        }
        // This may already rewrite the master file, before any question is asked, which is why a
        // "no" below has to roll it back.
        std::string dsn = prepare_master_file(master);
        {
            // An embedded database lies beside the master configuration file.
            KzMasterConfig m;
            m.path = master.path.c_str();
            // Must come before database_check, which starts the pool and so may open such a
            // database.
            DBConnectionPool::setEmbeddedDirectory(m.directory().data());
        }
        int exists = database_check(dsn, master);
        // Three cases: existing data asks first, existing data with -q is only announced, and an
        // empty database is announced as being created.
        if (exists && !o.q) {
            dprintfx(
                0x83, 61, 5,
                "The database specified, %1$s, already contains Keldane configuration data.\nDo you want to "
                "replace the Keldane configuration data? (y/n): ",
                dsn.c_str());
            // The prompt does not end in a newline, so a line-buffered stdout would hold it back
            // while the command already waits for the answer.
            std::fflush(stdout);
            if (!ask_yes_no()) {
                // Declining is not an error: the old file content returns and the status is 0.
                file_rollback(master);
                return 0;
            }
        } else if (exists) {
            dprintfx(0x83, 61, 6,
                     "The database specified, %1$s, already contains Keldane configuration data.\nAll "
                     "configuration "
                     "data in the Keldane tables is replaced.\n",
                     dsn.c_str());
        } else {
            dprintfx(0x83, 61, 4, "Keldane tables are being created in the %1$s database.\n", dsn.c_str());
        }

        // The files to load.
        std::vector<std::string> files;
        if (o.f) {
            files = o.files;
        } else {
            // Without -f one source is chosen, in this order: the file KeldaConfig named before it
            // was commented out, Kelda_config in kelda's home directory, then the sample. A
            // KeldaConfig value is taken without testing that its file exists, and the home
            // directory is then not looked at.
            if (!master.config_file.empty()) {
                files.push_back(master.config_file);
            } else if (struct passwd* pw = ::getpwnam("kelda")) {
                std::string home = std::string(pw->pw_dir) + "/Kelda_config";
                if (::access(home.c_str(), F_OK) == 0) {
                    files.push_back(home);
                }
            }
            if (files.empty() && ::access(sample_config_file, F_OK) == 0) {
                files.emplace_back(sample_config_file);
            }
        }
        if (files.size() > 128) {
            // The list holds 128 names; more are refused rather than cut.
            dprintfx(D_ALWAYS, "%1$s: At most 128 configuration files can be given; %2$d were.\n", kName,
                     static_cast<int>(files.size()));
            file_rollback(master);
            return 255;
        }
        // The text shown in the confirmation, one name per line. It is kept apart from files
        // because a topology file is listed under the name the user gave while its temporary
        // conversion is what gets loaded.
        std::string list_text;
        for (const std::string& f : files) {
            list_text += f + "\n";
        }
        if (o.t) {
            std::snprintf(topology_config, sizeof topology_config, "/tmp/Kelda_config.XXXXXX");
            std::snprintf(topology_admin, sizeof topology_admin, "/tmp/Kelda_admin.XXXXXX");
            // mkstemp replaces the X characters in the global array itself, so the cleanup
            // functions see the real name.
            int cfd = ::mkstemp(topology_config);
            if (cfd < 0) {
                // No file was created, so the name is emptied to keep the cleanup from unlinking a
                // path this run does not own.
                topology_config[0] = '\0';
            }
            int afd = ::mkstemp(topology_admin);
            if (afd < 0) {
                topology_admin[0] = '\0';
            }
            // Covers both the returns of main and calls of std::exit. It is registered even if
            // just one file could be made, since empty names are skipped.
            std::atexit(atexit_cleanup_tmp_config);
            int count = cfd >= 0 && afd >= 0
                            ? gen_tmp_configs(o.topology.c_str(), topology_config, topology_admin)
                            : -1;
            if (count < 0) {
                // Only a failed mkstemp is reported here; gen_tmp_configs has printed its own
                // reason when it returns -1.
                if (cfd < 0 || afd < 0) {
                    dprintfx(0x83, 1, 55, "%1$s: 8393-409 unable to create file %2$s.\n", kName,
                             cfd < 0 ? "/tmp/Kelda_config.XXXXXX" : "/tmp/Kelda_admin.XXXXXX");
                }
                file_rollback(master);
                return 255;
            }
            // A count of 0 means no kz-config or kz-regions stanza was found, and the converted
            // file is left out of the load.
            if (count > 0) {
                files.emplace_back(topology_config);
                list_text += o.topology + "\n";
            }
        }
        if (files.empty()) {
            dprintfx(0x83, 59, 12,
                     "%1$s: 8396-012 No configuration files are found for initializing the database.\n",
                     kName);
            return 0;
        }
        // A second question, separate from the one about existing data; -q answers both by not
        // asking.
        if (!o.q) {
            dprintfx(0x83, 61, 7,
                     "Initializing configuration data in the Keldane tables from the following file or "
                     "files:\n%1$s\n"
                     "Continue? (y/n): ",
                     list_text.c_str());
            std::fflush(stdout);
            if (!ask_yes_no()) {
                file_rollback(master);
                return 0;
            }
        } else {
            dprintfx(0x83, 61, 8,
                     "Initializing configuration data in the Keldane tables from the following file or "
                     "files:\n%1$s\n",
                     list_text.c_str());
        }
        action = files;
    }

    // Pairs with the init above; the pool of database_check has already been ended at this point.
    DBLibrary::release();
    // These lists point into action and hosts, so neither vector may change until kzr_config has
    // returned.
    std::vector<char*> action_list = c_list(action);
    std::vector<char*> host_list = c_list(hosts);
    char** result = nullptr;
    KzError* error = nullptr;
    // -i works on the whole database and passes no host list; the other modes pass at least
    // "default".
    int rc = kzr_config(410, o.mode, action_list.data(), &result, o.mode == 0 ? nullptr : host_list.data(),
                        &error);
    if (rc == 0) {
        if (o.mode == 0) {
            dprintfx(0x83, 61, 1, "%1$s: The database initialization has completed.\n", kName);
            // The mode read before the update is applied once more, so that a master file that
            // existed ends the run with the permissions it had.
            if (master.existed) {
                ::chmod(master.path.c_str(), master.mode);
            }
        } else if (o.mode == 2) {
            // Only -d prints the result entries.
            print_results(result);
        }
    } else {
        kz_error(&error, 1);
        switch (rc) {
            // Both codes give the same general message; details, if there are any, come from the
            // error object printed just above.
            case -2:
            case -4:
                dprintfx(0x83, 61, 3, "%1$s: A database operation was not successful.\n", kName);
                break;
            case -3:
                dprintfx(
                    0x83, 59, 13,
                    "%1$s: 8396-013 Configuration errors were found when checking the configuration data.\n",
                    kName);
                break;
            case -10:
                dprintfx(D_ALWAYS,
                         "%1$s: 8397-999 Failed to open %2$s. Check that the ODBC library package is "
                         "installed and "
                         "retry.\n",
                         kName, "libodbc.so");
                break;
            case -11:
                dprintfx(0x83, 59, 17,
                         "%1$s: 8396-017 A value for the keyword KeldaDB is not specified in the master "
                         "configuration "
                         "file.\n",
                         kName);
                break;
            default:
                // Other codes get no message of their own outside the debug output, but still
                // reach the exit status.
                dprintfx(0x1000000, "Ret %d from kzr_config.\n", rc);
                break;
        }
        // Only -i edits the master file, so only -i has something to put back.
        if (o.mode == 0) {
            file_rollback(master);
        }
    }
    kzr_config_free(result);
    if (change != nullptr) {
        kzr_config_free(change);
    }
    // The default printer is detached before its reference is released, so nothing can print
    // through it afterwards.
    Printer::setDefPrinter(nullptr);
    out->rel_ref(kName);
    discard->rel_ref(kName);
    // A negative code is cut to its low byte for the exit status: -3 ends as 253 and -2 as 254.
    return rc == 0 ? 0 : (rc & 0xff);
}
