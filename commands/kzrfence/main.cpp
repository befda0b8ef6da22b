// kzrfence: fences the job manager of a host at the resource manager, or lifts that fence. A fenced job
// manager's reports and resets are discarded and its jobs may be moved to another job manager
// (kzrmovespool fences the old host itself before it moves anything); only a job manager the resource
// manager holds as down is fenced. The fence stays, over restarts of the resource manager, until an
// administrator lifts it with -u.
//
//     kzrfence { -? | -H | -v | -f hostname | -u hostname }
//
// Exit codes: 0 after -?, -H, -v and when the resource manager did what was asked; 1 otherwise (a refused
// command line, a caller who is not an administrator, a job manager that is up, a host outside the
// configuration, a fence that could not be recorded, no resource manager reached).
#include <getopt.h>
#include <unistd.h>

#include <cstring>

#include "commands/common/CommandHelpers.h"
#include "kzrapi/api/ResourceManagerApi.h"
#include "kzrapi/base/KzError.h"
#include "kzrapi/base/Printer.h"
#include "kzrapi/base/dprintf.h"

namespace {

CommandPrinters printers;

[[noreturn]] void finish(int code) {
    CloseCommandPrintersAndExit(printers, code);
}

void usage() {
    Printer::setDefPrinter(printers.out);
    dprintfx(3, "Usage: %s { -? | -H | -v | -f hostname | -u hostname }\n", MyName);
}

[[noreturn]] void extended_usage() {
    usage();
    dprintfx(3, "\nOptions:\n\n");
    dprintfx(3, " -?  Provides a short usage message.\n\n");
    dprintfx(3, " -H  Provides extended help information.\n\n");
    dprintfx(3,
             " -v  Outputs the name of the command, release number, service level,\n     service level date, "
             "and operating system used to build the command.\n\n");
    dprintfx(3, " -f hostname\n\n     Fences the Kelda_schedd on hostname, which must be down.\n\n");
    dprintfx(3, " -u hostname\n\n     Lifts the fence of the Kelda_schedd on hostname.\n\n");
    finish(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (!StartCommand("kzrfence", printers, false, argc, argv)) {
        finish(1);
    }
    int fence = -1;
    const char* host = nullptr;
    int orders = 0;
    ::opterr = 0;
    int c;
    while ((c = ::getopt(argc, argv, "?Hvf:u:")) != -1) {
        switch (c) {
            case '?':
                usage();
                finish(::optopt == 0 || ::optopt == '?' ? 0 : 1);
            case 'H':
                extended_usage();
            case 'v':
                dprintfx(0x83, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", MyName, "0.1", "kelda",
                         __DATE__, "Linux x86_64", 210);
                finish(0);
            case 'f':
            case 'u':
                fence = c == 'f' ? 1 : 0;
                host = ::optarg;
                ++orders;
                break;
            default:
                usage();
                finish(1);
        }
    }
    if (orders != 1 || ::optind != argc || host == nullptr || *host == '\0') {
        usage();
        finish(1);
    }
    void* rm = nullptr;
    KzError* error = nullptr;
    Printer::setDefPrinter(printers.err);
    if (kzr_init_resmgr(KZR_API_VERSION, &rm, &error) != 0) {
        KzError::explain(error, 1);
        delete error;
        finish(1);
    }
    int answer = kzr_fence_schedd(rm, host, fence, &error);
    const char* what = fence == 1 ? "fenced" : "unfenced";
    switch (answer) {
        case KZR_FENCE_DONE:
            Printer::setDefPrinter(printers.out);
            dprintfx(3,
                     fence == 1 ? "%s: The Kelda_schedd on host %s is fenced.\n"
                                : "%s: The Kelda_schedd on host %s is no longer fenced.\n",
                     MyName, host);
            break;
        case KZR_FENCE_NOT_ADMINISTRATOR:
            dprintfx(3, "%s: Only a Keldane administrator may have a Kelda_schedd %s.\n", MyName, what);
            break;
        case KZR_FENCE_JOB_MANAGER_UP:
            dprintfx(3,
                     "%s: The Kelda_schedd on host %s is up; only a Kelda_schedd that is down is fenced.\n",
                     MyName, host);
            break;
        case KZR_FENCE_NOT_CONFIGURED:
            dprintfx(3, "%s: %s is not a machine of the configuration.\n", MyName, host);
            break;
        case KZR_FENCE_NOT_RECORDED:
            dprintfx(3,
                     "%s: The resource manager cannot record the change; the Kelda_schedd on host %s is "
                     "not %s.\n",
                     MyName, host, what);
            break;
        default:
            if (error != nullptr) {
                KzError::explain(error, 1);
                delete error;
            } else {
                dprintfx(3, "%s: The resource manager refused the request.\n", MyName);
            }
            break;
    }
    kzr_free_resmgr(&rm, nullptr);
    finish(answer == KZR_FENCE_DONE ? 0 : 1);
}
