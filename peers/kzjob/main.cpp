// kzjob: controls jobs and steps at their job manager as the user who runs it (README.md).
//
//     kzjob [--schedd-port=N] [--munge-socket=PATH] cancel|vacate|hold [-s] ID...
//     kzjob [--schedd-port=N] [--munge-socket=PATH] signal SIG ID...
//     kzjob [--schedd-port=N] [--munge-socket=PATH] idle|preempt|resume ID...
//     kzjob [--munge-socket=PATH] release [-s] ID... | prio N ID... | extend MINUTES ID... | cancel -c ID...
//     kzjob [--munge-socket=PATH] startdate SECONDS ID...
//
// One line per refused step with the reason; exit 0 when every step was handled, 1 otherwise.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kzrapi/api/JobControl.h"
#include "kzrapi/base/KzError.h"
#include "kzrapi/base/PrintableText.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/process/UserIdentity.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/stream/RouteWord.h"
#include "kzrapi/thread/Thread.h"

namespace {

constexpr const char* kUsage =
    "Usage: kzjob [--schedd-port=PORT] [--munge-socket=PATH] cancel|vacate|hold [-s] ID...\n"
    "       kzjob [--schedd-port=PORT] [--munge-socket=PATH] signal SIG ID...\n"
    "       kzjob [--schedd-port=PORT] [--munge-socket=PATH] idle|preempt|resume ID...\n"
    "       kzjob [--munge-socket=PATH] release [-s] ID...\n"
    "       kzjob [--munge-socket=PATH] prio N ID...\n"
    "       kzjob [--munge-socket=PATH] extend MINUTES ID...\n"
    "       kzjob [--munge-socket=PATH] cancel -c ID...\n"
    "       kzjob [--munge-socket=PATH] startdate SECONDS ID...\n";

void say(const std::string& text) {
    std::fprintf(stderr, "kzjob: %s\n", text.c_str());
}

// A signal by number or name ("USR1", "SIGUSR1"); 0 when it is none.
int signal_number(const std::string& text) {
    char* end = nullptr;
    long n = std::strtol(text.c_str(), &end, 10);
    if (!text.empty() && *end == '\0') {
        return n > 0 && n < NSIG ? static_cast<int>(n) : 0;
    }
    struct Name {
        const char* name;
        int number;
    };
    static const Name names[] = {
        {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"ABRT", SIGABRT}, {"KILL", SIGKILL},
        {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"ALRM", SIGALRM}, {"TERM", SIGTERM}, {"CONT", SIGCONT},
        {"STOP", SIGSTOP}, {"TSTP", SIGTSTP}, {"XCPU", SIGXCPU}, {"XFSZ", SIGXFSZ}, {"WINCH", SIGWINCH},
    };
    std::string name = text.compare(0, 3, "SIG") == 0 ? text.substr(3) : text;
    for (const Name& n : names) {
        if (name == n.name) {
            return n.number;
        }
    }
    return 0;
}

// The verbs that are no terminate requests: idle (JobIdle), preempt and resume.
constexpr int kIdle = -2;
constexpr int kPreempt = -3;
constexpr int kResume = -4;

// A whole number in the int range; false for any other text.
bool whole_number(const char* text, long long& out) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
        return false;
    }
    out = v;
    return true;
}

// One verb's request for id; false with *error when it could not be made.
bool ask(int type, int sig, const kz_job_control::Target& where, const string& id,
         std::vector<kz_job_control::StepAnswer>& answers, KzError** error) {
    switch (type) {
        case kIdle:
            return kz_job_control::idle(where, id, answers, error);
        case kPreempt:
            return kz_job_control::preempt(where, id, answers, error);
        case kResume:
            return kz_job_control::resume(where, id, answers, error);
        default:
            return kz_job_control::terminate(where, id, type, sig, answers, error);
    }
}

