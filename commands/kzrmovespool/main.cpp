// kzrmovespool: moves the jobs recorded in the spool directory of a job manager to the job manager of
// another host, for example after the first host was lost. The framework (kzr_move_spool) fences the old
// job manager, sends the jobs and reports each one.
//
//     kzrmovespool { -? | -H | -v | [ -d directory ] -h hostname }
//
// Exit codes: 0 after -?, -H, -v and after a move in which every job was moved; 1 otherwise.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "commands/common/CommandHelpers.h"
#include "kzrapi/api/MoveSpool.h"
#include "kzrapi/api/ResourceManagerApi.h"
#include "kzrapi/base/KzError.h"
#include "kzrapi/base/Printer.h"
#include "kzrapi/base/dprintf.h"

namespace {

// Reads the options into one target host and one spool directory, then makes a single
// kzr_move_spool call through a resource manager handle. While that call runs, kz_print_job_status
// serves as its callback for job results; afterwards main prints the closing line or the error and
// releases what it holds. Messages go to whichever printer is the default at that moment, so the
// code switches between printers.out and printers.err before it prints, and a switch stays in
// force for whatever runs next. The exits go through finish, which closes the printers.
CommandPrinters printers;

[[noreturn]] void finish(int code) {
    CloseCommandPrintersAndExit(printers, code);
}

void usage() {
    Printer::setDefPrinter(printers.out);
    static const UsagePiece pieces[] = {{44, " {"},         {48, " -?"},         {47, " |"}, {46, " -H"},
                                        {47, " |"},         {49, " -v"},         {47, " |"}, {42, " ["},
                                        {82, " -d"},        {155, " directory"}, {43, " ]"}, {86, " -h"},
                                        {154, " hostname"}, {45, " }"}};
    PrintUsageLine(pieces, sizeof pieces / sizeof pieces[0]);
}

[[noreturn]] void extended_usage() {
    usage();
    PrintStandardOptionsHelp();
    dprintfx(0x83, 1, 82, " -d");
    dprintfx(0x83, 1, 155, " directory");
    dprintfx(0x83, 1, 156, "\n\n     Specifies a directory name.");
    dprintfx(3, "\n\n");
    dprintfx(0x83, 1, 86, " -h");
    dprintfx(0x83, 1, 154, " hostname");
    dprintfx(0x83, 1, 157, "\n\n     Specifies a single hostname.");
    dprintfx(3, "\n\n");
    finish(0);
}

// One job's report: a failure's text on standard error and the "not transferred" line; a success's text
// on standard output.
void kz_print_job_status(char* job, int failed, void** error) {
    // The default printer is set before kzr_error in both branches, because that choice decides
    // where its text appears. The returned text belongs to this function and is freed here. The
    // last switch puts back printers.err, which main had set before the move began.
    char* text = nullptr;
    if (failed != 0) {
        Printer::setDefPrinter(printers.err);
        text = kzr_error(error, 1);
        Printer::setDefPrinter(printers.out);
        dprintfx(0x83, 58, 4, "The records for job %1$s were not transferred.\n", job);
    } else {
        Printer::setDefPrinter(printers.out);
        text = kzr_error(error, 1);
    }
    std::free(text);
    Printer::setDefPrinter(printers.err);
}

}  // namespace

int main(int argc, char** argv) {
    if (!StartCommand("kzrmovespool", printers, false, argc, argv)) {
        finish(1);
    }
    char* host = nullptr;
    char* directory = nullptr;
    ::opterr = 0;
    int c;
    while ((c = ::getopt(argc, argv, "?Hqvh:d:")) != -1) {
        switch (c) {
            case '?':
                // getopt returns '?' for a real -? as well as for an error, and optopt tells them
                // apart: it holds the offending letter after an error. So "-x", or "-h" without
                // its argument, exits with 1, while -? exits with 0.
                if (::optopt != 0 && ::optopt != '?') {
                    usage();
                    finish(1);
                }
                usage();
                finish(0);
            case 'H':
                extended_usage();
            case 'v':
                Printer::setDefPrinter(printers.out);
                dprintfx(0x83, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", MyName, "0.1", "kelda",
                         __DATE__, "RHEL  5.0", 210);
                finish(0);
            case 'h':
                // Points into argv, so it is never freed; when -h is repeated, the last one
                // counts.
                host = ::optarg;
                break;
            case 'd':
                directory = ::optarg;
                break;
            case 'q':
                break;
            default:
                usage();
                finish(1);
        }
    }
    if (host == nullptr || *host == '\0' || ::optind != argc) {
        usage();
        finish(1);
    }
    char* cwd = nullptr;
    if (directory == nullptr) {
        char buf[4096];
        if (::getcwd(buf, sizeof buf) == nullptr) {
            char text[128];
            // The GNU strerror_r returns the message, which need not lie in text, so the returned
            // pointer is the one to print.
            const char* e = strerror_r(errno, text, sizeof text);
            dprintfx(0x83, 2, 57, "%1$s: 8393-090 The getcwd function failed with error %2$s.\n", MyName, e);
            finish(1);
        }
        // buf ends with this block, so the path needs a copy. cwd keeps that copy apart from
        // directory, which may instead point into argv; only cwd is freed at the end.
        cwd = ::strdup(buf);
        directory = cwd;
    }
    char* hosts[] = {host, nullptr};
    KzrMoveSpoolParms parms{hosts, directory, 0};
    // Both hosts and list end with a null pointer, and parms holds plain pointers, so these locals
    // must outlive the move.
    void* list[] = {&parms, nullptr};
    Printer::setDefPrinter(printers.out);
    dprintfx(0x83, 58, 1, "The job spool records in %1$s are being moved to %2$s.\n", directory, host);
    Printer::setDefPrinter(printers.err);
    void* handle = nullptr;
    KzError* error = nullptr;
    int rc = kzr_init_resmgr(KZR_API_VERSION, &handle, &error);
    // rc carries the first failure through to the exit code: the move is skipped when no handle
    // was obtained.
    if (rc == 0) {
        rc = kzr_move_spool(handle, list, kz_print_job_status, &error);
    }
    Printer::setDefPrinter(printers.out);
    if (rc == 0) {
        dprintfx(0x83, 58, 3, "The transfer is complete.\n");
    } else if (error != nullptr) {
        Printer::setDefPrinter(printers.err);
        KzError::explain(error, 1);
    }
    delete error;
    // Tests the handle and not rc, so that the handle is also released after a move that failed.
    if (handle != nullptr) {
        kzr_free_resmgr(&handle, nullptr);
    }
    std::free(cwd);
    finish(rc == 0 ? 0 : 1);
}
