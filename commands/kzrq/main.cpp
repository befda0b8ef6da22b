// kzrq: the job query command. It reads its options, asks the resource manager for the jobs they select
// through the framework's command interface (kzr_init_resmgr, kzr_query_set, kzr_query_get_data) and prints
// them in the standard listing, the long listing (-l), a listing of chosen fields (-f) or a raw listing of
// chosen fields (-r).
//
//     kzrq [ -? ] [ -H ] [ -v ] [ -W ] [ -l ] [ -w ] [ -j joblist | joblist ] [ -u userlist ]
//          [ -h hostlist ] [ -f category_list ] [ -r category_list ]
//     kzrq -s host.job.step ...   (the report of those steps, the long listing of each)
//     kzrq [ --schedd-host=HOST ] [ --schedd-port=N ] [ -l ] [ -W ] [ -D ] -X cluster [ -h host ]
//
// With -X the jobs of another cluster are listed (remote.cpp): those of the job manager on host there, or
// those the cluster's central manager answers without -h; the query goes through the job manager on
// HOST (this host's by default) at port N (the configured one by default).
//
// Exit codes: 0 a listing (or no job to report), the usage, help and version texts; 1 a refused command line,
// no configuration or resource manager, a query that could not be made or whose answer did not arrive.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands/kzrq/kzrq.h"
#include "kzrapi/api/ResourceManagerApi.h"
#include "kzrapi/base/KzError.h"
#include "kzrapi/base/KzGetOpt.h"
#include "kzrapi/base/Printer.h"
#include "kzrapi/base/PrinterObj.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzClusterAttribute.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/net/NetProcess.h"
#include "kzrapi/thread/Thread.h"

