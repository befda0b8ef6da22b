/*
 * Listens on a TCP port and serves the connections that arrive, one after the other, until an
 * outcome is known or the time is up. serve() accepts a connection and runs it with process_,
 * whose command table leads transaction 136 to ReturnCmd; that prints the answer and records the
 * outcome in the file's waiting object, which serve() tests before each round. open() has to come
 * before a wait, because it creates both the socket and process_. As waiting is shared by the
 * whole file, only one wait can be in progress at a time.
 */
#include "peers/kzsubmit/ReturnListener.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "kzrapi/base/PrintableText.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/model/ReturnData.h"
#include "kzrapi/net/NetProcess.h"
#include "kzrapi/net/ServerConnection.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/stream/NetRecordStream.h"

namespace {

// What the answers said so far about the job waited for.
struct Waiting {
    // Compared with the answers only in a wait for a job; waitCommand() leaves it empty.
    std::string job_id;
    bool done = false;
    ReturnListener::Outcome outcome = ReturnListener::NO_ANSWER;
    // A relayed command's wait: the job manager heard and the outcome's result.
    bool command = false;
    std::string from_host;
    int rc = 0;
    // Keeps the outcome alive after do_command() has dropped its own reference, until the next
    // wait replaces the whole object.
    Ref<ReturnData> answer;
};
// At file level because ReturnCmd is constructed from a stream and a machine alone and has no
// pointer to the listener.
Waiting waiting;

// Prints a text on standard output, ended by a line end.
void print_line(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    if (text.empty() || text.back() != '\n') {
        std::fputc('\n', stdout);
    }
}

// A relayed command's answer: its texts and, for a modification the central manager refused, its lists.
void takeCommandAnswer(ReturnData* data) {
    if (!data->messages.empty()) {
        print_line(printable_text(data->messages.data()));
    }
    // The names and numbers are paired by position and the shorter list is padded: strings a, b
    // with the single int 5 print "a: 5" and "b: 0".
    if (auto* m = dynamic_cast<ModifyReturnData*>(data)) {
        for (int i = 0; i < m->strings.size() || i < m->ints.size(); ++i) {
            std::string line = i < m->strings.size() ? printable_text(m->strings[i].data()) : std::string();
            line += ": " + std::to_string(i < m->ints.size() ? m->ints[i] : 0);
            print_line(line);
        }
        for (int i = 0; i < m->strings2.size(); ++i) {
            print_line(printable_text(m->strings2[i].data()));
        }
    }
    std::fflush(stdout);
    // Other types are printed and the wait goes on. The result is not examined, so a command that
    // failed also ends as SUBMITTED, with its rc telling the difference.
    if (data->type == 1) {
        waiting.done = true;
        waiting.outcome = ReturnListener::SUBMITTED;
        waiting.rc = data->rc;
        waiting.answer.reset(data, "kzjob");
    }
}

struct ReturnCmd : InboundTransAction {
    ReturnCmd(NetRecordStream* s, Machine* m) : InboundTransAction(136, s, m) {}
    int commandFilter() override {
        // The sender is judged by the identity of the connection, not by anything in the message.
        // A wait for a job accepts a job manager on whichever host; a wait for a command also
        // requires the host it was handed to.
        PeerIdentity peer = PeerIdentity::of(*stream_);
        const char* me = waiting.command ? "kzjob" : "kzsubmit";
        if (peer.isDaemon() && peer.kind() == KIND_SCHEDD &&
            (!waiting.command || Machine::nameCompare(peer.host().data(), waiting.from_host.c_str()) == 0)) {
            return 0;
        }
        std::fprintf(stderr, "%s: an answer from %s was ignored: only %s answers here.\n", me,
                     peer.describe().data(),
                     waiting.command ? ("the job manager on " + waiting.from_host).c_str() : "a job manager");
        return 1;
    }
    void do_command() override {
        stream_->decode();
        Element* e = nullptr;
        ReturnData* data = nullptr;
        if (Element::route_decode(*stream_, e) && e != nullptr) {
            // The decoded element may be of another class. The cast then gives null, and the
            // element is discarded below because no reference takes it over.
            data = dynamic_cast<ReturnData*>(e);
        }
        // The acknowledgement goes out before the content is looked at: 1 means that a ReturnData
        // was decoded, even if it turns out to concern another job.
        int ack = data != nullptr ? 1 : 0;
        if (data == nullptr && e != nullptr) {
            kz_discard_received(e);
        }
        stream_->encode();
        stream_->route(ack);
        stream_->endofrecord(1);
        if (data == nullptr) {
            status = 0;
            return;
        }
        // Taken ahead of the returns below, so that each of them drops this reference.
        Ref<ReturnData> held(data, "kzsubmit");
        if (waiting.command) {
            takeCommandAnswer(data);
            return;
        }
        if (!(data->jobId == string(waiting.job_id.c_str()))) {
            return;
        }
        std::string text = printable_text(data->messages.data());
        std::fputs(text.c_str(), stdout);
        if (text.empty() || text.back() != '\n') {
            std::fputc('\n', stdout);
        }
        std::fflush(stdout);
        // Failure is tested first. Success needs type 1, rc 0 and the phrase together; an answer
        // with type 1 and rc 0 but another text is printed and the wait continues.
        if (data->failed()) {
            waiting.done = true;
            waiting.outcome = ReturnListener::REFUSED;
        } else if (data->type == 1 && data->rc == 0 &&
                   text.find(" has been submitted to cluster ") != std::string::npos) {
            waiting.done = true;
            waiting.outcome = ReturnListener::SUBMITTED;
        }
    }
};

}  // namespace

