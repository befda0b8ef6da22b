#include "kzrapi/mail/LocalMailer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/stream/FileDesc.h"

extern char** environ;

namespace {

std::mutex settings_lock;
string program_setting;
int timeout_setting = LocalMailer::kDefaultTimeout;

// Output of the mail program kept for the log.
constexpr size_t kMaxOutput = 4096;

// The words of the command line: runs of blanks and tabs separate them; nothing quotes (as ArgList::make).
std::vector<std::string> words_of(const string& command) {
    std::vector<std::string> words;
    std::string word;
    for (int k = 0; k <= command.length(); ++k) {
        char c = command[k];
        if (c == '\0' || c == ' ' || c == '\t' || c == '\n') {
            if (!word.empty()) {
                words.push_back(word);
                word.clear();
            }
        } else {
            word += c;
        }
    }
    return words;
}

// A pipe whose two ends are close-on-exec and above the standard descriptors, so that moving them onto 0,
// 1 and 2 in the child cannot overwrite one another, even in a daemon whose standard descriptors are closed.
int make_pipe(int ends[2]) {
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return -1;
    }
    for (int k = 0; k < 2; ++k) {
        if (ends[k] < 3) {
            int moved = fcntl(ends[k], F_DUPFD_CLOEXEC, 3);
            if (moved < 0) {
                int saved = errno;
                close(ends[0]);
                close(ends[1]);
                errno = saved;
                return -1;
            }
            close(ends[k]);
            ends[k] = moved;
        }
    }
    return 0;
}

// Starts the program with input[0] as its standard input and output[1] as its standard output and error,
// in a process group of its own, with an empty signal mask and every signal at its default action (a
// daemon blocks signals in its threads; a child must not inherit that). The child's pid, or -1 with errno.
//
// The child is started here with posix_spawn and reaped by send() with waitpid: the mailer is the only
// user of this child. It moves onto the process module's Process when the daemons run a process manager.
pid_t spawn(const std::vector<std::string>& words, const int input[2], const int output[2]) {
    std::vector<char*> argv;
    for (const std::string& w : words) {
        argv.push_back(const_cast<char*>(w.c_str()));
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_adddup2(&actions, output[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    pid_t pid = -1;
    int rc = words[0].find('/') != std::string::npos
                 ? posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ)
                 : posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

}  // namespace

LocalMailer::LocalMailer() = default;

LocalMailer::~LocalMailer() = default;

void LocalMailer::setMailProgram(const char* command_line) {
    std::lock_guard<std::mutex> guard(settings_lock);
    program_setting = command_line != nullptr ? command_line : "";
}

string LocalMailer::mailProgram() {
    std::lock_guard<std::mutex> guard(settings_lock);
    return program_setting.empty() ? string(kDefaultProgram) : program_setting;
}

void LocalMailer::setTimeout(int seconds) {
    std::lock_guard<std::mutex> guard(settings_lock);
    timeout_setting = seconds > 0 ? seconds : 1;
}

int LocalMailer::timeout() {
    std::lock_guard<std::mutex> guard(settings_lock);
    return timeout_setting;
}

int LocalMailer::send() {
    string refused = unsendable();
    if (!refused.empty()) {
        dprintfx(D_ALWAYS, "%s: Cannot send the mail: %s.\n", dprintf_command(), refused.data());
        return -1;
    }
    string recipients;
    for (size_t k = 0; k < to().size(); ++k) {
        recipients += (k > 0 ? " " : "") + to()[k];
    }
    string command = mailProgram();
    std::vector<std::string> words = words_of(command);
    if (words.empty()) {
        dprintfx(D_ALWAYS, "%s: Cannot send the mail to %s: the mail program is empty.\n", dprintf_command(),
                 recipients.data());
        return -1;
    }

    int input[2];
    int output[2];
    if (make_pipe(input) != 0) {
        int saved = errno;
        dprintfx(D_ALWAYS, "%s: Cannot send the mail to %s: pipe: %s.\n", dprintf_command(),
                 recipients.data(), std::strerror(saved));
        return -1;
    }
    if (make_pipe(output) != 0) {
        int saved = errno;
        close(input[0]);
        close(input[1]);
        dprintfx(D_ALWAYS, "%s: Cannot send the mail to %s: pipe: %s.\n", dprintf_command(),
                 recipients.data(), std::strerror(saved));
        return -1;
    }
    pid_t pid = spawn(words, input, output);
    int spawn_errno = errno;
    close(input[0]);
    close(output[1]);
    // Our end of the program's input does not block: a write then never sleeps in the kernel, so the
    // time-out holds and a program that stops reading midway cannot raise SIGPIPE (FileDesc::write takes
    // the EPIPE of a write that found no reader).
    fcntl(input[1], F_SETFL, fcntl(input[1], F_GETFL) | O_NONBLOCK);
    FileDesc to_program(input[1]);
    FileDesc from_program(output[0]);
    if (pid < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot send the mail to %s: cannot run the mail program \"%s\": %s.\n",
                 dprintf_command(), recipients.data(), command.data(), std::strerror(spawn_errno));
        return -1;
    }

    const int limit = timeout();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
    string text = message();
    bool written = to_program.write(text.data(), static_cast<size_t>(text.length()), limit) == text.length();
    int write_errno = errno;
    to_program.close();

    // The output until its end, or until the program has ended: a process that it left behind may keep
    // the pipe open.
    std::string out;
    int status = 0;
    bool reaped = false;
    char buffer[1024];
    for (;;) {
        ssize_t n = from_program.read(buffer, sizeof buffer, 1);
        if (n > 0) {
            out.append(buffer,
                       std::min(static_cast<size_t>(n), kMaxOutput - std::min(out.size(), kMaxOutput)));
            continue;
        }
        if (n == 0 || errno != ETIMEDOUT) {
            break;
        }
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid || (w < 0 && errno == ECHILD)) {
            reaped = w == pid;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
    }
    bool unknown = false;
    bool timed_out = false;
    while (!reaped) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            reaped = true;
        } else if (w < 0 && errno != EINTR) {
            // Something else in this program collected the status (SIGCHLD ignored, a reaper).
            unknown = true;
            break;
        } else if (std::chrono::steady_clock::now() >= deadline) {
            // Still running, so the pid and its process group are still the mail program's.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            timed_out = true;
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }

    string why;
    if (timed_out) {
        why = "the mail program \"" + command + "\" did not finish within " + to_string(limit) +
              " seconds and was killed";
    } else if (!unknown && WIFSIGNALED(status)) {
        why = "the mail program \"" + command + "\" was ended by signal " + to_string(WTERMSIG(status));
    } else if (!unknown && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        why =
            "the mail program \"" + command + "\" failed with exit status " + to_string(WEXITSTATUS(status));
    } else if (!written) {
        why = "the mail program \"" + command + "\" did not read the whole message (" +
              std::strerror(write_errno) + ")";
    }
    if (why.empty()) {
        return 0;
    }
    dprintfx(D_ALWAYS, "%s: Cannot send the mail to %s: %s.\n", dprintf_command(), recipients.data(),
             why.data());
    if (!out.empty()) {
        dprintfx(D_ALWAYS, "%s: Output of the mail program: %s\n", dprintf_command(), out.c_str());
    }
    return -1;
}
