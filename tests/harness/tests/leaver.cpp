// A test process that leaves a process behind: it starts a shell that puts a sleep in the background and
// ends, so that the sleep is nobody's child in this process's tree any more, writes the sleep's pid to the
// file named by its argument, and waits to be killed.
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/harness/harness.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    const std::string file = argv[1];
    pid_t shell = harness::spawn(
        {"/bin/sh", "-c", "sleep 1000 & echo $! > " + file + ".new && mv " + file + ".new " + file},
        "/dev/null");
    if (shell < 0 || ::waitpid(shell, nullptr, 0) != shell) {
        return 1;
    }
    for (;;) {
        ::pause();
    }
}
