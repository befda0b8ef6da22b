/* Runs a program on one host of a cluster test:
 *
 *     kelda_cluster_enter PID DIR program [arguments...]
 *
 * PID is the first process of the host (the holder of its namespaces, as the test's own process table
 * numbers it). The program runs in that host's network, host-name, IPC, process and mount namespaces, in
 * the directory DIR, with this process's environment. Since a process cannot move itself into another
 * process namespace, the program runs as a child; this process passes it the signals a test sends
 * (SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2) and ends as it ends (the same exit code, or the
 * same signal), so that whoever started it sees the program itself. The program is killed when this
 * process dies. Exit 125 when the host cannot be entered, 127 when the program cannot be started. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

static volatile pid_t child = -1;

static void forward(int sig) {
    if (child > 0) {
        kill(child, sig);
    }
}

static const int forwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: kelda_cluster_enter PID DIR program [arguments...]\n");
        return 125;
    }
    char* end = NULL;
    long pid = strtol(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || pid <= 0) {
        fprintf(stderr, "kelda_cluster_enter: \"%s\" is not a process id\n", argv[1]);
        return 125;
    }
    /* All descriptors are opened first: once the mount namespace is entered, /proc is the host's. The
     * mount namespace comes last, since entering it also changes the root and the directory. */
    static const char* const kinds[] = {"net", "uts", "ipc", "pid", "mnt"};
    int fds[5];
    for (int i = 0; i < 5; ++i) {
        char path[64];
        snprintf(path, sizeof path, "/proc/%ld/ns/%s", pid, kinds[i]);
        fds[i] = open(path, O_RDONLY | O_CLOEXEC);
        if (fds[i] < 0) {
            fprintf(stderr, "kelda_cluster_enter: %s: %s\n", path, strerror(errno));
            return 125;
        }
    }
    for (int i = 0; i < 5; ++i) {
        if (setns(fds[i], 0) != 0) {
            fprintf(stderr, "kelda_cluster_enter: cannot enter the %s namespace of %ld: %s\n", kinds[i], pid,
                    strerror(errno));
            return 125;
        }
        close(fds[i]);
    }
    if (chdir(argv[2]) != 0) {
        fprintf(stderr, "kelda_cluster_enter: %s: %s\n", argv[2], strerror(errno));
        return 125;
    }

    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    pid_t made = fork();
    if (made < 0) {
        fprintf(stderr, "kelda_cluster_enter: fork: %s\n", strerror(errno));
        return 125;
    }
    if (made == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, NULL);
        execvp(argv[3], argv + 3);
        fprintf(stderr, "kelda_cluster_enter: %s: %s\n", argv[3], strerror(errno));
        _exit(127);
    }
    child = made;
    for (size_t i = 0; i < sizeof forwarded / sizeof forwarded[0]; ++i) {
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = forward;
        sigaction(forwarded[i], &action, NULL);
    }
    sigprocmask(SIG_SETMASK, &old, NULL);

    int status = 0;
    while (waitpid(made, &status, 0) < 0) {
        if (errno != EINTR) {
            return 125;
        }
    }
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        signal(sig, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        sigprocmask(SIG_UNBLOCK, &only, NULL);
        prctl(PR_SET_DUMPABLE, 0);
        raise(sig);
        return 128 + sig;
    }
    return WEXITSTATUS(status);
}
