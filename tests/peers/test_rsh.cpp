// test_rsh: the remote shell of the tests (KZ_RSH_COMMAND). Called as a remote shell is,
//     test_rsh HOST -n WORD ...
// it appends one line "HOST WORD ..." to the file KELDA_TEST_RSH_LOG, then runs the words on this host as
// the remote shell would run them there: joined by blanks, through /bin/sh -c, with the environment of the
// caller. A host named in KELDA_TEST_RSH_DOWN (blank-separated) cannot be reached: "HOST: unreachable" on
// standard error and exit status 1. The exit status is otherwise the command's. With KELDA_TEST_RSH_LOG_ONLY
// set, nothing is run (exit status 0): for commands that would act on this machine's installation.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "test_rsh: no host\n");
        return 2;
    }
    std::string host = argv[1];
    int first = 2;
    if (first < argc && std::strcmp(argv[first], "-n") == 0) {
        ++first;
    }
    std::string command;
    for (int i = first; i < argc; ++i) {
        command += (i > first ? " " : "") + std::string(argv[i]);
    }
    if (const char* log = std::getenv("KELDA_TEST_RSH_LOG")) {
        if (FILE* f = std::fopen(log, "a")) {
            std::fprintf(f, "%s %s\n", host.c_str(), command.c_str());
            std::fclose(f);
        }
    }
    if (const char* down = std::getenv("KELDA_TEST_RSH_DOWN")) {
        std::istringstream names(down);
        std::string name;
        while (names >> name) {
            if (name == host) {
                std::fprintf(stderr, "%s: unreachable\n", host.c_str());
                return 1;
            }
        }
    }
    if (command.empty() || std::getenv("KELDA_TEST_RSH_LOG_ONLY") != nullptr) {
        return 0;
    }
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    std::perror("test_rsh: /bin/sh");
    return 127;
}
