// kzrclusterauth: creates the cluster's authentication material through the framework (kzr_cluster_auth):
// a key pair, a self-signed certificate and a directory for authorized keys, in CLUSTER_AUTH_DIR.
//
//     kzrclusterauth { -? | -H | -v | -k }
//
// Exit codes: 0 after -?, -H, -v and when the material was created; 1 otherwise (a refused command line,
// a caller who is not root, material that exists already, or a failure the framework explains).
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands/common/CommandHelpers.h"
#include "kzrapi/api/ClusterAuth.h"
#include "kzrapi/base/KzError.h"
#include "kzrapi/base/Printer.h"
#include "kzrapi/base/PrinterObj.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/thread/Thread.h"

namespace {

CommandPrinters printers;

[[noreturn]] void finish(int code) {
    CloseCommandPrintersAndExit(printers, code);
}

void usage() {
    Printer::setDefPrinter(printers.out);
    static const UsagePiece pieces[] = {{44, " {"},  {48, " -?"}, {47, " |"},  {46, " -H"}, {47, " |"},
                                        {49, " -v"}, {47, " |"},  {129, "-k"}, {45, " }"}};
    PrintUsageLine(pieces, sizeof pieces / sizeof pieces[0]);
}

[[noreturn]] void extended_usage() {
    usage();
    PrintStandardOptionsHelp();
    dprintfx(0x83, 1, 129, " -k");
    dprintfx(0x83, 54, 5,
             "  Creates a public and private key, a security certificate,\n     and a directory for "
             "authorized keys.");
    dprintfx(3, "\n\n");
    finish(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (!StartCommand("kzrclusterauth", printers, false, argc, argv)) {
        finish(1);
    }
    // -? anywhere decides before anything else is looked at.
    if (ShortUsageAsked(argc, argv)) {
        usage();
        finish(0);
    }
    int k_count = 0;
    int create = 1;
    ::opterr = 0;
    int c;
    while ((c = ::getopt(argc, argv, "v?Hk")) != -1) {
        switch (c) {
            case 'H':
                extended_usage();
            case 'v':
                dprintfx(0x83, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", MyName, "0.1", "kelda",
                         __DATE__, "Linux x86_64", 210);
                finish(0);
            case 'k':
                ++k_count;
                create = 0;
                break;
            default:
                usage();
                finish(1);
        }
    }
    if (k_count != 1 || ::optind != argc) {
        usage();
        finish(1);
    }
    void* params[] = {&create, nullptr};
    KzError* error = nullptr;
    Printer::setDefPrinter(printers.err);
    int rc = kzr_cluster_auth(410, params, &error);
    Printer::setDefPrinter(printers.out);
    kzr_error(&error, 0);
    finish(rc == 0 ? 0 : 1);
}
