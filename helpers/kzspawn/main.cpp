// kzspawn and kzspawn.stdio: what an MPICH step runs in place of a remote shell to start one of its tasks
// on another node of the step.
//
//     kzspawn [-q...] host [-l user] [-n] command [argument ...]
//     kzspawn -v
//
// The step is KELDA_STEP_ID; the execution daemon on host has the step's starter there start the command
// (kz_spawn_mpich_task), and the task's output is copied to standard output. kzspawn.stdio asks for the
// starter's stdio variant. KZSPAWN_DEBUG (any value) adds debug lines. Exit codes: 0 when the task ran, after
// -v, and for a command line with an argument "kill" (MPICH's way of asking a remote shell to stop a task,
// which the step's own control does here; the refusal is written to standard error); 1 for too few
// arguments and on SIGXCPU or SIGXFSZ (signals 24 and 25); 2 when the task could not be started (the reason
// on standard output); 255 for a missing KELDA_STEP_ID, a bad option or a command longer than 8191 bytes.
#include <getopt.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kzrapi/api/MpichSpawn.h"
#include "kzrapi/base/Printer.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/stream/KzStream.h"

#ifndef KZSPAWN_STDIO
#define KZSPAWN_STDIO 0
#endif

namespace {

constexpr const char* kProgram = KZSPAWN_STDIO ? "kzspawn.stdio" : "kzspawn";
constexpr int kStdioFlag = KZSPAWN_STDIO ? 1 : 0;
constexpr size_t kMaxUser = 128;
constexpr size_t kMaxCommand = 8192;
// A spawn that did not start the task.
constexpr int kExitNotStarted = 2;

void remove_arg(int index, int* argc, char** argv) {
    if (index > *argc - 1) {
        return;
    }
    for (int i = index; i < *argc - 1; ++i) {
        argv[i] = argv[i + 1];
    }
    --*argc;
    argv[*argc] = nullptr;
}

void handler(int) {
    ::_exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    dprintf_set_command(kProgram);
    Connection::setLocalKind(KIND_COMMAND);
    Printer* out = new Printer(new PrinterToStdout("stdout"), D_ALWAYS);
    out->catalog("kelda.cat", kProgram, 0);
    Printer::setDefPrinter(out);
    const bool debug = std::getenv("KZSPAWN_DEBUG") != nullptr;
    std::signal(SIGXCPU, handler);
    std::signal(SIGXFSZ, handler);

    // A whole argument "kill" asks to stop a task: the step's control does that, not the spawner.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "kill") == 0) {
            std::fprintf(stderr, "%s: argument %d is \"kill\": no task is started.\n", kProgram, i);
            return 0;
        }
    }
    if (argc < 2) {
        dprintfx(3, "%s: Error processing arguments to %s.  Cannot continue!\n", kProgram, kProgram);
        return 1;
    }
    if (std::strcmp(argv[1], "-v") == 0) {
        dprintfx(0x83, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", kProgram, "0.1", "kelda", __DATE__,
                 "RHEL  5.0", KZ_PROTOCOL_VERSION);
        return 0;
    }
    if (std::strncmp(argv[1], "-q", 2) == 0) {
        remove_arg(1, &argc, argv);
    }
    if (argc < 2) {
        dprintfx(3, "%s: Error processing arguments to %s.  Cannot continue!\n", kProgram, kProgram);
        return 1;
    }
    std::string host = argv[1];
    remove_arg(1, &argc, argv);
    const char* step_id = std::getenv("KELDA_STEP_ID");
    if (step_id == nullptr) {
        dprintfx(3, "%s: KELDA_STEP_ID is not set! Cannot continue!\n", kProgram);
        return 255;
    }
    std::string user;
    bool bad = false;
    opterr = 0;
    optind = 1;
    int c;
    while ((c = ::getopt(argc, argv, "+l:n")) != -1) {
        switch (c) {
            case 'l':
                user.assign(optarg, std::min(std::strlen(optarg), kMaxUser));
                break;
            case 'n':
                break;
            default:
                bad = true;
                break;
        }
    }
    if (bad) {
        dprintfx(3, "%s: Error processing arguments to %s.  Cannot continue!\n", kProgram, kProgram);
        return 255;
    }
    std::string command;
    for (int i = optind; i < argc; ++i) {
        if (command.size() + std::strlen(argv[i]) + 1 >= kMaxCommand) {
            dprintfx(3, "%s: The command is longer than %d characters.  Cannot continue!\n", kProgram,
                     static_cast<int>(kMaxCommand) - 1);
            return 255;
        }
        command += argv[i];
        command += ' ';
    }
    if (debug) {
        if (!user.empty()) {
            dprintfx(3, "%s - DEBUG - username: %s\n", kProgram, user.c_str());
        }
        dprintfx(3, "%s - DEBUG - host: %s \n\tstep_id: %s\n", kProgram, host.c_str(), step_id);
        dprintfx(3, "%s - DEBUG - COMMAND: %s\n", kProgram, command.c_str());
    }
    std::fflush(stdout);
    int fd = kz_spawn_mpich_task(host.c_str(), step_id, command.c_str(), kStdioFlag);
    if (fd < 0) {
        string message;
        switch (fd) {
            case KZ_SPAWN_COMMUNICATION:
                dprintfToBuf(
                    message, 0x82, 19, 58,
                    "%1$s: 8393-942 A communication error occurred while trying to connect to Kelda_startd "
                    "on %2$s.\n",
                    kProgram, host.c_str());
                break;
            case KZ_SPAWN_ALL_STARTED:
                dprintfToBuf(message, 0x82, 19, 59,
                             "%1$s: 8393-943 All tasks have already started on %2$s.\n", kProgram,
                             host.c_str());
                break;
            case KZ_SPAWN_NO_STEP:
                dprintfToBuf(message, 0x82, 19, 60,
                             "%1$s: 8393-944 The step to start was not found on %2$s.\n", kProgram,
                             host.c_str());
                break;
            case KZ_SPAWN_STEP_ENDED:
                dprintfToBuf(message, 0x82, 19, 61,
                             "%1$s: 8393-945 The step running on %2$s has already terminated.\n", kProgram,
                             host.c_str());
                break;
            default:
                break;
        }
        if (!message.empty()) {
            std::fputs(message.data(), stdout);
            kz_spawn_mpich_error(message.data());
        }
    }
    if (debug) {
        dprintfx(3, "%s - DEBUG - The Task is started. The file descriptor is = %d.\n", kProgram, fd);
    }
    std::fflush(stdout);
    if (fd > 0) {
        char buffer[1024];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            for (ssize_t done = 0; done < n;) {
                ssize_t w = ::write(1, buffer + done, static_cast<size_t>(n - done));
                if (w < 0 && errno == EINTR) {
                    continue;
                }
                if (w <= 0) {
                    break;
                }
                done += w;
            }
        }
        ::close(fd);
    }
    if (debug) {
        dprintfx(3, "%s - DEBUG - exiting!\n", kProgram);
    }
    std::fflush(stdout);
    return fd > 0 ? 0 : kExitNotStarted;
}
