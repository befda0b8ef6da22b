// kzcheckpriv: can the identity it runs under open a job's input file for reading and create or open its
// output and error files for writing?
//
//     kzcheckpriv directory infile outfile errfile
//
// Relative names are taken in directory. Each file is tried the way the job will use it (the output and
// error files are created when missing, mode 0666 as the file-creation mask narrows it; nothing is written
// to any of them); failures that may pass (EINTR, EIO, ETIMEDOUT) are tried again, 30 attempts a second
// apart. The first failing file decides the exit code: 255 the input, 254 the output, 253 the error file,
// with "<path>: <reason> (<errno>)" on standard error; 0 when all three can be used. -v anywhere prints the
// version line only.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "kzrapi/base/Printer.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/file/PathCheck.h"
#include "kzrapi/stream/KzStream.h"

namespace {

constexpr const char* kProgram = "kzcheckpriv";
constexpr int kAttempts = 30;

void priv_perror(const char* path, int error) {
    dprintfx(3, "%s: %s (%d)\n", path, std::strerror(error), error);
}

int open_file(const char* directory, const char* name, int flags, int mode, int attempts) {
    std::string path = name[0] == '/' ? std::string(name) : std::string(directory) + "/" + name;
    if (path.size() >= 4096) {
        priv_perror(path.c_str(), ENAMETOOLONG);
        return 0;
    }
    int error = 0;
    for (int attempt = 1;; ++attempt) {
        error = 0;
        if ((flags & (O_WRONLY | O_RDWR)) != 0) {
            error = checkParentDirectory(path.c_str(), static_cast<mode_t>(mode));
        }
        if (error == 0) {
            int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
            if (fd >= 0) {
                ::close(fd);
                return 1;
            }
            error = errno;
        }
        if (error != EINTR && error != EIO && error != ETIMEDOUT) {
            break;
        }
        ::sleep(1);
        if (attempt >= attempts) {
            break;
        }
    }
    priv_perror(path.c_str(), error);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    dprintf_set_command(kProgram);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "-v", 2) == 0) {
            Printer* out = new Printer(new PrinterToStdout("stdout"), D_ALWAYS);
            Printer::setDefPrinter(out);
            dprintfx(0x83, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", kProgram, "0.1", "kelda", __DATE__,
                     "RHEL  5.0", KZ_PROTOCOL_VERSION);
            Printer::setDefPrinter(nullptr);
            delete out;
            std::fflush(stdout);
            return 0;
        }
    }
    if (argc < 5) {
        std::fprintf(stderr, "Usage: %s directory infile outfile errfile\n", kProgram);
        return 1;
    }
    if (!open_file(argv[1], argv[2], O_RDONLY, 0, kAttempts)) {
        return -1 & 0xff;
    }
    if (!open_file(argv[1], argv[3], O_WRONLY | O_CREAT, 0666, kAttempts)) {
        return -2 & 0xff;
    }
    if (!open_file(argv[1], argv[4], O_WRONLY | O_CREAT, 0666, kAttempts)) {
        return -3 & 0xff;
    }
    return 0;
}
