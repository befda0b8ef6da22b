// kzrstatus: the machine status command. It reads its options, asks the resource manager (and, when it
// cannot be reached, its alternates) for the cluster's machines through the framework's command interface
// (kzr_init_resmgr, kzr_query_set, kzr_query_get_data), builds one record per machine and prints one
// listing: the standard listing with the cluster summary, the long listing (-l), chosen fields (-f) or raw
// fields (-r), the adapters (-a), the consumable resources (-R), the MCMs (-M) or the regions (-d).
//
//     kzrstatus [-?] [-H] [-v] [-W] [-d] [-R] [-M] [-l] [-a] [-f category_list] [-r category_list]
//               [-h hostlist | hostlist]
//
// Exit codes: 0 a listing (or nothing to report), the usage, help and version texts; 1 a refused command
// line, no configuration or resource manager, a query that could not be made or whose answer did not arrive.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "commands/kzrstatus/kzrstatus.h"
#include "kzrapi/api/ResourceManagerApi.h"
#include "kzrapi/base/KzError.h"
#include "kzrapi/base/KzGetOpt.h"
#include "kzrapi/base/Printer.h"
#include "kzrapi/base/PrinterObj.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/KzRegion.h"
#include "kzrapi/net/NetProcess.h"
#include "kzrapi/thread/Thread.h"

