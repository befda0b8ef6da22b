/*
 * Moves the jobs of a spool directory's job queue to the job manager of another host. For each
 * entry of params, move_one reads the queue, fences the job managers its jobs name, opens one
 * listener and then handles the jobs one after another. A job goes out through send_job, its
 * outcome comes back on a separate connection to the listener, and forget_job then removes it from
 * the old spool. That removal waits for a report with result 0, so a job that fails earlier stays
 * in the old queue. The callback hears of each job's outcome, and the return code sums them up.
 */
#include "kzrapi/api/MoveSpool.h"

#include <fcntl.h>
#include <glob.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kzrapi/api/ResourceManagerApi.h"
#include "kzrapi/base/KzError.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/file/JobQueue.h"
#include "kzrapi/file/SpoolFiles.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/Authenticate.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/stream/NetFile.h"

// Seconds to wait for the report of a job the target has stored, counted anew for each job. When
// they run out the job counts as not moved and stays in the old queue.
int kzr_move_spool_report_wait = 600;

namespace {

constexpr const char* kLabel = "kzr_move_spool";
constexpr const char* kCmd = "kzrmovespool";
// Used in both directions: as the command send_job opens with, and as the code take() expects in a
// report.
constexpr int kCode = 156;

// One job's outcome as the target's job manager reported it.
struct Report {
    // Tells a report with result 0 from no report at all, since result is 0 in both cases.
    bool arrived = false;
    int result = 0;
    string text;
};

// The listener the target's job manager reports to: any address, a port of the kernel's choosing.
class ReportListener {
public:
    ~ReportListener() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool open() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, which makes bind() choose one; getsockname()
        // then writes the chosen port back into the same structure.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return false;
        }
        port_ = ntohs(a.sin_port);
        return true;
    }
    int port() const { return port_; }

    // Waits up to seconds for the report of job from root on host; reports from anyone else, and reports
    // of other jobs, are read and dropped.
    Report wait(const string& job, const string& host, int seconds) {
        Report r;
        // The deadline is fixed once, so dropped connections and interrupted polls use up the time
        // instead of starting it again.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return r;
            }
            pollfd p{fd_, POLLIN, 0};
            // poll() takes milliseconds: a wait of 600 seconds starts as at most 600000 here and
            // shrinks with each round.
            int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // A timeout and a poll error end alike, with arrived still false.
            if (n <= 0) {
                return r;
            }
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                continue;
            }
            if (take(c, job, host, r)) {
                return r;
            }
        }
    }

private:
    // Handles one incoming connection: authentication, the exchange of version and kind, then the
    // report. r is filled only after every check has passed, so a false return leaves it untouched
    // and wait() goes on listening.
    static bool take(int fd, const string& job, const string& host, Report& r) {
        NetRecordStream s(new FileDesc(fd));
        s.set_timeout(30);
        s.decode();
        PeerIdentity who;
        int version = 0;
        int kind = 0;
        bool ok = s.skiprecord() && authenticate_incoming(s, &who, "connection") == 1 && s.route(version) &&
                  s.route(kind);
        // The job manager of the target host is root there; nobody else reports a move.
        bool trusted = ok && who.uid() == 0 && Machine::nameCompare(who.host().data(), host.data()) == 0;
        s.encode();
        int answer = trusted ? 1 : 0;
        int my_version = KZ_PROTOCOL_VERSION;
        int my_kind = KIND_COMMAND;
        // The !trusted test comes last so that a refused sender still gets its 0 before the
        // conversation ends; an accepted one gets 1, the version and the kind.
        if (!s.route(answer) || (trusted && (!s.route(my_version) || !s.route(my_kind))) ||
            !s.endofrecord(1) || !trusted) {
            return false;
        }
        s.decode();
        unsigned int word = 0;
        string id;
        int data_kind = 0;
        int result = 0;
        string text;
        int final_flag = 0;
        // Only the low 24 bits of the word hold the code, so the top byte is masked off before
        // comparing. data_kind and final_flag are not used afterwards, but a record that lacks
        // them is dropped.
        if (!s.skiprecord() || !s.route(word) || (word & 0xffffffu) != kCode || !s.route(id) ||
            !s.route(data_kind) || !s.route(result) || !s.route(text) || !s.route(final_flag)) {
            return false;
        }
        if (id != job) {
            return false;
        }
        r.arrived = true;
        r.result = result;
        r.text = text;
        return true;
    }

    int fd_ = -1;
    int port_ = 0;
};

