/*
 * Keeps one stream per other machine of a parallel step and turns what arrives on it into exit
 * statuses and failures. start() uses ask() to send the order, read the int answer and reply go or
 * no-go, and it keeps the open descriptor in nodes_. poll() then cuts the incoming bytes into
 * lines and hands them to take_line(), which fills in the node until it is over. A node whose
 * connection breaks stays in nodes_ without a descriptor, and the next poll() orders it again
 * through retake(). closeAll() sends the stop record, and result() reduces the exits and failures
 * to one status.
 */
#include "peers/starter/RemoteTasks.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/net/Connection.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/net/StarterWire.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/stream/RouteWord.h"

namespace starter {

namespace {

// The top bit of a record mark says that the fragment is the record's last; the other 31 bits are
// its length. A record of one int therefore begins with 0x80000004.
constexpr uint32_t kLastFragment = 0x80000000u;

bool wait_readable(int fd, int timeout_ms) {
    struct pollfd p {
        fd, POLLIN, 0
    };
    int rc;
    while ((rc = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    // True also for a hang-up or an error, which poll() reports without being asked; the read that
    // follows then tells which it was.
    return rc > 0;
}

// The time-out bounds each wait, not the whole read, so bytes that trickle in can take longer in
// all. After false, part of the bytes may already be consumed, so the stream has lost its place
// and callers give it up.
bool read_exactly(int fd, void* to, size_t n, int timeout_ms) {
    auto* p = static_cast<char*>(to);
    while (n > 0) {
        if (!wait_readable(fd, timeout_ms)) {
            return false;
        }
        ssize_t got = ::read(fd, p, n);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

bool write_int_record(int fd, int value) {
    uint32_t words[2] = {htonl(kLastFragment | 4u), htonl(static_cast<uint32_t>(value))};
    // send() in place of write(), because MSG_NOSIGNAL turns a peer that has gone into an error
    // return, where SIGPIPE would by default end the process; fd must be a socket. The value 1
    // goes out as 80 00 00 04 00 00 00 01, and a short send counts as failure.
    return ::send(fd, words, sizeof words, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof words);
}

bool read_int_record(int fd, int& value, int timeout_ms) {
    uint32_t mark = 0;
    if (!read_exactly(fd, &mark, sizeof mark, timeout_ms)) {
        return false;
    }
    mark = ntohl(mark);
    const uint32_t length = mark & ~kLastFragment;
    // One fragment holding the int (and nothing a record of one int could not hold).
    if ((mark & kLastFragment) == 0 || length < 4 || length > 64) {
        return false;
    }
    char body[64];
    // The whole fragment is read although only its first four bytes are used, so that the next
    // read starts at what follows the record. A failure leaves value as it was.
    if (!read_exactly(fd, body, length, timeout_ms)) {
        return false;
    }
    uint32_t v = 0;
    std::memcpy(&v, body, sizeof v);
    value = static_cast<int>(ntohl(v));
    return true;
}

bool read_record(int fd, std::string& bytes, int timeout_ms) {
    constexpr uint32_t kMost = 64 * 1024;
    bytes.clear();
    for (;;) {
        uint32_t mark = 0;
        if (!read_exactly(fd, &mark, sizeof mark, timeout_ms)) {
            return false;
        }
        mark = ntohl(mark);
        const uint32_t length = mark & ~kLastFragment;
        // Tested before the resize, so that a mark announcing up to 2 GiB cannot make the buffer
        // grow that far. The limit holds for the fragments together: 40 KiB followed by 30 KiB is
        // refused.
        if (length > kMost || bytes.size() + length > kMost) {
            return false;
        }
        const size_t at = bytes.size();
        bytes.resize(at + length);
        // An empty fragment is legal and adds nothing; without the length test a zero-byte read
        // would still go through &bytes[at] at the end of the string.
        if (length > 0 && !read_exactly(fd, &bytes[at], length, timeout_ms)) {
            return false;
        }
        if ((mark & kLastFragment) != 0) {
            return true;
        }
    }
}

bool parse_string_and_int(const std::string& bytes, std::string& text, int& value) {
    auto word = [&](size_t at, uint32_t& w) {
        if (at + 4 > bytes.size()) {
            return false;
        }
        std::memcpy(&w, bytes.data() + at, 4);
        w = ntohl(w);
        return true;
    };
    uint32_t length = 0;
    if (!word(0, length) || length > bytes.size()) {
        return false;
    }
    // XDR pads a string to a multiple of four bytes. A length of 5 gives 8, so the int stands at
    // offset 12 and the record needs at least 16 bytes. The outputs are set only after these
    // checks, so a refused record leaves them alone.
    const size_t padded = (static_cast<size_t>(length) + 3) / 4 * 4;
    uint32_t v = 0;
    if (4 + padded + 4 > bytes.size() || !word(4 + padded, v)) {
        return false;
    }
    text.assign(bytes.data() + 4, length);
    value = static_cast<int>(v);
    return true;
}

}  // namespace starter

namespace {

// Attempts at one host, one second apart, before its order counts as failed.
constexpr int kAttempts = 10;
// How long one host may take to answer.
constexpr int kAnswerMs = 30000;

long long monotonic_seconds() {
    // The monotonic clock keeps the retake window and the one-second spacing right when the time
    // of day is changed.
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec);
}

// Opens the connection to host's execution daemon and asks for 130 with the step id: the descriptor, or
// -1 with the reason (-2 when the host answered that it holds no starter of the step or the step has ended
// there).
int ask(const std::string& host, const std::string& step_id, bool go, std::string& why) {
    int port = MachineQueues::daemonPortOf(string(host.c_str()), MachineQueues::kStartd, SOCKET_STREAM);
    string reason;
    std::unique_ptr<ClientStream> s(Connection::openStream(host.c_str(), port, nullptr, &reason));
    if (!s) {
        why = "cannot connect to its execution daemon (port " + std::to_string(port) +
              "): " + std::string(reason.data(), reason.length());
        return -1;
    }
    unsigned int word = kz_route_word(KIND_STARTER, KIND_STARTD, StarterWire::SPAWN_PARALLEL_TASK_MANAGER);
    string id(step_id.c_str());
    s->encode();
    s->set_command(word);
    if (!s->route(word) || !s->route(id) || !s->endofrecord(1)) {
        why = std::string("cannot send the order to its execution daemon: ") + std::strerror(errno);
        return -1;
    }
    // The descriptor is taken out of the stream because plain reads and text lines follow the
    // order. From here on each failing path has to close it itself.
    int fd = s->file()->release();
    int answer = 0;
    if (!starter::read_int_record(fd, answer, kAnswerMs)) {
        why = "no answer from the step's starter there";
        ::close(fd);
        return -1;
    }
    if (answer != RemoteTasks::kTakesOrder) {
        why = answer == RemoteTasks::kNoStep ? "its execution daemon holds no such step"
              : answer == RemoteTasks::kStepEnded
                  ? "the step has ended there"
                  : "the step's starter there answered " + std::to_string(answer);
        ::close(fd);
        // The difference matters to retake(): -2 drops the node at once, while -1 lets it try
        // until the window has run out. start() treats both alike and tries again.
        return answer == RemoteTasks::kNoStep || answer == RemoteTasks::kStepEnded ? -2 : -1;
    }
    // Sent for a no-go too: the 0 tells the other starter that the tasks will not start, and the
    // open descriptor is still returned to the caller.
    if (!starter::write_int_record(fd, go ? 1 : 0)) {
        why = std::string("cannot tell the step's starter there to start: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

RemoteTasks::~RemoteTasks() {
    closeAll();
}

bool RemoteTasks::start(const std::string& step_id, const std::vector<std::string>& hosts, bool go,
                        std::string& why) {
    // An empty step_id_ also tells poll() that no tasks were ordered, so that a broken connection
    // is final and is not ordered again.
    if (go) {
        step_id_ = step_id;
    }
    // The hosts are ordered one after the other, and the first that fails ends the loop: later
    // hosts get no order, and the failed one never enters nodes_. The waits add up, as each
    // attempt may spend 30 seconds on the answer and nine one-second pauses lie between ten
    // attempts.
    for (const std::string& host : hosts) {
        Node node;
        node.host = host;
        std::string reason;
        for (int attempt = 1; attempt <= kAttempts; ++attempt) {
            node.fd = ask(host, step_id, go, reason);
            if (node.fd >= 0) {
                break;
            }
            dprintfx(D_ALWAYS, "Step %s: the tasks on %s cannot be started yet (attempt %d of %d): %s.\n",
                     step_id.c_str(), host.c_str(), attempt, kAttempts, reason.c_str());
            if (attempt < kAttempts) {
                ::sleep(1);
            }
        }
        if (node.fd < 0) {
            why = "the tasks on " + host + " could not be started: " + reason;
            return false;
        }
        dprintfx(
            D_ALWAYS,
            go ? "Step %s: the tasks on %s are starting.\n" : "Step %s: the tasks on %s will not start.\n",
            step_id.c_str(), host.c_str());
        nodes_.push_back(std::move(node));
    }
    return true;
}

void RemoteTasks::drop(Node& node, const std::string& why) {
    if (node.fd >= 0) {
        ::close(node.fd);
        node.fd = -1;
    }
    // The first reason stands: a node that is already over only has its descriptor closed, so a
    // later drop() cannot overwrite its outcome.
    if (!node.over) {
        node.over = true;
        node.failure = why;
        dprintfx(D_ALWAYS, "The tasks on %s: %s.\n", node.host.c_str(), why.c_str());
    }
}

void RemoteTasks::take_line(Node& node, const std::string& line) {
    dprintfx(D_ALWAYS, "The tasks on %s: %s\n", node.host.c_str(), line.c_str());
    if (line.rfind("tasks ", 0) == 0) {
        node.reported_tasks = true;
        // atoi stops at the blank after the count: "tasks 2 4711 4712" gives 2, and the pids are
        // not kept.
        node.task_count = std::atoi(line.c_str() + 6);
    } else if (line.rfind("exit ", 0) == 0) {
        int pid = 0;
        int status = 0;
        if (std::sscanf(line.c_str(), "exit %d %d", &pid, &status) == 2) {
            node.exits.emplace_back(pid, status);
        }
    } else if (line == "end") {
        // "end" alone is no proof of success. With "tasks 2" and one "exit" line the node counts
        // as failed; only a full set of exits leaves failure empty.
        if (!node.reported_tasks) {
            drop(node, "its tasks did not start");
        } else if (static_cast<int>(node.exits.size()) < node.task_count) {
            drop(node, "the end came before every task's exit");
        } else {
            node.over = true;
            if (node.fd >= 0) {
                ::close(node.fd);
                node.fd = -1;
            }
        }
    }
}

void RemoteTasks::retake() {
    const long long now = monotonic_seconds();
    for (Node& n : nodes_) {
        // Only nodes that lost their connection pass, each at most once a second. poll() sets
        // last_try to 0 on the loss so that the first attempt need not wait.
        if (n.over || n.fd >= 0 || n.lost_since == 0 || now - n.last_try < 1) {
            continue;
        }
        n.last_try = now;
        std::string reason;
        int fd = ask(n.host, step_id_, true, reason);
        if (fd >= 0) {
            dprintfx(D_ALWAYS, "Step %s: the tasks on %s are taken over by the starter there.\n",
                     step_id_.c_str(), n.host.c_str());
            n.fd = fd;
            n.lost_since = 0;
            // The new starter tells its lines from "tasks" on, so the old ones are forgotten. Kept
            // exits would be counted twice, and "end" could then pass with a task's exit still
            // lacking.
            n.pending.clear();
            n.reported_tasks = false;
            n.task_count = 0;
            n.exits.clear();
        } else if (fd == -2 || now - n.lost_since >= retake_seconds_) {
            drop(n, "the connection broke off before the tasks' end, and no starter there took them over (" +
                        reason + ")");
        }
    }
}

void RemoteTasks::poll(int timeout_ms) {
    retake();
    std::vector<struct pollfd> fds;
    // which[i] is the node behind fds[i]. The pointers hold because nothing in this function adds
    // to or removes from nodes_.
    std::vector<Node*> which;
    bool lost = false;
    for (Node& n : nodes_) {
        if (n.fd >= 0) {
            fds.push_back({n.fd, POLLIN, 0});
            which.push_back(&n);
        }
        lost = lost || (!n.over && n.fd < 0 && n.lost_since != 0);
    }
    if (fds.empty()) {
        // With no descriptor to wait on, a short sleep keeps a caller that loops until over() from
        // spinning. It is capped at 200 ms, so a timeout_ms of 1000 still comes back early for the
        // next retake().
        if (lost && timeout_ms > 0) {
            ::usleep(static_cast<useconds_t>(std::min(timeout_ms, 200)) * 1000);
        }
        return;
    }
    int rc = ::poll(fds.data(), fds.size(), timeout_ms);
    if (rc <= 0) {
        return;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
        Node& n = *which[i];
        if (fds[i].revents == 0) {
            continue;
        }
        char buf[4096];
        ssize_t got = ::read(n.fd, buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got <= 0) {
            if (step_id_.empty()) {
                drop(n, "the connection broke off before the tasks' end");
                continue;
            }
            // Its starter is gone: a recovery starter there may take the order again.
            dprintfx(D_ALWAYS,
                     "The tasks on %s: the connection broke off before their end; ordering them again.\n",
                     n.host.c_str());
            ::close(n.fd);
            n.fd = -1;
            n.lost_since = monotonic_seconds();
            n.last_try = 0;
            continue;
        }
        n.pending.append(buf, static_cast<size_t>(got));
        // A read may end inside a line: after "exit 12 0\nen" the "en" stays in pending for the
        // next read. The loop stops once a line has ended the node, and whatever follows is
        // ignored.
        for (size_t nl; !n.over && (nl = n.pending.find('\n')) != std::string::npos;) {
            std::string line = n.pending.substr(0, nl);
            n.pending.erase(0, nl + 1);
            take_line(n, line);
        }
    }
}

bool RemoteTasks::over() const {
    for (const Node& n : nodes_) {
        // A node that lost its connection is not over, so the step goes on waiting while retake()
        // still tries.
        if (!n.over) {
            return false;
        }
    }
    return true;
}

// Nodes that finished have no descriptor and keep their clean result; those cut off here get a
// failure. A second call, as from the destructor, finds nothing left to do.
void RemoteTasks::closeAll() {
    for (Node& n : nodes_) {
        if (n.fd >= 0) {
            // The stop record: the step ends (a connection closed without it may be ordered again by a
            // recovery starter here).
            starter::write_int_record(n.fd, 0);
            drop(n, "the step ended on its first machine");
        } else if (!n.over && n.lost_since != 0) {
            drop(n, "the step ended on its first machine");
        }
    }
}

// The value is a raw wait status, not an exit code: a task that exits with 3 gives 768. The first
// one that is not zero counts in the order of nodes_, not in time, and failed is set independently
// of it, so both can be reported.
int RemoteTasks::result(bool& failed, std::string& why) const {
    failed = false;
    int result = 0;
    for (const Node& n : nodes_) {
        if (!n.failure.empty() && !failed) {
            failed = true;
            why = "the tasks on " + n.host + ": " + n.failure;
        }
        for (const auto& e : n.exits) {
            if (result == 0 && e.second != 0) {
                result = e.second;
            }
        }
    }
    return result;
}