namespace {

// The three printers are made at the start of main, which takes a "kzrq" reference on each; finish
// gives those references back. rm_handle is filled by kzr_init_resmgr and passed to each query
// call. Main frees it on its two normal ends, while the error exits go straight to finish without
// doing so.
Printer* null_printer = nullptr;
Printer* out_printer = nullptr;
Printer* severe_printer = nullptr;
void* rm_handle = nullptr;

// The display bits.
constexpr int kLong = 1;
// Each display form is one bit because main collects them with |=. Repeating an option changes
// nothing, while two different forms give a sum that equals none of the four values, which main
// tests before it queries.
constexpr int kStandard = 2;
constexpr int kFields = 4;
constexpr int kRaw = 8;

[[noreturn]] void finish(int code);

// The resource manager's answer did not arrive: 8393-301 naming it (the error object is dropped).
void resource_manager_silent(KzError*& error, ResourceManagerApiProcess* api) {
    // The pointer is cleared through the reference because wlm_stat_of_jobs goes on to hand the
    // same variable to kzr_query_free_data. Without that it would pass on a pointer to a deleted
    // object.
    delete error;
    error = nullptr;
    // A null api is accepted and gives an empty host name, so the message can be printed even
    // where there is no process object to ask.
    dprintfx(0x83, 15, 112,
             "%1$s: 8393-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
             MyName, "Kelda_resource_mgr", api != nullptr ? api->currentResourceManager.data() : "");
}

// kzrq -w without -h: the jobs of the job list (every job without one) from the resource manager, then the
// figures of their running steps. No job at all is reported as no job status, not as a failure.
void wlm_stat_of_jobs(int job_count, char** jobs, int step_count, char** steps,
                      ResourceManagerApiProcess* api) {
    // Two entries are enough, since job ids and step ids are the only filters used here. Both
    // counts may be zero; the query is then made with filter_count 0 and selects every job.
    kzr_query_filter filters[2];
    int filter_count = 0;
    if (job_count > 0) {
        filters[filter_count++] = {KZR_FILTER_JOBS, jobs};
    }
    if (step_count > 0) {
        filters[filter_count++] = {KZR_FILTER_STEPS, steps};
    }
    KzError* error = nullptr;
    void* query = nullptr;
    if (kzr_query_set(rm_handle, &query, KZR_QUERY_JOBS, filter_count, filters, &error) != 0) {
        KzError::explain(error, 1);
        delete error;
        // Failures here are recorded with set_rc and not ended with finish, so that control
        // returns to main, which frees the resource manager handle and exits with get_rc().
        set_rc(1);
        return;
    }
    Job** result = nullptr;
    int rc = kzr_query_get_data(rm_handle, query, 0, 0, &result, &error);
    // A return of 1 is the case of an answer that did not arrive, and has its own message naming
    // the daemon and host. Other non-zero returns are explained from the error object.
    if (rc == 1) {
        resource_manager_silent(error, api);
        set_rc(1);
    } else if (rc != 0) {
        KzError::explain(error, 1);
        delete error;
        set_rc(1);
    } else {
        // ProcessJobsForWlmStat takes a null-terminated array. When there are no jobs and result
        // is null, it gets this array, whose first entry is already the terminator, so the empty
        // case needs no separate path.
        Job* none[1] = {nullptr};
        ProcessJobsForWlmStat(rm_handle, result != nullptr ? result : none);
    }
    kzr_query_free_data(rm_handle, &query, &error);
}

[[noreturn]] void finish(int code) {
    // The default printer is detached before the references are dropped, so that nothing printed
    // from here on goes through a printer that has just been released.
    Printer::setDefPrinter(nullptr);
    for (Printer* p : {out_printer, null_printer, severe_printer}) {
        if (p != nullptr) {
            p->rel_ref("kzrq");
        }
    }
    std::fflush(nullptr);
    ::exit(code);
}

// The usage line; with a non-zero status the command ends with exit code 1.
void usage(int status) {
    // Each option is put together from three messages: " [", its text and " ]". The first entry
    // therefore turns "Usage: kzrq" into "Usage: kzrq [ -? ]". With status 0 the function returns
    // and the caller decides how to end; with any other status it does not return, and callers
    // rely on that to stop processing.
    dprintfx(0x83, 1, 41, "Usage: %1$s", MyName);
    // Pairs each option's message number in set 1 with the text passed alongside it. The number
    // and the text have to be kept in step when an option is added or changed.
    static const struct {
        int number;
        const char* text;
    } options[] = {{48, " -?"},
                   {46, " -H"},
                   {49, " -v"},
                   {67, " -W"},
                   {54, " -l"},
                   {53, " -w"},
                   {55, " -j joblist | joblist"},
                   {56, " -u userlist"},
                   {57, " -h hostlist"},
                   {59, " -f category_list"},
                   {60, " -r category_list"}};
    for (const auto& o : options) {
        dprintfx(0x83, 1, 42, " [");
        dprintfx(0x83, 1, o.number, o.text);
        dprintfx(0x83, 1, 43, " ]");
    }
    dprintfx(3, "\n");
    if (status != 0) {
        finish(1);
    }
}

// Prints the usage line first, relying on usage(0) to return, then one entry per option, and ends
// the command with code 0.
[[noreturn]] void extended_usage() {
    usage(0);
    dprintfx(3, "\n");
    // Closes each entry with an empty line, so the texts passed to it carry no newline at their
    // end.
    auto entry = [](int set, int number, const char* text) {
        dprintfx(0x83, set, number, text);
        dprintfx(3, "\n\n");
    };
    entry(1, 61, "Options:");
    entry(1, 63, " -?  Provides a short usage message.");
    entry(1, 62, " -H  Provides extended help information.");
    entry(
        1, 119,
        " -v  Outputs the name of the command, release number, service level,\n     service level date, and "
        "operating system used to build the command.");
    entry(1, 68,
          " -W  Specifies that the width of columns in tabular output will be\n     increased to fit widest "
          "entry.");
    entry(
        14, 435,
        " -l  Specifies that a long listing be generated for each job for\n     which status is requested.");
    entry(14, 809,
          " -w  Provides Zorix WLM CPU and memory statistics (real, virtual and large page)\n     for "
          "running jobs "
          "only. This option only accepts a single hostname\n     and a single step id when used in "
          "conjunction "
          "with the -h flag.");
    entry(1, 55, " -j joblist | joblist");
    entry(
        14, 436,
        "     Is a blank-delimited list of job steps of the form \n     host.jobid.stepid where:\n\n     "
        "host   - "
        "name of the machine to which the job was submitted\n              (delimited by dot). Defaults to "
        "the "
        "local machine.\n     jobid  - job ID assigned to the job when it was submitted\n              using "
        "the kzsubmit command.\n     stepid - step ID assigned to the job step when it was submitted\n       "
        "    "
        "   using the kzsubmit command. Default is to include all\n              steps of the job.");
    entry(1, 56, " -u userlist");
    entry(14, 437,
          "     Is a blank-delimited list of users. When used with -h option,\n     only the user's jobs "
          "monitored on "
          "the machines in the hostlist\n     are queried. When used alone, only the user's jobs monitored "
          "\n     "
          "on the schedd host are queried.");
    entry(1, 57, " -h hostlist");
    entry(14, 438,
          "     Is a blank-delimited list of machines.\n     When used with -u option, the userlist is used "
          "to further "
          "select\n     jobs for querying.");
    entry(1, 59, " -f category_list");
    // The text is itself a format string, so each percent sign is doubled: "%%jn" is printed as
    // "%jn", which is how the user has to type the category.
    dprintfx(
        3,
        "     Specifies that a listing consisting of fields specified in\n     category_list be generated "
        "for "
        "each job for which status is\n     requested. The category_list is a blank delimited list and can "
        "be\n     any combinations and permutations of the following categories:\n\n     %%jn    Job Name\n  "
        " "
        "  %%sn    Step Name\n     %%id    Step ID\n     %%o     Owner\n     %%st    Status\n     %%dq    "
        "Queue Date\n     %%dd    Dispatch Date\n     %%dc    Completion Date\n     %%dh    Hold Date\n     "
        "%%cc    Completion Code\n     %%is    Virtual Image Size\n     %%jt    Job Type "
        "(serial/parallel/pvm)\n     %%nh    Number of hosts allocated to job\n     %%gl    Keldane Group\n  "
        " "
        "  %%gu    Unix Group\n     %%a     Account Number\n     %%h     Host (First hostname if more than "
        "one "
        "host allocated to job)");
    dprintfx(3, "\n");
    dprintfx(3, "\n");
    entry(1, 60, " -r category_list");
    dprintfx(0x83, 14, 441,
             "     Specifies that a raw listing consisting of fields\n     specified in category_list be "
             "generated "
             "for each machine for which\n     status is requested. The supported categories of -r option "
             "are the\n "
             "    same as those associated with the -f option.\n\n     NOTE: -f, -r, -l options are mutually "
             "exclusive.");
    dprintfx(3, "\n");
    dprintfx(3, "\n\n");
    finish(0);
}

[[noreturn]] void version() {
    // The arguments are taken by position, so their order must match the numbers in the format.
    // The name is padded to 16 columns: "kzrq" is followed by 12 blanks before the separator.
    // __DATE__ is the day this source was compiled.
    dprintfx(0x83, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", MyName, "0.1", "kelda", __DATE__,
             "Linux x86_64", KZ_PROTOCOL_VERSION);
    finish(0);
}

// For failures that leave nothing to list: it explains the error, deletes it and ends with code 1.
// The caller gives up the error object and never gets control back.
[[noreturn]] void error_exit(KzError* error) {
    KzError::explain(error, 1);
    delete error;
    finish(1);
}

// The first argument is the option being read and the second the one already seen. It ends the
// command through usage(1), so the cases in main that call it do not go on to set their own flag.
void conflict(const char* option, const char* earlier) {
    dprintfx(0x83, 1, 30, "%1$s: 8393-038 The %2$s option and the %3$s option are not compatible.\n", MyName,
             option, earlier);
    usage(1);
}

// The options read so far, by letter.
struct Seen {
    // The flags serve twice: while options are read, each case checks them for a conflicting
    // earlier option, and after the loop main uses them for the rules that need the whole command
    // line. jobs is set by -s as well as by a job list, so both count as a selection of jobs.
    bool l = false, f = false, r = false, w = false, u = false, h = false, jobs = false, s = false;
};

// A step id as -s takes it: host.job.step, the host of letters, digits, '_', '.' and '-', job and step
// decimal numbers.
bool is_step_id(const char* word) {
    // The word is split from the right, because the host may itself contain dots. In
    // "node1.site.17.0" the last dot precedes step 0, the walk back stops at the dot before 17,
    // and "node1.site" is left as the host.
    const char* last = std::strrchr(word, '.');
    if (last == nullptr || last == word || last[1] == '\0') {
        return false;
    }
    const char* job = last - 1;
    while (job > word && *job != '.') {
        --job;
    }
    // Refuses an empty host or a missing job number. In "17.0" the walk back reaches the start of
    // the word without finding a second dot, and in "node1..0" the two dots are adjacent.
    if (job == word || job + 1 == last) {
        return false;
    }
    // Only the characters are tested here and in the next loop; a number of any length passes, as
    // no value is computed from it.
    for (const char* p = job + 1; p < last; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
    }
    for (const char* p = last + 1; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
    }
    for (const char* p = word; p < job; ++p) {
        const char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '.' || c == '-')) {
            return false;
        }
    }
    return true;
}

