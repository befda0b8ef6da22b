// The options of Kelda_startd and its usage message.
//
//   -C <value>   the framework's -C value
//   -c <dir>     the communication directory
//   -d           drains the daemon at once: it starts drained
//   -f           the framework's -f flag (the master starts the daemon with it)
//   -i <word>    the word is skipped
//   -v           prints the version line and exits 0
// An option word is a "-" and one letter; anything else that begins with "-" (a word longer than two
// characters, two letters in one word, an unknown letter, a lone "-") prints the usage and exits 1. Words
// that do not begin with "-" are skipped. -C and -c as the last word store nothing and end the parsing.
// Beside these the framework's settings (--name=value, NetProcess.h) are taken, and --system-root=DIR, the
// root of the /proc, /sys, /dev and utmp files the daemon reads (for tests on fixture trees).
#include <cstring>

#include "kzrapi/base/SystemRoot.h"
#include "kzrapi/base/dprintf.h"
#include "startd/Startd.h"

namespace {

constexpr const char kSystemRoot[] = "--system-root=";

}  // namespace

int Startd::initialize(int argc, char** argv) {
    parseStartdOptions(argc, argv);
    initCommandTable();
    registerCommands();
    return 0;
}

void Startd::parseStartdOptions(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (a == nullptr || a[0] != '-') {
            continue;
        }
        if (a[1] == '-') {
            if (std::strncmp(a, kSystemRoot, sizeof kSystemRoot - 1) == 0) {
                kz_set_system_root(a + sizeof kSystemRoot - 1);
                continue;
            }
            if (!takeLongOption(a)) {
                usage();
            }
            continue;
        }
        if (std::strlen(a) > 2) {
            usage();
        }
        switch (a[1]) {
            case 'C':
            case 'c':
                if (i + 1 >= argc) {
                    return;
                }
                if (a[1] == 'c') {
                    comm_directory_ = argv[++i];
                } else {
                    setOptionC(argv[++i]);
                }
                break;
            case 'd':
                drainStartd();
                break;
            case 'f':
                setForeground(true);
                break;
            case 'i':
                ++i;
                break;
            case 'v':
                printVersion();
                break;
            default:
                usage();
        }
    }
}

void Startd::usage() {
    dprintfx(0x81, 28, 41, "%1$s: Usage: %2$s [-f] [-v] [-d] [-c <directory>]\n", dprintf_command(),
             programName().data());
    exit(1);
}
