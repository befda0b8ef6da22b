// A stand-in for the running Kelda_master in the configurator's tests: installed (copied) as the
// configured master program, it appends the name of every SIGHUP, SIGINT and SIGTERM it gets to the file
// named by its first argument, one per line, and otherwise sleeps until SIGKILL.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

namespace {

int g_fd = -1;

void record(int sig) {
    const char* name = sig == SIGHUP ? "SIGHUP\n" : sig == SIGINT ? "SIGINT\n" : "SIGTERM\n";
    ssize_t rc = ::write(g_fd, name, std::strlen(name));
    (void)rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    g_fd = ::open(argv[1], O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (g_fd < 0) {
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = record;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
        ::sigaction(sig, &sa, nullptr);
    }
    ssize_t rc = ::write(g_fd, "ready\n", 6);
    (void)rc;
    for (;;) {
        ::pause();
    }
}
