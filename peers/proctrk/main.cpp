// Kelda_proctrk: the process-tracking module of the execution daemon (ProcessTracker.h).
//
//   Kelda_proctrk --dir=DIR [--cgroup=PATH|none] [--foreground]
//
// Makes DIR (0700), its command FIFO pt_cmd (0600) and pt_module, and serves the commands until SIGTERM.
// The cgroup root defaults to <cgroup2 mount>/kelda_proctrk; "none" (or a root that cannot be written)
// selects the process-tree fallback, which the log says. Without --foreground it goes to the background
// once it is ready and the starting process exits 0 (1 when it could not start). Log: DIR/pt_log.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "peers/proctrk/ProcessTracker.h"

namespace {

volatile sig_atomic_t stop = 0;
FILE* logf = stderr;

void on_term(int) {
    stop = 1;
}

void logline(const std::string& text) {
    char when[32];
    time_t now = ::time(nullptr);
    struct tm tm {};
    ::localtime_r(&now, &tm);
    ::strftime(when, sizeof when, "%m/%d %H:%M:%S", &tm);
    std::fprintf(logf, "%s Kelda_proctrk: %s\n", when, text.c_str());
    std::fflush(logf);
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir;
    std::string cgroup = "default";
    bool foreground = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--dir=", 0) == 0) {
            dir = a.substr(6);
        } else if (a.rfind("--cgroup=", 0) == 0) {
            cgroup = a.substr(9);
        } else if (a == "--foreground") {
            foreground = true;
        } else {
            std::fprintf(stderr, "Usage: Kelda_proctrk --dir=DIR [--cgroup=PATH|none] [--foreground]\n");
            return 2;
        }
    }
    if (dir.empty()) {
        std::fprintf(stderr, "Kelda_proctrk: --dir is required\n");
        return 2;
    }
    // The directory and the ones above it that are missing (root's, 0755; the directory itself 0700).
    for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
        ::mkdir(dir.substr(0, at).c_str(), 0755);
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "Kelda_proctrk: cannot make %s: %s\n", dir.c_str(), std::strerror(errno));
        return 1;
    }
    int ready[2] = {-1, -1};
    if (!foreground) {
        if (::pipe(ready) != 0) {
            return 1;
        }
        pid_t child = ::fork();
        if (child < 0) {
            return 1;
        }
        if (child > 0) {
            ::close(ready[1]);
            char c = 0;
            ssize_t n = ::read(ready[0], &c, 1);
            return n == 1 && c == 'y' ? 0 : 1;
        }
        ::close(ready[0]);
        ::setsid();
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::close(null);
    }
    if (FILE* f = std::fopen((dir + "/pt_log").c_str(), "a")) {
        logf = f;
    }
    std::string fifo = dir + "/pt_cmd";
    ::unlink(fifo.c_str());
    if (::mkfifo(fifo.c_str(), 0600) != 0) {
        logline("cannot make " + fifo + ": " + std::strerror(errno));
        return 1;
    }
    // Read-write: the FIFO never reports end of file between the daemon's writers.
    int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        logline("cannot open " + fifo + ": " + std::strerror(errno));
        return 1;
    }
    if (cgroup == "default") {
        std::string mount = ProcessTracker::cgroup2_mount();
        cgroup = mount.empty() ? std::string() : mount + "/kelda_proctrk";
    } else if (cgroup == "none") {
        cgroup.clear();
    }
    ProcessTracker tracker(dir, cgroup);
    if (tracker.prepare_cgroups()) {
        logline("tracking with cgroups under " + cgroup);
    } else {
        logline("cgroups cannot be used" + (cgroup.empty() ? std::string() : " under " + cgroup) +
                ": tracking falls back to the process tree");
    }
    tracker.write_list();
    std::string module =
        "proctrk " + std::to_string(ProcessTracker::kVersion) + " " + std::to_string(::getpid()) + "\n";
    std::string module_path = dir + "/pt_module";
    if (FILE* m = std::fopen(module_path.c_str(), "w")) {
        std::fputs(module.c_str(), m);
        std::fclose(m);
    }
    struct sigaction sa {};
    sa.sa_handler = on_term;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    if (ready[1] >= 0) {
        (void)!::write(ready[1], "y", 1);
        ::close(ready[1]);
    }
    logline("ready, commands on " + fifo);
    std::string pending;
    while (!stop) {
        struct pollfd p {
            fd, POLLIN, 0
        };
        int n = ::poll(&p, 1, 50);
        if (n > 0 && (p.revents & POLLIN)) {
            char buf[4096];
            ssize_t got = ::read(fd, buf, sizeof buf);
            if (got > 0) {
                pending.append(buf, static_cast<size_t>(got));
            }
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                bool ok = tracker.command(line);
                logline("command \"" + line + "\" " + (ok ? "done" : "failed"));
            }
        }
        tracker.rescan();
    }
    ::unlink(module_path.c_str());
    ::unlink(fifo.c_str());
    logline("ended");
    return 0;
}
