/*
 * Sends control requests for jobs and steps to the job manager or the central manager and turns
 * the numeric answers into readable errors. A caller first fills a Target with target,
 * relay_target or central_manager, then passes it to a request function, and these all end in
 * exchange, which does the I/O. False means that the request as a whole failed and *error is set,
 * so error must not be null. Refusals of single steps come back inside answers while the call
 * still returns true, and release frees them.
 */
#include "kzrapi/api/JobControl.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "kzrapi/base/KzError.h"
#include "kzrapi/config/DaemonConfig.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/KzStanza.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/ProcId.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/stream/NetStream.h"

namespace kz_job_control {

namespace {

// Each goes into the route word of its request as the transaction number. Requests differ on the
// wire by this number and by the fields that their body routes.
constexpr int kSignalCode = 220;
constexpr int kIdleCode = 205;
constexpr int kCheckCode = 72;
constexpr int kResumeCode = 221;
constexpr int kPreemptCode = 222;
constexpr int kCentralRequestCode = 240;
constexpr int kRemoteCmdCode = 135;

// The id as the job manager names it: "host.job" or "host.job.step"; false when it is none.
bool normalise(const string& id, string& host, string& job, int& step) {
    // ConvertToProcId takes a writable char*, so it works on a copy, terminator included, and id
    // stays untouched.
    std::vector<char> word(id.data(), id.data() + id.length() + 1);
    PROC_ID* proc = ConvertToProcId(word.data());
    if (proc == nullptr) {
        return false;
    }
    host = proc->host;
    job = host + "." + to_string(proc->job_number);
    // A negative step number stands for a job id without a step; request_name, step_request and
    // check rely on that sign.
    step = proc->step_number;
    std::free(proc->host);
    std::free(proc);
    return true;
}

// The name of the step or job id names ("host.job.step" or "host.job"); false, with *error, for none.
bool request_name(const string& id, string& name, string& job, int& step, KzError** error) {
    string host;
    if (!normalise(id, host, job, step)) {
        *error = new KzError(-2, 1, nullptr, "\"%s\" is not a job or step id.", id.data());
        return false;
    }
    // For host h1, job 12 and step 3 the name is h1.12.3; with a negative step it is h1.12.
    name = step >= 0 ? job + "." + to_string(step) : job;
    return true;
}

// Why the job manager refused a step, by its answer.
KzError* refusal(int code, const string& step) {
    // The error numbers equal the answers here. The idle, resume and preempt variants handle the
    // answers that mean something else for them and fall back to this table for the rest.
    switch (code) {
        case -1:
            return new KzError(-1, 1, nullptr, "The job manager could not read the request for %s.",
                               step.data());
        case -2:
            return new KzError(-2, 1, nullptr, "The job manager holds no job or step %s.", step.data());
        case -3:
            return new KzError(-3, 1, nullptr, "You may not control %s: it is not your job.", step.data());
        case -4:
            return new KzError(-4, 1, nullptr, "The signal request for %s carried no signal.", step.data());
        default:
            return new KzError(code, 1, nullptr, "The job manager refused %s (answer %d).", step.data(),
                               code);
    }
}

// Looks in the host's machine stanza, then in the cluster stanza, then in the KzConfigSchedd
// object itself. 0 stands for a configuration that could not be read and makes port_of fail.
int configured_port(const string& host) {
    KzConfigSchedd config;
    if (config.readConfiguration() != 1) {
        return 0;
    }
    const KzStanza* values = KzConfig::get_stanza(host, KZ_MACHINE_STANZA);
    if (values == nullptr) {
        values = KzConfig::this_cluster;
    }
    return values != nullptr ? values->get_int(KW_SCHEDD_STREAM_PORT) : config.schedd_stream_port;
}

// The job manager's port on out.host: port, when above 0, else the configured one; false, with *error, when
// none is known.
bool port_of(int port, Target& out, KzError** error) {
    // A port of 0 or below asks for the configured one. The range test covers both sources, so a
    // given 70000 is refused with -5 and not replaced by the configured port.
    out.port = port > 0 ? port : configured_port(out.host);
    if (out.port <= 0 || out.port > 65535) {
        *error = new KzError(-5, 1, nullptr,
                             "The port of the job manager on %s is not known from the cluster configuration.",
                             out.host.data());
        return false;
    }
    return true;
}

}  // namespace

// out.host is filled before port_of runs, because the port is looked up under that host. Job and
// step are parsed only to validate the id and are then dropped.
bool target(const string& id, int port, Target& out, KzError** error) {
    string job;
    int step = -1;
    if (!normalise(id, out.host, job, step)) {
        *error = new KzError(-2, 1, nullptr, "\"%s\" is not a job or step id.", id.data());
        return false;
    }
    return port_of(port, out, error);
}

namespace {

// Sends one request (its body written by body) and the end of transmission, then reads one int per record
// until the job manager closes the connection. False, with *error, when the request could not be sent or
// no answer came.
// With a reader, each answer record is read by it instead of as one int (false ends the answers).
bool exchange(const Target& where, int code, const string& name, const std::function<bool(NetStream&)>& body,
              std::vector<int>& codes, KzError** error, int destination = KIND_SCHEDD,
              const std::function<bool(NetStream&)>& reader = nullptr) {
    const char* peer = destination == KIND_SCHEDD ? "job manager" : "central manager";
    string reason;
    std::unique_ptr<ClientStream> stream(
        Connection::openStream(where.host.data(), where.port, nullptr, &reason));
    if (stream == nullptr) {
        *error = new KzError(-6, 1, nullptr, "Cannot connect to the %s on %s (port %d): %s.", peer,
                             where.host.data(), where.port, reason.data());
        return false;
    }
    unsigned int word = kz_route_word(Connection::localKind(), destination, code);
    unsigned int end = kz_route_word(Connection::localKind(), destination, 0);
    stream->encode();
    stream->set_command(word);
    // The chain stops at the first field that fails, so a body returning false leaves the record
    // unfinished and the request counts as not sent.
    bool sent = stream->route(word) && body(*stream) && stream->endofrecord(1);
    // The end of transmission right away: the job manager closes the connection after its last answer.
    stream->set_command(end);
    sent = sent && stream->route(end) && stream->endofrecord(1);
    if (!sent) {
        *error = new KzError(-6, 1, nullptr, "Cannot send the request for %s to the %s on %s.", name.data(),
                             peer, where.host.data());
        return false;
    }
    stream->decode();
    // The answers come without a count: the loop ends when skiprecord fails, which is how the
    // peer's close shows. One or more answers by then make a success, none an error.
    for (;;) {
        int answer = 0;
        if (!stream->skiprecord()) {
            break;
        }
        if (reader) {
            if (!reader(*stream)) {
                break;
            }
            // The reader stores the answer itself; the 1 only counts it, so that the test for an
            // empty codes below works for both ways of reading.
            codes.push_back(1);
            continue;
        }
        if (!stream->route(answer)) {
            break;
        }
        codes.push_back(answer);
    }
    if (codes.empty()) {
        *error = new KzError(-6, 1, nullptr, "No answer came from the %s on %s for %s.", peer,
                             where.host.data(), name.data());
        return false;
    }
    return true;
}

// A request naming id (a job or a step): its answers, one per step (a job's n-th step named
// "<job id>.<n>"), the refusals explained by explain(code, step).
bool step_request(const Target& where, int code, const string& id,
                  const std::function<bool(NetStream&, string&)>& body,
                  KzError* (*explain)(int, const string&), std::vector<StepAnswer>& answers,
                  KzError** error) {
    string name;
    string job;
    int step = -1;
    if (!request_name(id, name, job, step, error)) {
        return false;
    }
    std::vector<int> codes;
    if (!exchange(
            where, code, name, [&](NetStream& s) { return body(s, name); }, codes, error)) {
        return false;
    }
    for (size_t n = 0; n < codes.size(); ++n) {
        StepAnswer a;
        // The position of an answer gives its step number: three answers for h1.12 are named
        // h1.12.0, h1.12.1 and h1.12.2. A lone answer keeps the name that was asked for, h1.12.
        a.step = step >= 0 || codes.size() == 1 ? name : job + "." + to_string(static_cast<long long>(n));
        // code keeps the peer's raw answer, while the error from explain may carry another number:
        // an idle answer of -4 leaves code at -4 and builds an error with -2.
        a.code = codes[n];
        if (a.code != 1) {
            a.error = explain(a.code, a.step);
        }
        answers.push_back(a);
    }
    return true;
}

// An idle request numbers its refusals differently, so they are mapped before refusal sees them:
// -2 becomes error -3 (not your job), -3 becomes -7 (wrong state) and -4 becomes -2 (unknown
// step).
KzError* idle_refusal(int code, const string& step) {
    switch (code) {
        case -2:
            return new KzError(-3, 1, nullptr, "You may not control %s: it is not your job.", step.data());
        case -3:
            return new KzError(
                -7, 1, nullptr,
                "%s is not rejected, vacated or held (or could not be stored): it was not made idle.",
                step.data());
        case -4:
            return new KzError(-2, 1, nullptr, "The job manager holds no job or step %s.", step.data());
        default:
            return refusal(code, step);
    }
}

// Only -4 departs from the common table: it becomes -7, wrong state, since the text about a
// missing signal would make no sense for a resume.
KzError* resume_refusal(int code, const string& step) {
    switch (code) {
        case -4:
            return new KzError(-7, 1, nullptr,
                               "%s is not running or preempted (or could not be stored): it was not resumed.",
                               step.data());
        default:
            return refusal(code, step);
    }
}

// For a preempt request -3 covers several causes at once, so the text lists them where refusal
// would name ownership alone.
KzError* preempt_refusal(int code, const string& step) {
    if (code == -3) {
        return new KzError(
            -3, 1, nullptr,
            "%s was not preempted: it is not your job, it is not running, it may not be preempted, "
            "or the cluster does not preempt (the job manager's log says which).",
            step.data());
    }
    return refusal(code, step);
}

}  // namespace

bool terminate(const Target& where, const string& id, int type, int sig, std::vector<StepAnswer>& answers,
               KzError** error) {
    return step_request(
        where, kSignalCode, id,
        [&](NetStream& s, string& name) {
            // canceller and verify are sent although they are empty: the record has no field
            // names, so leaving one out would shift those behind it.
            string canceller;
            string verify;
            int t = type;
            int signal = sig;
            // Set to 1 for type SIGNAL only; the signal number itself is sent with the other types
            // too.
            int from_user = type == SIGNAL ? 1 : 0;
            return s.route(name) && s.route(canceller) && s.route(t) && s.route(verify) && s.route(signal) &&
                   s.route(from_user);
        },
        refusal, answers, error);
}

bool idle(const Target& where, const string& id, std::vector<StepAnswer>& answers, KzError** error) {
    return step_request(
        where, kIdleCode, id,
        [](NetStream& s, string& name) {
            string user;
            return s.route(name) && s.route(user);
        },
        idle_refusal, answers, error);
}

bool resume(const Target& where, const string& id, std::vector<StepAnswer>& answers, KzError** error) {
    return step_request(
        where, kResumeCode, id,
        [](NetStream& s, string& name) {
            string user;
            return s.route(name) && s.route(user);
        },
        resume_refusal, answers, error);
}

bool preempt(const Target& where, const string& id, std::vector<StepAnswer>& answers, KzError** error) {
    return step_request(
        where, kPreemptCode, id,
        [](NetStream& s, string& name) {
            string preempting;
            int adapter = 0;
            return s.route(name) && s.route(preempting) && s.route(adapter);
        },
        preempt_refusal, answers, error);
}

bool check(const Target& where, const string& job_id, long long submitted, int& answer, KzError** error) {
    string host;
    string job;
    int step = -1;
    // A step id is refused although it parses, because this request concerns a whole job: h1.12
    // passes, while h1.12.3 gives error -2 before a connection is opened.
    if (!normalise(job_id, host, job, step) || step >= 0) {
        *error = new KzError(-2, 1, nullptr, "\"%s\" is not a job id.", job_id.data());
        return false;
    }
    std::vector<int> codes;
    if (!exchange(
            where, kCheckCode, job,
            [&](NetStream& s) {
                int when = static_cast<int>(submitted);
                return s.route(job) && s.route(when);
            },
            codes, error)) {
        return false;
    }
    // exchange returned true, so codes holds at least one entry. Later entries are ignored, and
    // judging the value is left to the caller.
    answer = codes[0];
    return true;
}

bool central_manager(int port, Target& out, KzError** error) {
    KzConfigSchedd config;
    const bool read = config.readConfiguration() == 1;
    const KzStanza* values = read ? KzConfig::local_values() : nullptr;
    if (values != nullptr) {
        Vector<string> managers;
        values->get_list(KW_CENTRAL_MANAGER_LIST, managers);
        if (managers.size() > 0) {
            out.host = managers[0];
        }
    }
    if (out.host.empty()) {
        *error =
            new KzError(-5, 1, nullptr, "The central manager is not known from the cluster configuration.");
        return false;
    }
    out.port = port > 0 ? port : values->get_int(KW_NEGOTIATOR_STREAM_PORT);
    if (out.port <= 0 || out.port > 65535) {
        *error =
            new KzError(-5, 1, nullptr,
                        "The port of the central manager on %s is not known from the cluster configuration.",
                        out.host.data());
        return false;
    }
    return true;
}

namespace {

KzError* central_refusal(int request, int code, const string& step) {
    // Answers -4 and -5 become errors -7 and -6, the numbers used above for a wrong state and for
    // a failed connection; -1 to -3 keep theirs. request selects only the wording, not the number.
    switch (code) {
        case -1:
            return new KzError(-1, 1, nullptr, "The central manager could not read the request for %s.",
                               step.data());
        case -2:
            return new KzError(-2, 1, nullptr, "The central manager knows no job or step %s.", step.data());
        case -3:
            return new KzError(
                -3, 1, nullptr,
                request == PRIORITY || request == RELEASE || request == START_DATE
                    ? "You may not control %s: it is not your job (or only an administrator may)."
                    : "You may not control %s: only an administrator may.",
                step.data());
        case -4:
            return new KzError(-7, 1, nullptr,
                               request == RELEASE ? "%s is not held (or has ended): it was not released."
                               : request == EXTEND
                                   ? "%s has no wall-clock limit (or has ended): it was not extended."
                               : request == START_DATE
                                   ? "%s has ended, or the date is not one of 0 to 2147483647: its start "
                                     "date was not set."
                                   : "%s has ended.",
                               step.data());
        case -5:
            return new KzError(-6, 1, nullptr, "The central manager cannot reach the job manager of %s.",
                               step.data());
        default:
            return new KzError(code, 1, nullptr, "The central manager refused %s (answer %d).", step.data(),
                               code);
    }
}

}  // namespace

bool central_request(const Target& where, int request, const string& id, long long value,
                     std::vector<StepAnswer>& answers, KzError** error) {
    string name;
    string job;
    int step = -1;
    if (!request_name(id, name, job, step, error)) {
        return false;
    }
    std::vector<int> codes;
    // exchange addresses the job manager by default, so KIND_CENTRAL_MANAGER is given explicitly.
    // The reader is needed because each answer brings its step name along with the code, so no
    // name is derived from a position as in step_request.
    return exchange(
        where, kCentralRequestCode, name,
        [&](NetStream& s) {
            int r = request;
            long long v = value;
            return s.route(r) && s.route(name) && s.route(v);
        },
        codes, error, KIND_CENTRAL_MANAGER,
        [&](NetStream& s) {
            StepAnswer a;
            // A record cut short ends the answers. Those pushed before it are kept, and the
            // request still returns true when there was at least one.
            if (!s.route(a.step) || !s.route(a.code)) {
                return false;
            }
            if (a.code != 1) {
                a.error = central_refusal(request, a.code, a.step);
            }
            answers.push_back(a);
            return true;
        });
}

bool relay_target(const string& host, int port, Target& out, KzError** error) {
    // An empty host means this machine, under the name that KzConfig gives it.
    out.host = host.empty() ? KzConfig::local_host_name() : host;
    return port_of(port, out, error);
}

bool remote_command(const Target& where, CmdParms* parms, KzError** error) {
    std::vector<int> codes;
    // type_name serves only as the label in exchange's error texts; what travels is parms itself,
    // routed as an Element.
    if (!exchange(
            where, kRemoteCmdCode, string(parms->type_name()),
            [&](NetStream& s) {
                Element* e = parms;
                return s.route(e) != 0;
            },
            codes, error)) {
        return false;
    }
    // 0 is the good answer here, unlike the 1 that step requests look for. True therefore says
    // that the job manager read the command, not how the command went.
    if (codes[0] != 0) {
        *error = new KzError(-1, 1, nullptr, "The job manager on %s could not read the remote command (%d).",
                             where.host.data(), codes[0]);
        return false;
    }
    return true;
}

// Error pointers taken from answers earlier are dangling after this call. The request functions
// append to answers and do not clear it, so releasing between two requests also keeps their
// results apart.
void release(std::vector<StepAnswer>& answers) {
    for (StepAnswer& a : answers) {
        delete a.error;
        a.error = nullptr;
    }
    answers.clear();
}

}  // namespace kz_job_control
