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
    std::string job_id;
    bool done = false;
    ReturnListener::Outcome outcome = ReturnListener::NO_ANSWER;
};
Waiting waiting;

struct ReturnCmd : InboundTransAction {
    ReturnCmd(NetRecordStream* s, Machine* m) : InboundTransAction(136, s, m) {}
    int commandFilter() override {
        PeerIdentity peer = PeerIdentity::of(*stream_);
        if (peer.isDaemon() && peer.kind() == KIND_SCHEDD) {
            return 0;
        }
        std::fprintf(stderr, "kzsubmit: an answer from %s was ignored: only a job manager answers here.\n",
                     peer.describe().data());
        return 1;
    }
    void do_command() override {
        stream_->decode();
        Element* e = nullptr;
        ReturnData* data = nullptr;
        if (Element::route_decode(*stream_, e) && e != nullptr) {
            data = dynamic_cast<ReturnData*>(e);
        }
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
        Ref<ReturnData> held(data, "kzsubmit");
        if (!(data->jobId == string(waiting.job_id.c_str()))) {
            return;
        }
        std::string text = printable_text(data->messages.data());
        std::fputs(text.c_str(), stdout);
        if (text.empty() || text.back() != '\n') {
            std::fputc('\n', stdout);
        }
        std::fflush(stdout);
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
    ListenerProcess() { commandTable().set(136, "RemoteReturnCmd", CommandDriver<ReturnCmd>::run); }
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
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<struct sockaddr*>(&address), &length) != 0) {
        why = std::string("cannot listen for the answers about the job: ") + std::strerror(errno);
        return -1;
    }
    return ntohs(address.sin_port);
}

ReturnListener::Outcome ReturnListener::wait(const std::string& job_id, int seconds) {
    waiting = Waiting{job_id};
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
        connection.run();
    }
    return waiting.outcome;
}