namespace {

// File-scope state, so that finish() can release the session from any helper without being handed
// it. Both handles stay null until main() fills them.
CommandPrinters printers;
void* rm_handle = nullptr;
void* query = nullptr;

// Display modes.
enum Mode { M_STANDARD, M_LONG, M_FIELDS, M_RAW, M_ADAPTERS, M_RESOURCES, M_MCMS, M_REGIONS };

// The common way out for main() and the helpers here. Each handle is tested for null, so it can be
// called at any stage, for example after StartCommand() fails, when neither handle exists. The
// query goes first because freeing it still needs rm_handle. A failure to free is not reported,
// and the exit code stays the one passed in.
[[noreturn]] void finish(int code) {
    KzError* error = nullptr;
    if (query != nullptr) {
        kzr_query_free_data(rm_handle, &query, &error);
    }
    if (rm_handle != nullptr) {
        kzr_free_resmgr(&rm_handle, &error);
    }
    CloseCommandPrintersAndExit(printers, code);
}

// Shared by the short usage and the extended help. The positional %1$s takes MyName, so every
// caller has to pass exactly that one argument.
const char* const kUsage =
    "%1$s: Usage: kzrstatus [-?] [-H] [-v] [-W] [-d] [-R] [-M] [-l] [-a] [-f category_list] [-r "
    "category_list] "
    "[-h hostlist | hostlist]\n";

// The status separates a request from a refusal: -? arrives with 0, a rejected command line with
// 1.
[[noreturn]] void usage(int status) {
    dprintfx(3, kUsage, MyName);
    finish(status);
}

[[noreturn]] void extended_usage() {
    dprintfx(3, kUsage, MyName);
    const char* m = "                ";
    // Every %s in these texts is an indent and consumes one m. This call has fifteen of them and
    // passes fifteen; adding or dropping an indented line means changing the argument list too, or
    // the formatter reads an argument that was never passed.
    dprintfx(3,
             "\n%sOptions:\n\n"
             "%s-?  Provides a short usage message.\n\n"
             "%s-H  Provides extended help information.\n\n"
             "%s-v  Outputs the name of the command, release number, service level,\n"
             "%s    service level date, and operating system used to build the command.\n\n"
             "%s-W  Specifies that the width of columns in tabular output will be\n"
             "%s    increased to fit widest entry.\n\n"
             "%s-d  Displays the regions of the cluster and the region manager\n"
             "%s    active in each of them.\n\n"
             "%s-R  Displays the consumable resources associated with the\n"
             "%s    selected machines.\n\n"
             "%s-M  Displays status of MCMs associated with the selected machines.\n"
             "%s-l  Specifies that a long listing be generated for each machine\n"
             "%s    for which status is requested.\n\n"
             "%s-a  Displays status of the the actual physical adapters on each machine.\n\n",
             m, m, m, m, m, m, m, m, m, m, m, m, m, m, m);
    dprintfx(3,
             "%s-f category_list\n\n"
             "%sSpecifies that a short listing of the chosen categories be generated\n"
             "%sfor each machine. Each category is written with a leading percent sign;\n"
             "%sthe list is blank-delimited and may be any combination, in any order,\n"
             "%sof the following categories:\n\n",
             m, m, m, m, m);
    // Each entry becomes part of a format string below, hence the doubled percent signs: "%%cpu"
    // is printed as "%cpu". Entries that start with blanks continue the description above them and
    // are not categories of their own.
    static const char* const categories[] = {"%%n     Machine Name",
                                             "%%sca   Schedd Availability",
                                             "%%sta   Startd Availability",
                                             "%%scs   State of the schedd daemon",
                                             "%%sts   State of the startd daemon",
                                             "%%inq   Number of jobs in the queue that are",
                                             "      scheduled from this machine",
                                             "%%act   Number of jobs that the schedd has dispatched",
                                             "%%l     Berkeley one-minute load average",
                                             "%%i     Number of seconds since keyboard or mouse",
                                             "      activity was detected",
                                             "%%o     OpSys. Operating System",
                                             "%%a     Arch. Hardware Architecture",
                                             "%%v     Free virtual memory. Available swap space",
                                             "%%d     Available disk space in Keldane execute directory",
                                             "%%m     Physical memory",
                                             "%%cpu   Number of CPUs on this machine",
                                             "%%cm    CustomMetric"};
    for (const char* c : categories) {
        std::string line = std::string(m) + c + "\n";
        dprintfx(3, line.c_str());
    }
    dprintfx(3,
             "\n%s-r category_list\n\n"
             "%sSpecifies that a short raw listing of the chosen categories be generated\n"
             "%sfor each machine. The categories are those of the -f option.\n\n"
             "%shostlist\n\n"
             "%sIs a blank-delimited list of machine names.\n\n"
             "%sNOTE: -l, -f, -r, -R, -M options are mutually exclusive.\n\n",
             m, m, m, m, m, m);
    finish(0);
}

// The name is left-justified in 16 columns, and __DATE__ is the day this source was compiled, not
// the day the command runs.
[[noreturn]] void version() {
    dprintfx(0x83, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", MyName, "0.1", "kelda", __DATE__,
             "Linux x86_64", 210);
    finish(0);
}

// Takes ownership of the error: it is explained first, then deleted, so callers must not touch it
// afterwards. Used wherever a kzr_ call fails and leaves its reason in the error object.
[[noreturn]] void error_exit(KzError* error) {
    KzError::explain(error, 1);
    delete error;
    finish(1);
}

// Called as soon as the second of two conflicting options is read, so the option named is the
// later one: "-l -a" reports -a. The list is plain text and has to be kept in step with the flags
// tested by the caller.
[[noreturn]] void flagIncompatibility(const char* option, const char* list) {
    dprintfx(0x83, 1, 31,
             "%1$s: 8393-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
             MyName, option, list);
    usage(1);
}

// Handles return code 1 from kzr_query_get_data(), which is reported by naming the host instead of
// explaining an error object. Without an API object the host prints as an empty string, so %3$s
// still gets a valid pointer.
[[noreturn]] void not_received() {
    ResourceManagerApiProcess* api = ResourceManagerApiProcess::theResourceManagerApiProcess;
    dprintfx(0x83, 15, 112,
             "%1$s: 8393-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
             MyName, "Kelda_resource_mgr", api != nullptr ? api->currentResourceManager.data() : "");
    finish(1);
}

// The options seen so far.
struct Seen {
    // -W and -D have no flag because they combine with every mode. h is kept although it selects
    // no mode: it conflicts with -d and changes how host names given without -h are treated.
    bool l = false, a = false, f = false, r = false, R = false, M = false, d = false, h = false;
};

}  // namespace