// Leaves the stream decoding, so a caller that routes something out next must call encode() first.
// The result says whether a number was read, not whether it was a good one; callers compare it
// with 1.
bool read_ack(NetRecordStream& s, int& value) {
    s.decode();
    return s.skiprecord() && s.route(value);
}

// Sends one job to the target's job manager: true when it stored the job (its report follows on the
// listener). why says what went wrong otherwise.
bool send_job(Job& job, const string& dir, const string& target, int port, int listener_port,
              const string& old_host, int last, string& why) {
    std::unique_ptr<ClientStream> s(Connection::openStream(target.data(), port, nullptr, &why));
    if (!s) {
        return false;
    }
    unsigned int word = kz_route_word(KIND_COMMAND, KIND_SCHEDD, kCode);
    s->encode();
    s->set_command(word);
    string old = old_host;
    int api_port = listener_port;
    int ack = -1;
    // The opening record announces the move before the job itself: whether this is the last job,
    // the port for the report and the host the job comes from. The job follows only after an
    // acknowledgement of 1.
    if (!s->route(word) || !s->route(last) || !s->route(api_port) || !s->route(old) || !s->endofrecord(1) ||
        !read_ack(*s, ack) || ack != 1) {
        why = ack == -1 ? "the Kelda_schedd refused the request" : "the request could not be sent";
        return false;
    }
    s->encode();
    Element* e = &job;
    ack = -1;
    if (!s->route(e) || !s->endofrecord(1) || !read_ack(*s, ack)) {
        why = "the job could not be sent";
        return false;
    }
    if (ack != 1) {
        why = "the Kelda_schedd did not take the job (" + string(std::to_string(ack).c_str()) + ")";
        return false;
    }
    // A job whose apiFlag is 1 skips this whole block, including the acknowledgement of the
    // executables, and goes straight to the final one. Both sides must agree on this, or one would
    // wait for a record the other never sends.
    if (job.apiFlag() != 1) {
        for (int i = 0; i < job.executableCount(); ++i) {
            string path = spool_file_name(dir, job.number(), "ickpt", i);
            NetFile f(path.data(), *s);
            if (f.send() < 0) {
                why = "the executable " + path + " could not be sent: " + std::strerror(errno);
                return false;
            }
        }
        // One acknowledgement covers all the executables, and it is read even when the count is 0.
        if (!read_ack(*s, ack) || ack != 1) {
            why = "the Kelda_schedd did not take the executables";
            return false;
        }
        string jcf = spool_file_name(dir, job.number(), "jcf", -1);
        // A command file that is missing or unreadable does not fail the move: flag 0 tells the
        // receiver that no file follows. After a file there is no acknowledgement of its own; the
        // final one covers it.
        int flag = ::access(jcf.data(), R_OK) == 0 ? 1 : 0;
        s->encode();
        if (!s->route(flag) || !s->endofrecord(1)) {
            why = "the job command file could not be sent";
            return false;
        }
        if (flag != 0) {
            NetFile f(jcf.data(), *s);
            if (f.send() < 0) {
                why = "the job command file " + jcf + " could not be sent: " + std::strerror(errno);
                return false;
            }
        }
    }
    if (!read_ack(*s, ack) || ack != 1) {
        why = "the Kelda_schedd did not store the job";
        return false;
    }
    s->encode();
    // The job is stored by now, so a failure to send the closing word is ignored.
    unsigned int end = kz_route_word(KIND_COMMAND, KIND_SCHEDD, 0);
    if (s->route(end)) {
        s->endofrecord(1);
    }
    return true;
}

