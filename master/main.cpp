// Kelda_master: the master daemon of a node (Master.h).
//
// Unless the first argument begins with "-f", the program forks: the parent waits on a pipe until the child
// has passed its start-up checks (or, started with "-r", at once) and exits 0; when the child ends before
// that, the parent exits with the child's exit code, so that whoever started the master sees the failure.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kzrapi/base/dprintf.h"
#include "master/Master.h"

namespace {

[[noreturn]] void wait_for_release(int read_end, pid_t child) {
    char byte = 0;
    ssize_t n;
    do {
        n = ::read(read_end, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) {
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace

int main(int argc, char** argv) {
    Master::quietmode = 0;
    if (argc > 1 && argv[1] != nullptr && std::strncmp(argv[1], "-f", 2) == 0) {
        Master::background = 0;
    }
    if (Master::background != 0 && ::getppid() != 0) {
        int release[2];
        if (::pipe2(release, O_CLOEXEC) != 0) {
            dprintfx(0x83, 28, 107, "%1$s: 8394-477 Cannot fork child process. errno = %2$d\n",
                     "Kelda_master", errno);
            return 1;
        }
        pid_t child = ::fork();
        if (child < 0) {
            dprintfx(0x83, 28, 107, "%1$s: 8394-477 Cannot fork child process. errno = %2$d\n",
                     "Kelda_master", errno);
            return 1;
        }
        if (child > 0) {
            ::close(release[1]);
            wait_for_release(release[0], child);
        }
        ::close(release[0]);
        Master::release_fd = release[1];
        // A session of its own: the terminal's signals no longer reach the master.
        ::setsid();
    }
    Master* master = new Master(1);
    master->main(argc, argv);
    return 0;
}