// Runs in a fixed order: start the printers, answer help and version requests, open the session,
// read the options, query the regions if the mode needs them, query the machines, then build and
// print the records. Every path ends in finish(), which does not return, so the mode blocks below
// need no return of their own.
int main(int argc, char** argv) {
    if (!StartCommand("kzrstatus", printers, false, argc, argv)) {
        finish(1);
    }
    catd = printers.out->getCatalog();
    SetUserFormatChecker(&CheckUserFormat);
    {
        // The command line is read twice. This first pass looks only for the options that print a
        // text and leave, before any session is opened, so help works even when no resource
        // manager can be reached. The first one found wins: "-v -H" prints the version.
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
            }
        }
    }

    KzError* error = nullptr;
    if (kzr_init_resmgr(KZR_API_VERSION, &rm_handle, &error) != 0) {
        error_exit(error);
    }
    ResourceManagerApiProcess* api = ResourceManagerApiProcess::theResourceManagerApiProcess;
    ResourceManager = FirstResourceManager().data();
    // Without a resource manager name there is nobody to ask, so the command ends with code 1.
    if (ResourceManager.empty()) {
        finish(1);
    }
    activeResd = ResourceManager;

    Mode mode = M_STANDARD;
    Seen seen;
    char** hosts = nullptr;
    int codes[32] = {};
    int ncodes = 0;
    KzGetOpt pass2(argc, argv, "DdlaRMr!%f!%h^W");
    pass2.check_valid_optlist();
    char c = 0;
    while (pass2.next(&c) != -1) {
        char** words = pass2.list();
        // GetHosts() and GetUserFormatList() are given the address of this second pointer, so
        // words keeps the start of the list for freelist().
        char** cursor = words;
        switch (c) {
            case 'D':
                Cmd_Debug = 1;
                break;
            case 'W':
                W_option = 1;
                break;
            case 'l':
                // -l itself is not among the flags tested, so repeating an option is accepted;
                // only a different mode is refused. The other mode options follow the same
                // pattern.
                if (seen.f || seen.r || seen.R || seen.M || seen.d || seen.a)
                    flagIncompatibility("-l", "-f, -r, -R, -M, -d, -a");
                mode = M_LONG;
                seen.l = true;
                break;
            case 'a':
                if (seen.l || seen.f || seen.r || seen.R || seen.M || seen.d)
                    flagIncompatibility("-a", "-l, -f, -r, -R, -M, -d");
                mode = M_ADAPTERS;
                seen.a = true;
                break;
            case 'f':
            case 'r': {
                if (c == 'f' && (seen.r || seen.l || seen.a || seen.R || seen.M || seen.d))
                    flagIncompatibility("-f", "-r, -l, -a, -R, -M, -d");
                if (c == 'r' && (seen.f || seen.l || seen.R || seen.M || seen.d || seen.a))
                    flagIncompatibility("-r", "-f, -l, -R, -M, -d, -a");
                mode = c == 'f' ? M_FIELDS : M_RAW;
                (c == 'f' ? seen.f : seen.r) = true;
                // A repeated -f or -r starts over, so the last list replaces the earlier one
                // instead of adding to it.
                ncodes = 0;
                int rc = 0;
                if (words != nullptr) {
                    // codes has 32 slots, so a longer list is refused before parsing: 32 words
                    // pass, 33 print the message and end in usage(1).
                    if (size_of_list(reinterpret_cast<void**>(words)) > 32) {
                        rc = -1;
                        dprintfx(
                            0x83, 15, 88,
                            "%1$s: 8393-296 An invalid category associated with -f or -r option has been "
                            "specified.\n",
                            MyName);
                    } else {
                        rc = GetUserFormatList(&cursor, codes, &ncodes);
                    }
                }
                KzGetOpt::freelist(&words);
                if (rc == -1) {
                    usage(1);
                }
                // Also catches an option given without any words, since ncodes is then still 0.
                if (ncodes == 0) {
                    dprintfx(0x83, 15, 88,
                             "%1$s: 8393-296 An invalid category associated with -f or -r option has been "
                             "specified.\n",
                             MyName);
                    usage(1);
                }
                break;
            }
            case 'R':
                if (seen.f || seen.r || seen.l || seen.a || seen.M || seen.d)
                    flagIncompatibility("-R", "-f, -r, -l, -a, -M, -d");
                mode = M_RESOURCES;
                seen.R = true;
                break;
            case 'M':
                if (seen.f || seen.r || seen.l || seen.a || seen.d)
                    flagIncompatibility("-M", "-f, -r, -l, -a, -d");
                mode = M_MCMS;
                seen.M = true;
                break;
            case 'd':
                if (seen.l || seen.a || seen.f || seen.r || seen.M || seen.R || seen.h)
                    flagIncompatibility("-d", "-l, -a, -f, -r, -M, -R, -h");
                mode = M_REGIONS;
                seen.d = true;
                break;
            case 'h':
                if (seen.d)
                    flagIncompatibility("-h", "-d");
                if (words != nullptr) {
                    // A later -h replaces the hosts gathered so far, so the old list is released
                    // first.
                    KzGetOpt::freelist(&hosts);
                    hosts = GetHosts(&cursor, 1);
                }
                seen.h = true;
                break;
            // Host names given without -h. They count only while no -h has been seen, and a second
            // group of them is refused.
            case '@':
                if (!seen.h) {
                    if (hosts != nullptr) {
                        usage(1);
                    }
                    hosts = GetHosts(&cursor, 1);
                }
                break;
            default:
                usage(1);
        }
        // The lists of -f and -r were already released inside their own case.
        if (c != 'f' && c != 'r') {
            KzGetOpt::freelist(&words);
        }
    }

    // The summary describes the whole cluster, so it is left out once hosts are named: "-f %n"
    // gets one, "-f %n -h a" does not. It has to be decided here, because hosts is released before
    // the records are built.
    bool summary_wanted = (mode == M_STANDARD || mode == M_FIELDS) && hosts == nullptr;
    std::vector<MACH_STATUS_SUMMARY> summary;
    std::vector<ARCH_OPSYS_SUMMARY> arch;
    std::vector<std::string> unlisted;
    MachSummaryIndex summary_index;
    if (summary_wanted) {
        summary = CreateMachStatusSummary();
        summary_index = IndexMachStatusSummary(summary);
    }

    std::vector<Ref<KzRegion>> regions;
    // The regions are a listing of their own for -d, while -l needs them to tell which machine is
    // the active manager of a region.
    if (mode == M_REGIONS || mode == M_LONG) {
        if (kzr_query_set(rm_handle, &query, KZR_QUERY_REGIONS, 0, nullptr, &error) != 0) {
            error_exit(error);
        }
        KzRegion** list = nullptr;
        int rc = kzr_query_get_data(rm_handle, query, 0, 0, &list, &error);
        if (rc == 1) {
            not_received();
        }
        if (rc != 0) {
            error_exit(error);
        }
        // The array ends with a null pointer. Each region is put in a Ref before the query data is
        // freed, because the long listing still reads it later.
        for (KzRegion** r = list; r != nullptr && *r != nullptr; ++r) {
            regions.emplace_back(*r, "kzrstatus regions");
        }
        kzr_query_free_data(rm_handle, &query, &error);
        if (mode == M_REGIONS) {
            if (regions.empty()) {
                dprintfx(0x83, 15, 252, "%1$s: There is currently no region status to report.\n", MyName);
            }
            for (Ref<KzRegion>& r : regions) {
                REGION_STATUS status;
                string text;
                status.name = r->get_name(text).data();
                status.active = r->get_activeRegMgr(text).data();
                DisplayRegionFormat(&status);
            }
            finish(get_rc());
        }
    }

    kzr_query_filter filter{KZR_FILTER_HOSTS, hosts};
    // The filter count is 0 when no hosts were named, so the filter is not applied and the query
    // covers all machines.
    if (kzr_query_set(rm_handle, &query, KZR_QUERY_MACHINES, hosts != nullptr ? 1 : 0, &filter, &error) !=
        0) {
        error_exit(error);
    }
    KzGetOpt::freelist(&hosts);
    KzMachine** machines = nullptr;
    int rc = kzr_query_get_data(rm_handle, query, 0, 0, &machines, &error);
    if (rc == 1) {
        not_received();
    }
    if (rc != 0) {
        error_exit(error);
    }
    if (machines == nullptr) {
        dprintfx(0x83, 15, 5, "%1$s: There is currently no machine status to report.\n", MyName);
        finish(get_rc());
    }
    Printer::setDefPrinter(printers.out);
    int count = size_of_list(reinterpret_cast<void**>(machines));
    // The long and adapter listings print one machine at a time in the order of the answer; they
    // finish before the sort further down.
    if (mode == M_LONG) {
        for (int i = 0; i < count; ++i) {
            // Stays null unless this machine's name equals the active manager of some region; the
            // first match ends the search.
            KzRegion* region = nullptr;
            for (Ref<KzRegion>& r : regions) {
                string active;
                if (Machine::nameCompare(r->get_activeRegMgr(active).data(), machines[i]->name().data()) ==
                    0) {
                    region = r.get();
                    break;
                }
            }
            DisplayLongFormat(nullptr);
            auto record = std::make_unique<MACH_STATUS_LONG>();
            CreateMachStatusLong(machines[i], record.get(), std::string(), region);
            DisplayLongFormat(record.get());
        }
        finish(get_rc());
    }
    if (mode == M_ADAPTERS) {
        for (int i = 0; i < count; ++i) {
            DisplayAdapterLongFormat(nullptr);
            ADAPTER_STATUS_LONG record;
            CreateAdapterStatusLong(machines[i], &record);
            DisplayAdapterLongFormat(&record);
        }
        finish(get_rc());
    }
    // records owns the structures and pointers is the view that gets sorted. Because each record
    // is allocated separately, its address stays valid while the vector grows, and qsort() moves
    // only raw pointers, which may be copied bytewise, unlike unique_ptr.
    std::vector<std::unique_ptr<MACH_STATUS_SHORT>> records;
    std::vector<MACH_STATUS_SHORT*> pointers;
    for (int i = 0; i < count; ++i) {
        records.push_back(std::make_unique<MACH_STATUS_SHORT>());
        CreateMachStatusShort(machines[i], records.back().get(), std::string());
        pointers.push_back(records.back().get());
        if (summary_wanted) {
            UpdateMachStatusSummary(records.back().get(), summary, summary_index, unlisted);
            AppendToArchOpsysSummary(machines[i], arch);
        }
    }
    // qsort() hands Name_Comp the addresses of two elements, so it receives pointers to
    // MACH_STATUS_SHORT pointers.
    std::qsort(pointers.data(), pointers.size(), sizeof(MACH_STATUS_SHORT*), Name_Comp);
    switch (mode) {
        case M_FIELDS:
            DisplayFormattedListing(pointers.data(), count, codes, ncodes);
            break;
        case M_RAW:
            for (MACH_STATUS_SHORT* r : pointers) {
                DisplayUser_R_Format(codes, ncodes, r);
            }
            break;
        case M_RESOURCES:
            DisplayResourceListing(pointers.data(), count);
            break;
        case M_MCMS:
            DisplayMCMListing(pointers.data(), count);
            break;
        // Only M_STANDARD arrives here; the long, adapter and region modes have already finished.
        default:
            DisplayStandardListing(pointers.data(), count);
            break;
    }
    if (summary_wanted) {
        NewLine();
        // Names the resource manager held by the API object, the same field not_received()
        // reports, and not the name read from the configuration at the start.
        DisplaySummary(summary, arch, unlisted, std::string(api->currentResourceManager.data()));
    }
    finish(get_rc());
}
