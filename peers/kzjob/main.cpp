// kzjob: controls jobs and steps at their job manager as the user who runs it (README.md).
//
//     kzjob [--schedd-port=N] [--munge-socket=PATH] cancel|vacate|hold [-s] ID...
//     kzjob [--schedd-port=N] [--munge-socket=PATH] signal SIG ID...
//     kzjob [--schedd-port=N] [--munge-socket=PATH] idle|preempt|resume ID...
//     kzjob [--munge-socket=PATH] release [-s] ID... | prio N ID... | extend MINUTES ID... | cancel -c ID...
//     kzjob [--munge-socket=PATH] startdate SECONDS ID...
//     kzjob [--schedd-host=HOST] [--schedd-port=N] [--munge-socket=PATH] [--wait=SECONDS] -X CLUSTER
//           cancel|hold [-s]|release [-s]|prio N|extend MINUTES ID...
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
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/RemoteCmdParms.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/process/UserIdentity.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/stream/RouteWord.h"
#include "kzrapi/thread/Thread.h"
#include "peers/kzsubmit/ReturnListener.h"

namespace {

constexpr const char* kUsage =
    "Usage: kzjob [--schedd-port=PORT] [--munge-socket=PATH] cancel|vacate|hold [-s] ID...\n"
    "       kzjob [--schedd-port=PORT] [--munge-socket=PATH] signal SIG ID...\n"
    "       kzjob [--schedd-port=PORT] [--munge-socket=PATH] idle|preempt|resume ID...\n"
    "       kzjob [--munge-socket=PATH] release [-s] ID...\n"
    "       kzjob [--munge-socket=PATH] prio N ID...\n"
    "       kzjob [--munge-socket=PATH] extend MINUTES ID...\n"
    "       kzjob [--munge-socket=PATH] cancel -c ID...\n"
    "       kzjob [--munge-socket=PATH] startdate SECONDS ID...\n"
    "       kzjob [--schedd-host=HOST] [--schedd-port=PORT] [--munge-socket=PATH] [--wait=SECONDS] -X "
    "CLUSTER\n"
    "             cancel|hold [-s]|release [-s]|prio N|extend MINUTES ID...\n";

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

// The minutes to lengthen both wall-clock limits by, at the execution daemon too: the modification's kind.
constexpr int kExtendKind = 3 | 0x10000 | 0x100000 | 0x1000;

// The parameters of a command for another cluster (-X): the verb's, with the ids and the routing (the
// cluster and the listener's port); null for a verb that does not go to another cluster.
CmdParms* remote_parms(const std::string& verb, int type, int central, long long value, char** ids, int count,
                       const std::string& cluster, int port) {
    CmdParms* p = nullptr;
    if (verb == "cancel" && central == 0) {
        auto* c = new KzCancelParms();
        for (int i = 0; i < count; ++i) {
            c->list(KzCancelParms::L_IDS).insert(string(ids[i]));
        }
        p = c;
    } else if (verb == "hold" || verb == "release") {
        auto* h = new KzHoldParms();
        h->cmdType(0);
        const bool system = verb == "hold" ? type == kz_job_control::SYSTEM_HOLD : value == 1;
        h->holdType(system ? KzHoldParms::HOLD_SYSTEM : KzHoldParms::HOLD_USER);
        h->release(verb == "release" ? 1 : 0);
        for (int i = 0; i < count; ++i) {
            h->list(KzHoldParms::L_STEPS).insert(string(ids[i]));
        }
        p = h;
    } else if (verb == "prio") {
        auto* r = new KzPrioParms();
        r->priority(static_cast<int>(value));
        for (int i = 0; i < count; ++i) {
            r->ids().insert(string(ids[i]));
        }
        p = r;
    } else if (verb == "extend") {
        auto* m = new KzModifyParms();
        for (int i = 0; i < count; ++i) {
            m->stepIds().insert(string(ids[i]));
        }
        m->addInt64(kExtendKind, value);
        p = m;
    } else {
        return nullptr;
    }
    auto* routing = new RemoteCmdParms();
    routing->remoteCluster = string(cluster.c_str());
    routing->socketPort = port;
    p->remote(routing);
    Ref<RemoteCmdParms> handed(routing, "kzjob");
    return p;
}

bool starts(const char* arg, const char* prefix, const char*& value) {
    size_t n = std::strlen(prefix);
    if (std::strncmp(arg, prefix, n) != 0) {
        return false;
    }
    value = arg + n;
    return true;
}

// kzjob -X: hands the command to this host's job manager and prints what its listener hears from that job
// manager alone; exit 0 when the outcome's result is 0 or more.
int remote(const std::string& verb, int type, int central, long long value, char** ids, int count,
           const std::string& cluster, const std::string& host, int port, int wait_seconds) {
    // The answers are decoded into their classes.
    register_job_allocators();
    ReturnListener listener;
    std::string why;
    const int listen_port = listener.open(why);
    if (listen_port < 0) {
        say(why);
        return 1;
    }
    Ref<CmdParms> parms(remote_parms(verb, type, central, value, ids, count, cluster, listen_port), "kzjob");
    if (!parms) {
        say("\"" + printable_text(verb) +
            "\" is not sent to another cluster: only cancel, hold, release, prio " + "and extend are");
        return 1;
    }
    KzError* error = nullptr;
    kz_job_control::Target where;
    if (!kz_job_control::relay_target(string(host.c_str()), port, where, &error) ||
        !kz_job_control::remote_command(where, parms.get(), &error)) {
        say(printable_text(error != nullptr ? error->text().data() : "the request failed"));
        delete error;
        return 1;
    }
    int rc = 0;
    if (listener.waitCommand(where.host.data(), wait_seconds, rc) == ReturnListener::NO_ANSWER) {
        say("no answer came from the job manager on " + printable_text(where.host.data()));
        return 1;
    }
    return rc < 0 ? 1 : 0;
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
    std::string schedd_host;
    int wait_seconds = 300;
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
        } else if (starts(argv[i], "--schedd-host=", value) && *value != '\0') {
            schedd_host = value;
        } else if (starts(argv[i], "--wait=", value)) {
            long long w = 0;
            if (!whole_number(value, w) || w < 1) {
                say(std::string("bad wait \"") + printable_text(value) + "\": expected a number of seconds");
                return 1;
            }
            wait_seconds = static_cast<int>(w);
        } else if (starts(argv[i], "--munge-socket=", value) && *value != '\0') {
            MungeCredential::setSocketPath(value);
        } else {
            say(std::string("unknown option \"") + printable_text(argv[i]) + "\"");
            std::fputs(kUsage, stderr);
            return 1;
        }
    }
    // -X CLUSTER: the command goes to another cluster through this host's job manager.
    std::string cluster;
    if (i + 1 < argc && std::strcmp(argv[i], "-X") == 0) {
        cluster = argv[i + 1];
        i += 2;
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
    if (!cluster.empty()) {
        return remote(verb, type, central, value, argv + i, argc - i, cluster, schedd_host, port,
                      wait_seconds);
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