// Takes a moved job out of the old spool: its record first (synced, so a returning job manager no longer
// has it), then its files.
bool forget_job(JobQueue& queue, Job& job, const string& dir) {
    // When the record cannot be removed the files are left alone, so a job still in the queue
    // keeps them. Failures to remove files further down are not reported.
    if (queue.terminate(job) < 0) {
        return false;
    }
    int n = job.number();
    for (const char* kind : {"ickpt", "ckpt"}) {
        remove_spool_files(dir, n, kind);
    }
    ::unlink(spool_file_name(dir, n, "jcf", -1).data());
    ::unlink(spool_file_name(dir, n, "cred", -1).data());
    return true;
}

void report(KzrMoveSpoolCallback callback, const string& job, int failed, const string& text) {
    if (callback == nullptr) {
        return;
    }
    // The text goes in as an argument of "%s", so a percent sign in it is not read as a format.
    void* handle = new KzError(1, 1, nullptr, "%s", text.data());
    // A modifiable copy for the callback; the 1 added to the length takes in the terminating null.
    std::vector<char> id(job.data(), job.data() + job.length() + 1);
    // The callback gets the address of the handle, so it may consume the error with kzr_error,
    // which sets the handle to null. The delete below then does nothing; otherwise it frees the
    // error here.
    callback(id.data(), failed, &handle);
    delete static_cast<KzError*>(handle);
}

// Returns 0 when every job was moved or the queue was empty, else 1. A failure before the first
// job is sent also sets *error, while the failure of a single job is told through the callback
// alone.
int move_one(void* handle, KzrMoveSpoolParms& parms, KzrMoveSpoolCallback callback, KzError** error) {
    string target(parms.hosts[0]);
    string dir(parms.directory);
    std::unique_ptr<JobQueue> queue;
    string path = dir + "/job_queue";
    try {
        queue = std::make_unique<JobQueue>(
            path.data(), O_RDWR, 0660, [](const char*) {}, JobQueue::JOB_QUEUE);
    } catch (KzError* e) {
        if (error != nullptr) {
            *error = new KzError(1, 1, e, "%s: The job queue of %s cannot be opened.", kCmd, dir.data());
        } else {
            delete e;
        }
        return 1;
    }
    // The whole list is taken before anything is sent: the fencing needs all the owners, the last
    // flag needs the count, and forget_job later changes the queue.
    std::vector<Ref<Job>> jobs;
    for (Job* j : queue->scan()) {
        jobs.emplace_back(j, kLabel);
    }
    if (jobs.empty()) {
        return 0;
    }
    // Every job manager the jobs name is fenced before any job leaves.
    std::set<std::string> owners;
    for (Ref<Job>& j : jobs) {
        // The set drops repeats, so five jobs from two hosts lead to two fence requests.
        owners.insert(j->scheddHost().data());
    }
    for (const std::string& owner : owners) {
        string why;
        if (Machine::nameCompare(owner.c_str(), target.data()) == 0) {
            why = "The jobs of a Kelda_schedd are not moved to that Kelda_schedd.";
        } else {
            KzError* fence_error = nullptr;
            int answer = kzr_fence_schedd(handle, owner.c_str(), 1, &fence_error);
            switch (answer) {
                case KZR_FENCE_DONE:
                    break;
                case KZR_FENCE_NOT_ADMINISTRATOR:
                    why = "Only a Keldane administrator may fence a Kelda_schedd.";
                    break;
                case KZR_FENCE_JOB_MANAGER_UP:
                    why =
                        "The resource manager holds the Kelda_schedd as up; only a Kelda_schedd that is down "
                        "is fenced.";
                    break;
                case KZR_FENCE_NOT_CONFIGURED:
                    why = "The host is not a machine of the configuration.";
                    break;
                case KZR_FENCE_NOT_RECORDED:
                    why = "The resource manager cannot record the fence.";
                    break;
                default:
                    // Any other answer shows the text of the returned error if there is one. The
                    // text is put into why before the error is deleted below.
                    why = fence_error != nullptr ? fence_error->text()
                                                 : string("The resource manager did not answer.");
                    break;
            }
            delete fence_error;
        }
        // An empty why means this owner is fenced; otherwise the reason becomes the cause inside
        // the error returned.
        if (!why.empty()) {
            if (error != nullptr) {
                *error = new KzError(0x83, 1, new KzError(1, 1, nullptr, "%s", why.data()), 58, 10,
                                     "%1$s: 8393-730 The Kelda_schedd on host %2$s is not fenced.\n", kCmd,
                                     owner.c_str());
            }
            return 1;
        }
    }
    // Must be open before the first send_job, because its port goes out in the opening record of
    // each job.
    ReportListener listener;
    if (!listener.open()) {
        if (error != nullptr) {
            *error =
                new KzError(1, 1, nullptr, "%s: No port can be opened for the job managers' reports: %s.",
                            kCmd, std::strerror(errno));
        }
        return 1;
    }
    const KzStanza* where = KzConfig::get_stanza(target, KZ_MACHINE_STANZA);
    // The target's own machine stanza is preferred, then the cluster's; 9605 serves only when
    // there is neither.
    if (where == nullptr) {
        where = KzConfig::this_cluster;
    }
    int port = where != nullptr ? where->get_int(KW_SCHEDD_STREAM_PORT) : 9605;
    int rc = 0;
    for (size_t i = 0; i < jobs.size(); ++i) {
        Job& job = *jobs[i];
        // With three jobs the flag is 0, 0 and 1.
        int last = i + 1 == jobs.size() ? 1 : 0;
        string why;
        bool stored = send_job(job, dir, target, port, listener.port(), job.scheddHost(), last, why);
        // A refusal is reported too, at once; a stored job's report follows its announcements.
        Report r = listener.wait(job.id(), target, stored ? kzr_move_spool_report_wait : 5);
        // All three must hold before the old copy is removed: the target stored the job, its
        // report came in time, and the result is 0.
        bool moved = stored && r.arrived && r.result == 0;
        if (moved && !forget_job(*queue, job, dir)) {
            moved = false;
            r.text = string(kCmd) + ": The job " + job.id() + " cannot be taken out of the job queue of " +
                     dir + ": " + std::strerror(errno) + "\n";
        } else if (!r.arrived) {
            // Without a report the text is made here, from the timeout or from send_job's reason.
            // A report that did arrive keeps the target's own text, even for a refused job.
            r.text = string(kCmd) + ": " +
                     (stored ? "The Kelda_schedd on host " + target + " did not report the end of the move."
                             : why) +
                     "\n";
        }
        if (!moved) {
            // One failed job does not stop the loop; the remaining ones are still tried.
            rc = 1;
        }
        report(callback, job.id(), moved ? 0 : 1, r.text);
    }
    return rc;
}

}  // namespace

