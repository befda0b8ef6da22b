/*
 * Runs the starter's outgoing exchanges as blocking calls, one connection per call. An exchange
 * opens the stream, writes a route word and its body as one record, reads an integer answer where
 * the protocol has one, and closes with a route word of code 0. The helpers in the unnamed
 * namespace hold those shared steps, and the stream's unique_ptr releases the connection on every
 * return path. errno carries the cause of a failure from the stream calls to the reason text, so
 * it is cleared before an exchange starts.
 */
#include "peers/starter/StarterRequests.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kzrapi/lib/Vector.h"
#include "kzrapi/model/CkptParms.h"
#include "kzrapi/model/Context.h"
#include "kzrapi/model/Element.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/net/StarterWire.h"
#include "kzrapi/process/UserIdentity.h"
#include "kzrapi/stream/NetFile.h"
#include "kzrapi/stream/RouteWord.h"

namespace starter {

namespace {

// Relies on errno having been set to 0 before the failed call: a value still 0 then means the
// stream ended without a system error, and a stale value would name the wrong cause.
std::string errno_text() {
    return errno != 0 ? std::strerror(errno) : "the connection was closed";
}

// Opens a connection to the Unix path or to host:port.
std::unique_ptr<ClientStream> open(const std::string& path, const std::string& host, int port,
                                   std::string& why) {
    // An empty path selects TCP, and the host and port are unused otherwise. With path "", host
    // "n1" and port 9605 a failure reads "cannot connect to n1 port 9605: " and then the reason.
    string reason;
    ClientStream* s = path.empty() ? Connection::openStream(host.c_str(), port, nullptr, &reason)
                                   : Connection::openUnixStream(path.c_str(), nullptr, &reason);
    if (s == nullptr) {
        why = "cannot connect to " + (path.empty() ? host + " port " + std::to_string(port) : path) + ": " +
              std::string(reason.data(), reason.length());
    }
    return std::unique_ptr<ClientStream>(s);
}

// Writes the route word of code to the destination kind; the body follows.
bool begin(ClientStream& s, int destination, int code) {
    // Leaves the stream encoding with the record still open: the caller must route the body and
    // call endofrecord, or nothing completes the request.
    unsigned int word = kz_route_word(KIND_STARTER, destination, code);
    s.encode();
    s.set_command(word);
    return s.route(word) != 0;
}

// Code 0 ends the connection.
void end(ClientStream& s, int destination) {
    // The result is dropped on purpose, since the exchange has already been decided when this is
    // called and a failed goodbye must not change it.
    if (begin(s, destination, 0)) {
        s.endofrecord(1);
    }
}

// Turns the stream from writing to reading, so the request's record must be ended first. True only
// says that an integer arrived; judging its value is left to the caller.
bool answer(ClientStream& s, int& value) {
    s.decode();
    errno = 0;
    return s.skiprecord() && s.route(value);
}

}  // namespace

// Has three outcomes: false for a failed exchange, true with found false when the daemon has no
// such step, and true with found true once the job is read and acknowledged. The caller must test
// both.
bool fetch_job(const std::string& startd_path, const std::string& step_id, Ref<Job>& job, bool& found,
               std::string& why) {
    found = false;
    auto s = open(startd_path, "", 0, why);
    if (!s) {
        return false;
    }
    string id(step_id.c_str());
    errno = 0;
    if (!begin(*s, KIND_STARTD, StarterWire::SEND_JOB_STEP) || !s->route(id) || !s->endofrecord(1)) {
        why = "cannot ask for the step: " + errno_text();
        return false;
    }
    int reply = -1;
    if (!answer(*s, reply)) {
        why = "no answer to the request for the step: " + errno_text();
        return false;
    }
    // A refusal is a completed exchange: a reply of 0 closes the connection properly and returns
    // true, with found still false.
    if (reply != 1) {
        end(*s, KIND_STARTD);
        return true;
    }
    Element* e = nullptr;
    errno = 0;
    // The job is read under the command word it was written with.
    s->set_command(StarterWire::kSendJobStepWord);
    if (!s->skiprecord()) {
        why = "the job did not arrive: " + errno_text();
        return false;
    }
    if (!Element::route_decode(*s, e) || e == nullptr) {
        why = "the job could not be read: " + errno_text();
        kz_discard_received(e);
        return false;
    }
    Job* j = dynamic_cast<Job*>(e);
    if (j == nullptr) {
        why = "the execution daemon sent something other than a job";
        kz_discard_received(e);
        return false;
    }
    j->adoptSteps();
    // job is filled before the acknowledgement goes out, so it can be set although the function
    // returns false; found is the sign that the hand-over is complete.
    job = Ref<Job>(j, "starter job");
    int pid = static_cast<int>(::getpid());
    s->encode();
    if (!s->route(pid) || !s->endofrecord(1)) {
        why = "cannot acknowledge the job: " + errno_text();
        return false;
    }
    found = true;
    end(*s, KIND_STARTD);
    return true;
}

bool send_switch_table_failure(const std::string& startd_path, const std::string& adapter,
                               const std::vector<int>& windows, std::string& why) {
    auto s = open(startd_path, "", 0, why);
    if (!s) {
        return false;
    }
    string name(adapter.c_str());
    Vector<int> ids(0, 5);
    for (int w : windows) {
        ids.insert(w);
    }
    errno = 0;
    if (!begin(*s, KIND_STARTD, 92) || !s->route(name) || !s->route(ids) || !s->endofrecord(1)) {
        why = "cannot report the failed windows: " + errno_text();
        return false;
    }
    // The answer is awaited as proof that the report was read; its value is not checked.
    int ack = -1;
    if (!answer(*s, ack)) {
        why = "no answer to the report of the failed windows: " + errno_text();
        return false;
    }
    end(*s, KIND_STARTD);
    return true;
}

bool send_status(const std::string& startd_path, const std::string& step_id, Status& status, int& ack,
                 std::string& why) {
    ack = 0;
    // The status is encoded before connecting, so a status that cannot be encoded costs no
    // connection. The buffer belongs to this function from here on and has to be freed on both the
    // failed connection and the sent path.
    datum d{nullptr, 0};
    if (!StarterWire::encodeStatusBuffer(status, &d)) {
        why = "cannot encode the status";
        return false;
    }
    auto s = open(startd_path, "", 0, why);
    if (!s) {
        std::free(d.dptr);
        return false;
    }
    string id(step_id.c_str());
    errno = 0;
    bool sent =
        begin(*s, KIND_STARTD, StarterWire::JOB_STATUS) && s->route(id) && s->route(&d) && s->endofrecord(1);
    std::free(d.dptr);
    if (!sent) {
        why = "cannot send the status: " + errno_text();
        return false;
    }
    // An ack of -1 still returns true, because the exchange itself worked; the caller has to look
    // at ack.
    if (!answer(*s, ack)) {
        why = "no answer to the status: " + errno_text();
        return false;
    }
    end(*s, KIND_STARTD);
    return true;
}

bool send_tasks_terminated(const std::string& startd_path, const std::string& step_id, std::string& why) {
    auto s = open(startd_path, "", 0, why);
    if (!s) {
        return false;
    }
    string id(step_id.c_str());
    errno = 0;
    if (!begin(*s, KIND_STARTD, StarterWire::USER_TASKS_TERMINATED) || !s->route(id) || !s->endofrecord(1)) {
        why = "cannot send the end of the tasks: " + errno_text();
        return false;
    }
    // Waiting here means the daemon has taken the message before the caller goes on; any integer
    // counts as the answer.
    int reply = 0;
    if (!answer(*s, reply)) {
        why = "no answer to the end of the tasks: " + errno_text();
        return false;
    }
    end(*s, KIND_STARTD);
    return true;
}

bool send_ckpt_update(const std::string& startd_path, CkptUpdateData& update, std::string& why) {
    auto s = open(startd_path, "", 0, why);
    if (!s) {
        return false;
    }
    errno = 0;
    Element* e = &update;
    if (!begin(*s, KIND_STARTD, 93) || !s->route(e) || !s->endofrecord(1)) {
        why = "cannot send the checkpoint update: " + errno_text();
        return false;
    }
    // With no answer to read, true means only that the record was written, not that the daemon
    // acted on it.
    end(*s, KIND_STARTD);
    return true;
}

bool send_available(const std::string& startd_path, int pid, std::string& why) {
    auto s = open(startd_path, "", 0, why);
    if (!s) {
        return false;
    }
    errno = 0;
    if (!begin(*s, KIND_STARTD, 129) || !s->route(pid) || !s->endofrecord(1)) {
        why = "cannot announce the starter: " + errno_text();
        return false;
    }
    end(*s, KIND_STARTD);
    return true;
}

bool fetch_executable(const std::string& host, int port, const std::string& step_id, const std::string& path,
                      uid_t uid, gid_t gid, bool& spooled, std::string& why) {
    spooled = false;
    auto s = open("", host, port, why);
    if (!s) {
        return false;
    }
    string id(step_id.c_str());
    errno = 0;
    if (!begin(*s, KIND_SCHEDD, 59) || !s->route(id) || !s->endofrecord(1)) {
        why = "cannot ask for the executable: " + errno_text();
        return false;
    }
    int code = -1;
    if (!answer(*s, code)) {
        why = "no answer to the request for the executable: " + errno_text();
        return false;
    }
    // Any answer but 1 means no file follows, so path is left untouched and the call succeeds with
    // spooled false.
    if (code != 1) {
        end(*s, KIND_SCHEDD);
        return true;
    }
    // The file is made by the owner, in the owner's directory.
    if (setEuid(uid) != 0) {
        why = std::string("cannot act as the owner: ") + std::strerror(errno);
        return false;
    }
    NetFile file(path.c_str(), *s);
    errno = 0;
    // The file's byte count starts the next record.
    long long got = s->skiprecord() ? file.receiveFile(0700) : -1;
    // Saved because unsetEuid may change errno before the reason is built. The identity is
    // restored ahead of the error check, so success and failure both leave this point with the
    // starter's own.
    int err = errno;
    unsetEuid();
    if (got < 0) {
        errno = err;
        why = "cannot receive the executable into " + path + ": " + errno_text();
        return false;
    }
    // Runs after the return to the starter's own identity, as setting owner and group can need
    // root. lchown changes a symbolic link itself rather than its target.
    if (::lchown(path.c_str(), uid, gid) != 0) {
        why = "cannot give the executable " + path + " to its owner: " + std::strerror(errno);
        return false;
    }
    spooled = true;
    end(*s, KIND_SCHEDD);
    return true;
}

bool send_mpich_ready(const std::string& host, int port, const std::string& step_id, int master_port,
                      std::string& why) {
    auto s = open("", host, port, why);
    if (!s) {
        return false;
    }
    string id(step_id.c_str());
    int value = master_port;
    errno = 0;
    if (!begin(*s, KIND_SCHEDD, 164) || !s->route(id) || !s->route(value) || !s->endofrecord(1)) {
        why = "cannot send the master port: " + errno_text();
        return false;
    }
    // No answer is read, so true says only that the port was sent.
    end(*s, KIND_SCHEDD);
    return true;
}

}  // namespace starter