bool starts(const char* arg, const char* prefix, const char*& value) {
    size_t n = std::strlen(prefix);
    if (std::strncmp(arg, prefix, n) != 0) {
        return false;
    }
    value = arg + n;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Never set-user-ID: the job manager sees the user who ran it.
    if (!UserIdentity::keepOnlyRealIds()) {
        say("cannot give up the set-user-ID or set-group-ID rights it was started with");
        return 1;
    }
    dprintf_set_command("kzjob");
    if (Thread::current() == nullptr) {
        Thread::adopt("kzjob");
    }
    Connection::setLocalKind(KIND_COMMAND);

    int port = 0;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        const char* value = nullptr;
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (starts(argv[i], "--schedd-port=", value)) {
            char* end = nullptr;
            long p = std::strtol(value, &end, 10);
            if (*value == '\0' || *end != '\0' || p < 1 || p > 65535) {
                say(std::string("bad port \"") + printable_text(value) +
                    "\": expected a number from 1 to 65535");
                return 1;
            }
            port = static_cast<int>(p);
        } else if (starts(argv[i], "--munge-socket=", value) && *value != '\0') {
            MungeCredential::setSocketPath(value);
        } else {
            say(std::string("unknown option \"") + printable_text(argv[i]) + "\"");
            std::fputs(kUsage, stderr);
            return 1;
        }
    }
    if (i >= argc) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    const std::string verb = argv[i++];
    int type = -1;
    int sig = 0;
    // A request through the central manager (kz_job_control::CentralRequest) and its value; 0 for none.
    int central = 0;
    long long value = 0;
    if (verb == "cancel") {
        type = kz_job_control::REMOVE;
        if (i < argc && std::strcmp(argv[i], "-c") == 0) {
            central = kz_job_control::CANCEL;
            ++i;
        }
    } else if (verb == "release") {
        central = kz_job_control::RELEASE;
        if (i < argc && std::strcmp(argv[i], "-s") == 0) {
            value = 1;
            ++i;
        }
    } else if (verb == "prio" || verb == "extend" || verb == "startdate") {
        central = verb == "prio"     ? kz_job_control::PRIORITY
                  : verb == "extend" ? kz_job_control::EXTEND
                                     : kz_job_control::START_DATE;
        if (i >= argc || !whole_number(argv[i], value) || (central == kz_job_control::EXTEND && value <= 0) ||
            (central == kz_job_control::START_DATE && (value < 0 || value > INT_MAX))) {
            say(std::string("bad ") +
                (verb == "prio"     ? "priority"
                 : verb == "extend" ? "number of minutes"
                                    : "start date (seconds since the epoch, 0 for none)") +
                " \"" + printable_text(i < argc ? argv[i] : "") + "\"");
            return 1;
        }
        ++i;
    } else if (verb == "vacate") {
        type = kz_job_control::VACATE;
    } else if (verb == "hold") {
        type = kz_job_control::USER_HOLD;
        if (i < argc && std::strcmp(argv[i], "-s") == 0) {
            type = kz_job_control::SYSTEM_HOLD;
            ++i;
        }
    } else if (verb == "idle") {
        type = kIdle;
    } else if (verb == "preempt") {
        type = kPreempt;
    } else if (verb == "resume") {
        type = kResume;
    } else if (verb == "signal") {
        type = kz_job_control::SIGNAL;
        if (i < argc) {
            sig = signal_number(argv[i]);
            if (sig == 0) {
                say(std::string("unknown signal \"") + printable_text(argv[i]) + "\"");
                return 1;
            }
            ++i;
        }
    } else {
        say("unknown command \"" + printable_text(verb) + "\"");
        std::fputs(kUsage, stderr);
        return 1;
    }
    if (i >= argc) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    int rc = 0;
    for (; i < argc; ++i) {
        const string id(argv[i]);
        KzError* error = nullptr;
        kz_job_control::Target where;
        std::vector<kz_job_control::StepAnswer> answers;
        const bool asked =
            central != 0 ? kz_job_control::central_manager(0, where, &error) &&
                               kz_job_control::central_request(where, central, id, value, answers, &error)
                         : kz_job_control::target(id, port, where, &error) &&
                               ask(type, sig, where, id, answers, &error);
        if (!asked) {
            say(printable_text(error != nullptr ? error->text().data() : "the request failed"));
            delete error;
            rc = 1;
        }
        for (const kz_job_control::StepAnswer& a : answers) {
            if (a.code == 1) {
                std::printf("kzjob: %s: %s.\n", printable_text(a.step.data()).c_str(), verb.c_str());
            } else {
                say(printable_text(a.error != nullptr ? a.error->text().data() : a.step.data()));
                rc = 1;
            }
        }
        kz_job_control::release(answers);
    }
    return rc;
}