int kzr_move_spool(void* handle, void** params, KzrMoveSpoolCallback callback, KzError** error) {
    if (handle == nullptr || params == nullptr) {
        if (error != nullptr) {
            *error = new KzError(1, 1, nullptr, "kzr_move_spool: bad arguments");
        }
        return -1;
    }
    int rc = 0;
    // params is an array ended by a null pointer. Entries are checked as they are reached, so a -1
    // for a bad one can come after earlier entries were already moved.
    for (void** p = params; *p != nullptr; ++p) {
        auto* parms = static_cast<KzrMoveSpoolParms*>(*p);
        if (parms->hosts == nullptr || parms->hosts[0] == nullptr || parms->directory == nullptr) {
            if (error != nullptr) {
                *error = new KzError(1, 1, nullptr, "kzr_move_spool: bad arguments");
            }
            return -1;
        }
        if (move_one(handle, *parms, callback, error) != 0) {
            rc = 1;
            // An error set by move_one ends the run, while an entry with only failed jobs lets the
            // next one start. *error is tested but not cleared here, so the caller should pass it
            // in as null.
            if (error != nullptr && *error != nullptr) {
                break;
            }
        }
    }
    return rc;
}

// Consumes the error behind the handle and returns a copy of its text, which the caller releases
// with free(). The handle is set to null, so a second call returns null. If the copy cannot be
// allocated the result is null too, but the error is still deleted.
char* kzr_error(void** report, int print) {
    if (report == nullptr || *report == nullptr) {
        return nullptr;
    }
    auto* e = static_cast<KzError*>(*report);
    char* text = ::strdup(e->text().data());
    if (print != 0 && text != nullptr) {
        dprintfx(3, "%s", text);
    }
    delete e;
    *report = nullptr;
    return text;
}
