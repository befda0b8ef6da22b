/*
 * Runs a child program under one deadline and collects what it writes, how it ended and whether it
 * overran. run() fixes the deadline before the spawn, and the pipe reads and the wait draw on what
 * is left of it: output first, then standard error, then the child's end. The results stay in the
 * public fields, which run() does not reset, so a second run needs a new object.
 */
#include "schedd/multicluster/ExitRun.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/process/ArgList.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/thread/Event.h"
#include "schedd/KeldaProcess.h"

namespace {

constexpr int kDefaultTimeLimit = 60;
constexpr size_t kPiece = 8191;

}  // namespace

int ExitRun::timeLimit() {
    const KzStanza* cluster = KzConfig::this_cluster;
    int seconds = cluster != nullptr ? cluster->get_int(KW_CLUSTER_EXIT_TIME_LIMIT) : 0;
    // A missing cluster stanza, an unset keyword read as 0 and a negative value end in 60; a
    // configured 5 stays 5.
    return seconds > 0 ? seconds : kDefaultTimeLimit;
}

int ExitRun::accessCheck(const string& path) {
    // Callers read errno right after the -1, so nothing that could change it may run after the
    // failing access().
    if (::access(path.data(), F_OK) != 0 || ::access(path.data(), R_OK) != 0 ||
        ::access(path.data(), X_OK) != 0) {
        return -1;
    }
    return 0;
}

std::string ExitRun::errorText(int e) {
    char buffer[128];
    // The GNU strerror_r: it returns the text, which need not be in buffer.
    const char* text = ::strerror_r(e, buffer, sizeof buffer);
    return text != nullptr ? text : "";
}

string ExitRun::firstLine(const std::string& text) {
    return string(text.substr(0, text.find('\n')).c_str());
}

int ExitRun::exitCode() const {
    // Both kinds of failure come out negative: a child killed by SIGKILL gives -9, exit status 255
    // gives -1 and 129 gives -127, while 128 stays 128.
    if (WIFSIGNALED(status)) {
        return -WTERMSIG(status);
    }
    int code = (status >> 8) & 0xff;
    return code > 128 ? code - 256 : code;
}

bool ExitRun::run(KeldaProcess& process, const char* path, const ArgList& args, const char* caller) {
    using Clock = std::chrono::steady_clock;
    const int limit = timeLimit();
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(limit);
    auto seconds_left = [&] {
        auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()).count();
        // At least 1, so a step begun just before or after the deadline still gets a full second.
        return left > 0 ? static_cast<int>(left) : 1;
    };
    auto past_deadline = [&] { return Clock::now() >= deadline; };
    Event ended;
    FileDesc* fds[3] = {nullptr, nullptr, nullptr};
    if (process.start(&ended, fds, path, args.argv()) != 0) {
        openErrno = errno;
        dprintfx(D_ALWAYS, "(ZIDORA) %s: Process::open failed to spawn %s, errno=%d [%s].\n", caller, path,
                 openErrno, errorText(openErrno).c_str());
        return false;
    }
    std::unique_ptr<FileDesc> in(fds[0]);
    std::unique_ptr<FileDesc> out(fds[1]);
    std::unique_ptr<FileDesc> err(fds[2]);
    in.reset();
    auto read_all = [&](FileDesc& fd, std::string& text) -> long {
        long total = 0;
        char buffer[kPiece];
        for (;;) {
            ssize_t n = fd.read(buffer, sizeof buffer, seconds_left());
            if (n < 0) {
                // Past the deadline a failed read counts as a timeout whatever errno says.
                timedOut = timedOut || errno == ETIMEDOUT || past_deadline();
                return -1;
            }
            if (n == 0) {
                return total;
            }
            text.append(buffer, static_cast<size_t>(n));
            total += n;
        }
    };
    if (singleRead > 0) {
        std::string buffer(singleRead, '\0');
        ssize_t n = out->read(buffer.data(), singleRead, seconds_left());
        if (n < 0) {
            timedOut = errno == ETIMEDOUT || past_deadline();
        } else {
            output.assign(buffer.data(), static_cast<size_t>(n));
        }
        // Set before the rest is drained: a failure there can set timedOut but does not turn the
        // count into -1.
        outputBytes = n;
        // What follows is not used, but read to its end: a child writing on never meets a closed pipe.
        if (n > 0) {
            std::string rest;
            read_all(*out, rest);
        }
    } else {
        outputBytes = read_all(*out, output);
    }
    out.reset();
    if (!timedOut) {
        if (errorLabel != nullptr) {
            string scratch;
            if (Process::reportStdErr(err.get(), errorLabel, seconds_left(), scratch) < 0 &&
                past_deadline()) {
                timedOut = true;
            }
        } else {
            std::string errors;
            read_all(*err, errors);
            output += errors;
        }
    }
    err.reset();
    // A read that timed out skips the wait and goes straight to the kill.
    if (timedOut || !process.wait_for(seconds_left() * 1000)) {
        timedOut = true;
        dprintfx(D_ALWAYS, "(ZIDORA) %s did not end within %d seconds; it is killed.\n", path, limit);
        // Kept for the group kill below, where a pid of 0 would hit the job manager's own process
        // group.
        const pid_t pid = process.pid();
        process.kill(SIGKILL);
        // What it started goes too (the group outlives its leader while a member is left).
        if (pid > 0) {
            ::kill(-pid, SIGKILL);
        }
    }
    // Needed after a kill too: status is read only once the child has ended, and ended is a local
    // that the process was given by address.
    ended.wait();
    status = process.status();
    return true;
}
