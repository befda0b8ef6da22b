// kzracctmrg: collects the job history files (or, with -R, the reservation history files) of the cluster's
// job managers into one global history file through the framework's AcctMrgCommand.
//
//     kzracctmrg [-?] [-H] [-v] [-R] [-h hostlist] [-d directory]
//
// Exit codes: 0 when every host asked gave its history (an empty or missing history file is no failure),
// after -?, -H and -v; 1 for a refused command line, configuration or user, and when any host failed.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands/common/CommandHelpers.h"
#include "kzrapi/api/AcctMrgCommand.h"
#include "kzrapi/base/KzError.h"
#include "kzrapi/base/Printer.h"
#include "kzrapi/base/PrinterObj.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/HostNames.h"
#include "kzrapi/thread/Thread.h"

namespace {

// Kept at file scope so that finish, and through it both usage functions, can close the printers
// from wherever the command ends.
CommandPrinters printers;

// The exits written in this file all pass through here, so the printers are given back and the
// output flushed whatever the outcome.
[[noreturn]] void finish(int code) {
    CloseCommandPrintersAndExit(printers, code);
}

// Code 0 when the user asked for the usage, 1 when the command line was refused.
[[noreturn]] void usage(int code) {
    dprintfx(0x83, 3, 1, "%1$s: Usage: kzracctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] \n",
             MyName);
    finish(code);
}

[[noreturn]] void extended_usage() {
    dprintfx(
        0x83, 3, 8,
        "%1$s: Usage: kzracctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>]\n\nOptions:\n\n -?  "
        "Provides a short usage message.\n\n -H  Provides extended help information.\n\n -v  Outputs the "
        "name "
        "of the command, release number, service level,\n     service level date, and operating system used "
        "to build the command.\n\n -R  Collect reservation history rather than job history.\n\n -h  "
        "<hostlist>\n\n     Specifies a blank delimited list of machines from which to collect data.\n     "
        "The default is all machines in the Keldane cluster.\n\n -d  <directory>\n\n     Specifies the "
        "directory to hold the new global history file. If not\n     specified, the directory specified in "
        "the GLOBAL_HISTORY keyword in the\n     configuration file is used.\n\nkzracctmrg merges individual "
        "machine history files together into a single\nhistory file named globalhist.YYYYMMDDHHmm or, if -R "
        "is used,\nreservation_globalhist.YYYYMMDDHHmm. By default, it collects data from\nall the machines "
        "identified in the administration file. To override the\ndefault, specify a machine or a list of "
        "machines using the -h flag.\n\n",
        MyName);
    finish(0);
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come first: it sets MyName and opens the printers that each later message and finish
    // rely on.
    if (!StartCommand("kzracctmrg", printers, true, argc, argv)) {
        finish(1);
    }
    // Handled before getopt, which answers '?' both for "-?" and for an unknown option. With the
    // request for help dealt with here, a '?' in the loop below can go to the default case and
    // exit with 1.
    if (ShortUsageAsked(argc, argv)) {
        usage(0);
    }
    bool reservations = false;
    string directory;
    bool have_directory = false;
    SimpleVector<string> hosts(0, 5);
    bool named_hosts = false;
    ::opterr = 0;
    int c;
    while ((c = ::getopt(argc, argv, "H?vRh:d:")) != -1) {
        switch (c) {
            case 'H':
                // Needs no break, since extended_usage does not return; the same holds for finish
                // under -v.
                extended_usage();
            case 'v':
                dprintfx(0x83, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", MyName, "0.1", "kelda",
                         __DATE__, "Linux x86_64", 210);
                finish(0);
            case 'R':
                reservations = true;
                break;
            case 'd':
                directory = ::optarg;
                have_directory = true;
                break;
            case 'h':
                // A repeated -h starts over, so the last host list wins.
                hosts.clear();
                hosts.insert(string(::optarg));
                // getopt hands over only the first word after -h, so the rest are taken by hand.
                // For "-h a b c -d /x", optarg is a, the loop takes b and c, and optind is left on
                // -d, where getopt resumes. An empty word also ends the list.
                while (::optind < argc && argv[::optind][0] != '\0' && argv[::optind][0] != '-') {
                    hosts.insert(string(argv[::optind++]));
                }
                named_hosts = true;
                break;
            default:
                usage(1);
        }
    }
    // A word that belongs to no option is refused and not taken as a host.
    if (::optind != argc) {
        usage(1);
    }

    AcctMrgCommand* command = nullptr;
    // While the command object is built, messages to the default printer go to /dev/null. Both
    // ways out of the construction must set the normal printer back, or the later messages would
    // be lost.
    Printer::setDefPrinter(printers.quiet);
    try {
        command = new AcctMrgCommand(string(MyName), reservations);
    } catch (KzError* e) {
        // Restored before explain, so that the reason for the failure reaches the user.
        Printer::setDefPrinter(printers.out);
        e->explain(1);
        // The error is thrown as a pointer, so this handler has to delete it, and must do so
        // before finish, which does not return.
        delete e;
        finish(1);
    }
    Printer::setDefPrinter(printers.out);
    // The three refusals end the command before any host is contacted; other results go on.
    switch (command->verifyConfig()) {
        case -1:
            dprintfx(0x83, 1, 16, "%1$s: 8393-023 Could not obtain configuration data.\n", MyName);
            finish(1);
        case -2:
            dprintfx(0x83, 1, 8,
                     "%1$s: 8393-007 KELDA_ADMIN not specified in configuration file!\nNo administrator "
                     "commands are "
                     "permitted.\n",
                     MyName);
            finish(1);
        case -3:
            dprintfx(0x83, 1, 18,
                     "%1$s: 8393-025 Only the Keldane administrator is permitted to issue this command.\n",
                     MyName);
            finish(1);
        default:
            break;
    }
    // Applied after the configuration check, so -d wins over the directory the command object
    // holds by then. The test for an empty directory below therefore covers both sources.
    if (have_directory) {
        command->directory = directory;
    }
    if (command->directory.empty()) {
        dprintfx(
            0x83, 3, 7,
            "%1$s: 8393-152 GLOBAL_HISTORY is not specified in config file\nand user did not specify output "
            "directory.\n",
            MyName);
        finish(1);
    }
    // The cluster's machines are looked up only without -h. A negative result ends the command,
    // and only hosts is read afterwards.
    if (!named_hosts) {
        SimpleVector<string> more(0, 5), other(0, 5);
        if (getClusterMachineNamesFromResd(hosts, more, other, 0) < 0) {
            dprintfx(0x83, 1, 17, "%1$s: 8393-024 Error occurred getting cluster hostnames.\n", MyName);
            finish(1);
        }
    }
    for (int i = 0; i < hosts.size(); ++i) {
        // Runs over the names from either source before the first transaction, so requests and
        // messages use the same form of each name.
        formFullHostname(hosts[i]);
    }
    // Called once, before the loop and after the directory is settled, so the hosts share one
    // global history file.
    command->buildFileName();
    int failed = 0;
    for (int i = 0; i < hosts.size(); ++i) {
        // Points into hosts[i], so hosts must not change while the messages below still use it.
        const char* host = hosts[i].data();
        // A failing host does not stop the others. Results 1, -3 and -4 leave failed alone and the
        // rest add one: three hosts answering 1, -4 and -1 give failed 1 and exit code 1.
        switch (command->sendTransaction(AcctMrgCommand::kSchedd, hosts[i])) {
            case 1:
                // bytes is read straight after the transfer, because the same command object
                // serves the next host.
                dprintfx(0x83, 3, 9, "%1$s: History transferred successfully from %2$s (%3$ld bytes)\n",
                         MyName, host, static_cast<long>(command->bytes));
                break;
            case -1:
                dprintfx(0x83, 1, 12,
                         "%1$s: 8393-017 Command transmission to Kelda_schedd on host %2$s failed.\n", MyName,
                         host);
                ++failed;
                break;
            case -2:
                dprintfx(0x83, 3, 5,
                         "%1$s: 8393-150 Not enough available filesystem space for %2$s. Transfer from %3$s "
                         "aborted.\n",
                         MyName, command->fileName.data(), host);
                ++failed;
                break;
            case -3:
                dprintfx(0x83, 3, 3, "%1$s: History file has a length of 0 on host %2$s.\n", MyName, host);
                break;
            case -4:
                dprintfx(0x83, 3, 2, "%1$s: No history file is available on host %2$s.\n", MyName, host);
                break;
            case -5:
                dprintfx(0x83, 3, 6, "%1$s: Error receiving history file from %2$s.\n", MyName, host);
                ++failed;
                break;
            // Prints the receive error of -5 and then the reason, that the user is not the
            // administrator, but counts as one failure.
            case -6:
                dprintfx(0x83, 3, 6, "%1$s: Error receiving history file from %2$s.\n", MyName, host);
                dprintfx(
                    0x83, 1, 18,
                    "%1$s: 8393-025 Only the Keldane administrator is permitted to issue this command.\n",
                    MyName);
                ++failed;
                break;
            // Takes each result not listed above, 0 included, as a failed connection.
            default:
                dprintfx(0x83, 1, 15, "%1$s: 8393-021 Cannot connect to Kelda_schedd on host %2$s.\n", MyName,
                         host);
                ++failed;
                break;
        }
    }
    // Must precede finish, which ends the process without returning here.
    delete command;
    // The number of failures is reduced to 1, so the exit code does not depend on how many hosts
    // failed.
    finish(failed > 0 ? 1 : 0);
}