// The frame of the listener: the command table and the settings of one served connection at a time.
class ListenerProcess : public NetProcess {
public:
    // ReturnCmd's filter: a job manager, the one on the host the command waits for when it waits for one.
    ListenerProcess() {
        commandTable().set(136, "RemoteReturnCmd", CommandDriver<ReturnCmd>::run, nullptr,
                           SenderRule::own("the job manager the command waits for"));
    }
};

ReturnListener::ReturnListener() = default;

ReturnListener::~ReturnListener() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

int ReturnListener::open(std::string& why) {
    process_ = std::make_unique<ListenerProcess>();
    // The frame blocks the signals for its own signal thread, which this command does not run.
    sigset_t none;
    // Has to follow the construction of process_, whose blocking it undoes. The empty set replaces
    // the calling thread's whole mask.
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the system choose; getsockname() then writes the chosen port into the same
    // address, from which it is returned.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    // The chain stops at the first call that fails, so errno belongs to that call. A socket
    // already created stays in fd_ for the destructor to close.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<struct sockaddr*>(&address), &length) != 0) {
        why = std::string("cannot listen for the answers about the job: ") + std::strerror(errno);
        return -1;
    }
    return ntohs(address.sin_port);
}

ReturnListener::Outcome ReturnListener::wait(const std::string& job_id, int seconds) {
    // Starting afresh sets the outcome to NO_ANSWER, which is what remains if the time runs out,
    // and releases the answer of an earlier wait.
    waiting = Waiting{};
    waiting.job_id = job_id;
    serve(seconds);
    return waiting.outcome;
}

ReturnListener::Outcome ReturnListener::waitCommand(const std::string& host, int seconds, int& rc) {
    waiting = Waiting{};
    waiting.command = true;
    waiting.from_host = host;
    serve(seconds);
    // Also 0 when nothing came, so the outcome has to be looked at before rc.
    rc = waiting.rc;
    return waiting.outcome;
}

ReturnData* ReturnListener::answer() const {
    return waiting.answer.get();
}

void ReturnListener::serve(int seconds) {
    // One deadline covers the whole wait, on a clock that changes to the system time do not move.
    // With 10 seconds and a connection finished after 4, the next poll gets at most 6.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!waiting.done) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        struct pollfd p {
            fd_, POLLIN, 0
        };
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        // A timeout or an interrupting signal returns to the top, where the remaining time is
        // worked out again.
        if (ready <= 0) {
            continue;
        }
        struct sockaddr_storage peer {};
        socklen_t length = sizeof peer;
        int fd = ::accept4(fd_, reinterpret_cast<struct sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        ServerConnection connection(process_.get(), new FileDesc(fd),
                                    reinterpret_cast<struct sockaddr*>(&peer), length);
        // Served to its end before the next accept. The deadline is not looked at meanwhile.
        connection.run();
    }
}