// kzrq -X cluster [-h host] [-l] [-W] [-D]: the exit code; any other option is refused with the usage.
int remote_listing(int argc, char** argv) {
    // Reads argv directly instead of through KzGetOpt, so option letters and values must be
    // separate words. A second -X or -h fails its nullptr test and drops to the refusal at the end
    // of the chain, while a repeated -l, -W or -D is harmless.
    const char* cluster = nullptr;
    const char* host = nullptr;
    int display = kStandard;
    const char* schedd_host = "";
    int schedd_port = 0;
    for (int i = 1; i < argc; ++i) {
        // A following word that starts with '-' is taken as the next option and not as a value, so
        // "-X -l" is refused instead of asking for a cluster called "-l".
        const bool has_value = i + 1 < argc && argv[i + 1][0] != '-';
        // Both long option names are 14 characters long including the '=', so the value starts at
        // index 14. An empty host matches no branch and is refused as an unknown option.
        if (std::strncmp(argv[i], "--schedd-host=", 14) == 0 && argv[i][14] != '\0') {
            schedd_host = argv[i] + 14;
        } else if (std::strncmp(argv[i], "--schedd-port=", 14) == 0) {
            char* end = nullptr;
            const long p = std::strtol(argv[i] + 14, &end, 10);
            // The whole value has to be a port number: an empty value, trailing characters as in
            // "9000x", and numbers outside 1 to 65535 are refused. A schedd_port still 0 after the
            // loop therefore means that none was given.
            if (argv[i][14] == '\0' || *end != '\0' || p < 1 || p > 65535) {
                usage(1);
            }
            schedd_port = static_cast<int>(p);
        } else if (std::strcmp(argv[i], "-X") == 0 && has_value && cluster == nullptr) {
            cluster = argv[++i];
        } else if (std::strcmp(argv[i], "-h") == 0 && has_value && host == nullptr) {
            host = argv[++i];
        } else if (std::strcmp(argv[i], "-l") == 0) {
            display = kLong;
        } else if (std::strcmp(argv[i], "-W") == 0) {
            W_option = 1;
        } else if (std::strcmp(argv[i], "-D") == 0) {
            Cmd_Debug = 1;
        } else {
            dprintfx(3, "%1$s: With -X only -h host, -l, -W and -D may be given.\n", MyName);
            usage(1);
        }
    }
    if (cluster == nullptr) {
        usage(1);
    }
    Printer::setDefPrinter(out_printer);
    return RemoteJobQuery(cluster, host, display, schedd_host, schedd_port);
}

