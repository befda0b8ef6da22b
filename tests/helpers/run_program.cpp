/*
 * Runs one program in a forked child and returns its exit code and both outputs. The child
 * redirects its output to two files, changes its environment, switches user and then execs, while
 * the parent waits for its end before reading the files. Using files means that a large output
 * cannot block the child as a full pipe would.
 */
#include "tests/helpers/run_program.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "tests/harness/harness.h"

namespace proxytest {

Outcome run_program(const std::vector<std::string>& words, const std::vector<std::string>& env, int uid,
                    int timeout_s) {
    Outcome o;
    harness::TempDir dir("kz-run");
    const std::string out = dir.file("out");
    const std::string err = dir.file("err");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        for (const std::string& e : env) {
            if (!e.empty() && e[0] == '-') {
                ::unsetenv(e.c_str() + 1);
            } else {
                ::putenv(const_cast<char*>(e.c_str()));
            }
        }
        // The groups and the gid go first, because after the change of uid the process may no
        // longer set them.
        if (uid >= 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                         ::setresuid(uid, uid, uid) != 0)) {
            ::_exit(120);
        }
        ::alarm(static_cast<unsigned>(timeout_s));
        std::vector<char*> argv;
        for (const std::string& w : words) {
            argv.push_back(const_cast<char*>(w.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child's alarm survives execv, so a program that SIGALRM (14) ends gives 128 + 14 = 142.
    // 127 can mean that execv failed, 120 that the user switch did.
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.out = harness::read_file(out);
    o.err = harness::read_file(err);
    return o;
}

}  // namespace proxytest