int count_of(char** list) {
    return size_of_list(reinterpret_cast<void**>(list));
}

}  // namespace

int main(int argc, char** argv) {
    // Set before anything else because the printers' catalogs and the messages below use it.
    MyName = "kzrq";
    dprintf_set_command(MyName);
    if (Thread::current() == nullptr) {
        Thread::adopt("kzrq");
    }
    FILE* dev_null = std::fopen("/dev/null", "a");
    null_printer = new Printer(new PrinterToFile(dev_null, "/dev/null", 1, true), 1);
    null_printer->catalog("kelda.cat", MyName, 0);
    null_printer->get_ref("kzrq");
    out_printer = new KzPrinter(new PrinterToStdout("stdout"), 1);
    out_printer->catalog("kelda.cat", MyName, 0);
    out_printer->get_ref("kzrq");
    Printer::setDefPrinter(out_printer);
    severe_printer = new KzPrinter(new PrinterToStderr("stderr"), 0x80000000);
    severe_printer->catalog("kelda.cat", MyName, 0);
    severe_printer->get_ref("kzrq");
    // Taken from out_printer, so it has to come after that printer's catalog call.
    catd = out_printer->getCatalog();

    if (NLS_CommandLineCheck(argc, argv, const_cast<char*>(MyName)) != 0) {
        dprintfx(
            0x83, 15, 89,
            "%1$s: 8393-297 The arguments of this command contain characters not in the ASCII character set. "
            "Exiting.\n",
            MyName);
        finish(1);
    }
    ContextFactory::add_context_allocator(KZ_CLUSTER_ATTRIBUTE,
                                          []() -> Context* { return new KzClusterAttribute(); });
    // Installed before the second option pass, which is where the -f and -r category lists are
    // read.
    SetUserFormatChecker(&CheckUserFormat);

    {
        // The first pass acts only on the help and version options and ignores other letters. It
        // runs before the resource manager is set up, so these texts can be had when none is
        // reachable. Each of the three ends the command, so the one returned first wins.
        KzGetOpt pass1(argc, argv, "?Hv");
        pass1.check_valid_optlist();
        char c = 0;
        while (pass1.next(&c) != -1) {
            if (c == 'H') {
                extended_usage();
            }
            if (c == 'v') {
                version();
            }
            if (c == '?') {
                usage(0);
                finish(0);
            }
        }
    }

    // -X: another cluster's jobs, through this host's job manager, not the resource manager.
    for (int i = 1; i < argc; ++i) {
        // Matches -X only as a word of its own, anywhere on the command line. finish does not
        // return, so nothing below runs for a remote listing.
        if (std::strcmp(argv[i], "-X") == 0) {
            finish(remote_listing(argc, argv));
        }
    }

    KzError* error = nullptr;
    // Must precede the second option pass's results being used: the handle it fills is needed by
    // the queries, and the resource manager names below are read only after it has succeeded.
    if (kzr_init_resmgr(KZR_API_VERSION, &rm_handle, &error) != 0) {
        error_exit(error);
    }
    ResourceManagerApiProcess* api = ResourceManagerApiProcess::theResourceManagerApiProcess;
    if (FirstResourceManager().empty()) {
        finish(1);
    }

    char** users = nullptr;
    int user_count = 0;
    char** hosts = nullptr;
    int host_count = 0;
    PROC_ID* ids = nullptr;
    int id_count = 0;
    char** steps = nullptr;
    char** jobs = nullptr;
    int step_count = 0;
    int job_count = 0;
    // The size is tied to the limit of 32 words tested in the -f and -r case before
    // GetUserFormatList fills the array. Change both together.
    int categories[32] = {};
    int category_count = 0;
    int display = 0;
    // 0 until an option chooses, 1 for a listing of jobs, 2 for the workload figures of -w.
    int mode = 0;
    Seen seen;

    // The letters X, c, x, d, b and R are listed here but have no case in the switch, so they end
    // in the usage through default. '@' is not listed but has a case: it is handled as -j is, for
    // a job list given without a letter.
    KzGetOpt pass2(argc, argv, "DX^j^h^u^c^xds^blr!%f!%wR^W");
    pass2.check_valid_optlist();
    char c = 0;
    while (pass2.next(&c) != -1) {
        char** words = pass2.list();
        // The list parsers get the address of this second pointer, so words keeps the start of the
        // list for freelist at the end of the round, whatever they do to cursor.
        char** cursor = words;
        switch (c) {
            case 'D':
                Cmd_Debug = 1;
                break;
            case 'W':
                W_option = 1;
                break;
            case 'l':
                // Each case can test only the options read before it, so an incompatible pair has
                // to be checked in both of its cases: "-r -l" is caught here and "-l -r" in the
                // case for -r. A new conflict needs both halves.
                if (seen.r)
                    conflict("-l", "-r");
                if (seen.f)
                    conflict("-l", "-f");
                if (seen.w)
                    conflict("-l", "-w");
                display |= kLong;
                seen.l = true;
                break;
            case 'f':
            case 'r': {
                const char* self = c == 'f' ? "-f" : "-r";
                if (seen.l)
                    conflict(self, "-l");
                if (c == 'f' && seen.r)
                    conflict(self, "-r");
                if (c == 'r' && seen.f)
                    conflict(self, "-f");
                if (seen.w)
                    conflict(self, "-w");
                display |= c == 'f' ? kFields : kRaw;
                // A repeated -f or -r starts its category list afresh, so the last list given is
                // the one used.
                category_count = 0;
                int rc = -1;
                // A missing list or one of more than 32 words leaves rc at -1 and shares the error
                // below with a list the parser refuses. This test keeps a 33-word list away from
                // the 32-entry array.
                if (words != nullptr && count_of(words) <= 32) {
                    rc = GetUserFormatList(&cursor, categories, &category_count);
                }
                if (rc == -1 || category_count < 1) {
                    dprintfx(0x83, 14, 331,
                             "%1$s: 8393-271 An error was detected while processing the parameters of the -r "
                             "or -f "
                             "option.\n",
                             MyName);
                    finish(1);
                }
                (c == 'f' ? seen.f : seen.r) = true;
                break;
            }
            case 'w':
                if (seen.l)
                    conflict("-w", "-l");
                if (seen.f)
                    conflict("-w", "-f");
                if (seen.u)
                    conflict("-w", "-u");
                if (seen.r)
                    conflict("-w", "-r");
                // Sets the mode but no display bit; display then gets the standard form after the
                // loop, which the consistency test there needs.
                mode = 2;
                seen.w = true;
                break;
            case 'u':
                if (seen.w)
                    conflict("-u", "-w");
                // The opposite order, a job list after -u, is refused in the job list case, so
                // users and jobs are never both used as filters.
                if (seen.jobs) {
                    dprintfx(0x83, 14, 321,
                             "%1$s: 8393-261 The -u option can not be used when a job list has already been "
                             "specified.\n",
                             MyName);
                    usage(1);
                }
                if (words == nullptr) {
                    dprintfx(0x83, 14, 318,
                             "%1$s: 8393-251 No userlist was specified. A userlist is required with the -u "
                             "option.\n",
                             MyName);
                    usage(1);
                }
                users = GetStrings2(&cursor, &user_count);
                if (user_count < 1) {
                    dprintfx(
                        0x83, 14, 323,
                        "%1$s: 8393-263 Encountered one or more errors while processing the list of user "
                        "names.\n",
                        MyName);
                    finish(1);
                }
                seen.u = true;
                break;
            case 'h':
                if (words == nullptr) {
                    dprintfx(0x83, 14, 317,
                             "%1$s: 8393-250 No hostlist was specified. A hostlist is required with the -h "
                             "option.\n",
                             MyName);
                    usage(1);
                }
                hosts = GetHosts2(&cursor, &host_count);
                if (host_count < 1) {
                    dprintfx(
                        0x83, 14, 322,
                        "%1$s: 8393-262 Encountered one or more errors while processing the list of host "
                        "names.\n",
                        MyName);
                    finish(1);
                }
                seen.h = true;
                break;
            case 's': {
                // The report of the listed steps (the long listing of each), as another cluster's job
                // manager asks for it: step ids only, any other word refuses the query.
                if (seen.jobs || seen.u || seen.h || seen.w || seen.f || seen.r) {
                    dprintfx(3, "%1$s: The -s option takes no other job, user, host or listing option.\n",
                             MyName);
                    usage(1);
                }
                if (words == nullptr || words[0] == nullptr) {
                    dprintfx(3, "%1$s: The -s option needs a list of step ids (host.job.step).\n", MyName);
                    usage(1);
                }
                // All words are checked before the list is taken over, so one bad word refuses the
                // whole query and no partial report is made.
                for (char** w = words; *w != nullptr; ++w) {
                    if (!is_step_id(*w)) {
                        dprintfx(
                            3,
                            "%1$s: The -s option takes step ids (host.job.step) only; \"%2$s\" is not one.\n",
                            MyName, *w);
                        finish(1);
                    }
                }
                // The list is the query's filter for the rest of the run.
                steps = words;
                // steps now owns the list. Clearing words keeps the freelist call at the end of
                // the round from releasing strings that the query still needs.
                words = nullptr;
                step_count = count_of(steps);
                display |= kLong;
                seen.s = true;
                // Marking the steps as a job list as well makes -s follow the same path later: a
                // further job list or -u is refused, and the steps become the query's filter.
                seen.jobs = true;
                break;
            }
            case 'j':
            case '@': {
                if (seen.jobs) {
                    dprintfx(0x83, 14, 333, "%1$s: 8393-273 A job list can be specified only once.\n",
                             MyName);
                    usage(1);
                }
                if (seen.u) {
                    dprintfx(0x83, 14, 334,
                             "%1$s: 8393-274 A job list can not be specified when a user list has also been "
                             "specified.\n",
                             MyName);
                    finish(1);
                }
                auto bad_list = [] {
                    dprintfx(0x83, 14, 335,
                             "%1$s: 8393-275 An error was detected while processing the list of job names.\n",
                             MyName);
                    finish(1);
                };
                // The order of the tests matters: the parser runs only when there is a list, and
                // id_count is read only after it has succeeded.
                if (words == nullptr || !GetProcs2(&cursor, &ids, &id_count) || id_count < 1) {
                    bad_list();
                }
                // Splits the ids into single steps and whole jobs, because each kind goes into a
                // filter of its own. At least one of the two counts is positive once the next
                // check has passed, and later tests depend on it.
                CreateSteplistJoblist2(&steps, &jobs, ids, &step_count, &job_count);
                if (step_count == 0 && job_count == 0) {
                    bad_list();
                }
                seen.jobs = true;
                break;
            }
            default:
                usage(1);
        }
        KzGetOpt::freelist(&words);
    }

    if (seen.h || seen.u || seen.jobs) {
        query_all_jobs = 0;
    }
    if (mode == 0) {
        mode = 1;
    }
    if (display == 0) {
        display = kStandard;
    }
    if (seen.h) {
        Host_List = hosts;
        Host_List_len = host_count;
    }
    // display must be exactly one bit here. A sum such as kLong | kRaw, 9, equals none of the four
    // values and is treated as an internal error instead of being passed to a listing.
    if ((display != kLong && display != kStandard && display != kFields && display != kRaw) ||
        (mode != 1 && mode != 2)) {
        InternalErrors();
    }
    Printer::setDefPrinter(out_printer);

    // The combinations from here on are checked after the loop, not in the cases, because they
    // depend on whether -w, -h and a job list appear at all, in whatever order.
    if (seen.h && seen.jobs && !seen.w) {
        dprintfx(
            3,
            "%1$s: The -h option is compatible with a job list only when the -w option is also specified.\n",
            MyName);
        usage(1);
    }
    if (seen.w && seen.h && !seen.jobs) {
        dprintfx(0x83, 14, 451,
                 "%1$s: 8393-278 A step id must be specified when the -w and -h options are specified.\n",
                 MyName);
        usage(1);
    }
    if (seen.w && host_count > 1) {
        dprintfx(0x83, 14, 452, "%1$s: 8393-279 The -w option only supports a single hostname.\n", MyName);
        usage(1);
    }
    if (seen.w && seen.h && seen.jobs) {
        // A job id without a step number counts as a whole job and is refused here. As a job list
        // yields at least one job or step, passing this and the next test leaves exactly one step,
        // and the earlier tests exactly one host, for ProcessWlmStat.
        if (job_count > 0) {
            dprintfx(0x83, 14, 451,
                     "%1$s: 8393-278 A step id must be specified when the -w and -h options are specified.\n",
                     MyName);
            usage(1);
        }
        if (step_count > 1) {
            dprintfx(0x83, 14, 453,
                     "%1$s: 8393-280 The combination of -w and -h only supports a single step id.\n", MyName);
            usage(1);
        }
    }

    init_default_disp_recs();
    first_trip = 1;

    if (mode == 2) {
        // The workload figures come from the execution daemons that run the steps.
        const KzStanza* cluster = KzConfig::this_cluster;
        Vector<string> enforced;
        cluster->get_list(KW_ENFORCE_RESOURCE_USAGE, enforced);
        // With an empty list there are no figures to ask for, so a message takes the place of the
        // query and the command still ends through the common exit below.
        if (enforced.size() == 0) {
            dprintfx(3, "%1$s: Consumable resources are not being enforced for this cluster.\n", MyName);
        } else if (seen.h && seen.jobs) {
            ProcessWlmStat(rm_handle, hosts, steps);
        } else {
            wlm_stat_of_jobs(seen.jobs ? job_count : 0, jobs, seen.jobs ? step_count : 0, steps, api);
        }
        kzr_free_resmgr(&rm_handle, &error);
        // get_rc() carries any failure recorded by set_rc in wlm_stat_of_jobs into the exit code.
        finish(get_rc());
    }

    // The two branches exclude each other and each adds at most two entries, so the array cannot
    // overflow. With no selection at all filter_count stays 0 and every job is asked for, while -h
    // and -u together give both filters.
    kzr_query_filter filters[2];
    int filter_count = 0;
    if (seen.jobs) {
        if (job_count > 0) {
            filters[filter_count++] = {KZR_FILTER_JOBS, jobs};
        }
        if (step_count > 0) {
            filters[filter_count++] = {KZR_FILTER_STEPS, steps};
        }
    } else {
        if (seen.h) {
            filters[filter_count++] = {KZR_FILTER_HOSTS, hosts};
        }
        if (seen.u) {
            filters[filter_count++] = {KZR_FILTER_USERS, users};
        }
    }
    void* query = nullptr;
    if (kzr_query_set(rm_handle, &query, KZR_QUERY_JOBS, filter_count, filters, &error) != 0) {
        error_exit(error);
    }
    Job** result = nullptr;
    // The standard listing's columns have fixed widths without -W (but for the id's, which grows with the
    // ids printed): it asks for the answer in its own order and prints each line as it arrives, so the
    // first lines come before the whole answer is read.
    const bool streamed = display == kStandard && !W_option;
    int rc = streamed ? kzr_query_each(
                            rm_handle, query, 1,
                            [](Job* job, void*) {
                                StreamJobInfo(job, 1);
                                // result is left null on this path, because the jobs are handled
                                // one at a time in the callback; the code below must test streamed
                                // before it looks at result.
                                return 0;
                            },
                            nullptr, &error)
                      : kzr_query_get_data(rm_handle, query, 0, 0, &result, &error);
    // Both ways of fetching share these checks. In the streamed case some lines may already have
    // been printed when the answer breaks off, and the command still ends with code 1.
    if (rc == 1) {
        resource_manager_silent(error, api);
        finish(1);
    }
    if (rc != 0) {
        error_exit(error);
    }
    // EndStreamedJobInfo is called once, only after a stream that succeeded, and its false result
    // means no job to report. Having nothing to report sets no error code.
    if (streamed ? !EndStreamedJobInfo() : result == nullptr) {
        dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
    } else if (!streamed) {
        // The array carries no length, only a null entry at its end, so the jobs are counted for
        // DisplayJobInfo.
        int count = 0;
        while (result[count] != nullptr) {
            ++count;
        }
        DisplayJobInfo(result, count, categories, category_count, display, 1);
    }
    // The query is freed before the handle, since freeing it takes rm_handle.
    kzr_query_free_data(rm_handle, &query, &error);
    kzr_free_resmgr(&rm_handle, &error);
    FreeStatusLines();
    finish(get_rc());
}
