/*
 * Moves orders between the daemon and its starters over record streams: inbound commands read an
 * id or pid, check the sender and then act through the starter table, while outbound ones send a
 * port or a job. A hand-over runs from do_command through may_hand_over and pass_open_socket to
 * contact_starter, and what changes hands is a duplicate of the connection's descriptor, not its
 * data. The common signal is status: 0 marks a stream that failed or is no longer the daemon's to
 * serve. For the job order a failure leads to reInit, which decides about another attempt.
 */
#include "startd/StarterOrders.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/net/CommandTable.h"
#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/net/StarterWire.h"
#include "kzrapi/security/PeerIdentity.h"
#include "startd/JobCounters.h"
#include "startd/StarterTable.h"
#include "startd/machine/StartdMachine.h"
#include "startd/StepHost.h"
#include "startd/StepTransactions.h"

namespace {

constexpr const char* kStepLock = "Step";
// The answer to a hand-over for a step this daemon does not hold.
constexpr int kNoStarter = -8;

// The stream has just been read from, so it is turned to encoding first; the answer counts as sent
// only when both the value and the end of its record go through.
bool send_int(NetRecordStream* stream, int value) {
    stream->encode();
    return stream->route(value) && stream->endofrecord(1);
}

// Whether the sender of a hand-over may reach this step's starter (see StarterOrders.h).
bool may_hand_over(const NetRecordStream& stream, int code, StartdStep& step) {
    PeerIdentity who = PeerIdentity::of(stream);
    // A task spawn is judged by uid alone: for a step owned by uid 500, an authenticated 500 or 0
    // passes and 501 does not. The tests below this branch therefore concern only the two codes
    // that starters send.
    if (code == StarterWire::SPAWN_MPICH_TASK) {
        return who.authenticated() && (who.uid() == 0 || who.uid() == step.ownerUid());
    }
    if (who.uid() != 0 || who.kind() != KIND_STARTER) {
        return false;
    }
    // A peer with a pid is on this host, so from_starter_of decides alone; the host names below
    // serve only senders without one.
    if (StarterWire::unixPeerPid(stream) > 0) {
        return from_starter_of(stream, step);
    }
    // An empty name never matches, so a step without a parent node cannot let in a sender whose
    // own host name is empty.
    auto is_sender = [&](const string& name) {
        return name.length() > 0 && Machine::nameCompare(who.host().data(), name.data()) == 0;
    };
    Step::MachineStatusList::cursor_t c = nullptr;
    for (KzMachine* m = step.getFirstMachine(c); m != nullptr; m = step.getNextMachine(c)) {
        if (is_sender(m->name())) {
            return true;
        }
    }
    // The step's neighbours in its tree are machines of the step even where the step this daemon holds
    // names only this machine.
    if (is_sender(step.parentNode())) {
        return true;
    }
    for (const string& child : step.allChildren()) {
        if (is_sender(child)) {
            return true;
        }
    }
    return false;
}

// A connected socket to the step's starter's "_pos_sun" path in the communication directory comm_dir, or -1
// (logged).
int contact_starter(StartdStep& step, const string& comm_dir) {
    string path = StarterWire::socketPath(comm_dir, step.starterPid(), StarterWire::kPassSocketSuffix);
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The path must be shorter than sun_path so that the zeroed addr keeps a terminating zero
    // after the copy below: with the 108 bytes of Linux, 107 characters fit and 108 are refused.
    if (s < 0 || static_cast<size_t>(path.length()) >= sizeof addr.sun_path) {
        dprintfx(D_ALWAYS, "STARTD_INIT: Job %s can't contact starter, errno = %d.\n", step.id().data(),
                 errno);
        if (s >= 0) {
            ::close(s);
        }
        return -1;
    }
    std::memcpy(addr.sun_path, path.data(), static_cast<size_t>(path.length()));
    if (::connect(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        dprintfx(D_ALWAYS, "STARTD_INIT: Job %s can't contact starter, errno = %d.\n", step.id().data(),
                 errno);
        ::close(s);
        return -1;
    }
    return s;
}

// Gives the connection's descriptor to the step's starter. The daemon keeps no copy: its own descriptor
// closes with the transaction, the starter's copy holds the connection.
void pass_open_socket(NetRecordStream& stream, StartdStep& step, int code, const string& comm_dir) {
    // A duplicate is taken because the stream still owns and closes its own descriptor.
    // Close-on-exec keeps a child that another thread starts meanwhile from inheriting the
    // connection.
    int fd = ::fcntl(stream.get_fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET: Job %s cannot take the connection over. errno = %d\n",
                 step.id().data(), errno);
        return;
    }
    // Blocking mode belongs to the open socket and not to one descriptor, so clearing the
    // non-blocking flag here is what the starter finds on its copy too.
    int blocking = 0;
    ::ioctl(fd, FIONBIO, &blocking);
    int s = contact_starter(step, comm_dir);
    if (s < 0) {
        dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET: Job %s Cannot contact starter. errno = %d\n", step.id().data(),
                 errno);
    } else if (::write(s, &code, sizeof code) != static_cast<ssize_t>(sizeof code)) {
        dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET: Job %s Cannot send command to starter. errno = %d\n",
                 step.id().data(), errno);
    } else {
        // On a stream socket a descriptor travels only together with ordinary data; these two zero
        // bytes carry it, and they are why sendmsg has to return 2.
        char data[2] = {0, 0};
        struct iovec iov {
            data, sizeof data
        };
        // The buffer is sized with CMSG_SPACE, which includes the padding after the descriptor,
        // while cmsg_len below takes CMSG_LEN, which does not. The alignment lets the bytes be
        // used as a cmsghdr.
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        struct msghdr msg {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        struct cmsghdr* h = CMSG_FIRSTHDR(&msg);
        h->cmsg_level = SOL_SOCKET;
        h->cmsg_type = SCM_RIGHTS;
        h->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(h), &fd, sizeof fd);
        // Once this succeeds the kernel holds its own reference to the connection, so closing fd
        // below does not end it even if the starter has not received it yet. MSG_NOSIGNAL turns a
        // vanished starter into an error return instead of a SIGPIPE.
        if (::sendmsg(s, &msg, MSG_NOSIGNAL) != 2) {
            dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET Job %s Cannot pass fd to starter. errno = %d\n",
                     step.id().data(), errno);
        }
    }
    // When contact_starter gave -1 it had already closed its socket, so only the duplicate is left
    // to close.
    if (s >= 0) {
        ::close(s);
    }
    ::close(fd);
}

// Serves the log only; the default stands for the third of the three codes the hand-over classes
// are built with.
const char* hand_over_name(int code) {
    switch (code) {
        case StarterWire::PASS_OPEN_SOCKET:
            return "PASS_OPEN_SOCKET";
        case StarterWire::SPAWN_PARALLEL_TASK_MANAGER:
            return "SPAWN_PARALLEL_TASKMANAGER";
        default:
            return "SPAWN_MPICH_TASK";
    }
}

}  // namespace

// The order is fixed: step id, sender, early answer, starter, hand-over. PASS_OPEN_SOCKET for an
// unknown step is thus answered 1 and then -8, while the two spawn codes get only the -8. After a
// -8 that went out, status is left as it was.
void HandOverCommand::do_command() {
    static const char* fn = "virtual void HandOverCommand::do_command()";
    string id;
    if (!stream_->route(id)) {
        dprintfx(D_ALWAYS, "PASS_SOCKET: Can't read step id. errno = %d\n", errno);
        status = 0;
        return;
    }
    stream_->skiprecord();
    dprintfx(D_TRANSACTION, "@@@ %s stepid %s\n", transaction_name(code_), id.data());
    dprintfx(D_ALWAYS, "PASS_SOCKET: received %s for job step %s.\n", hand_over_name(code_), id.data());
    StepRef step = component<StarterTable>()->getEntryRef(id, fn);
    if (step && !may_hand_over(*stream_, code_, *step)) {
        refuseSender(code_ == StarterWire::SPAWN_MPICH_TASK
                         ? "only the step's owner spawns its tasks"
                         : "only a starter of the step reaches its starter");
        // Dropping the reference puts a refused sender on the road of an unknown step: nothing is
        // handed over and the answer is -8.
        step.reset();
    }
    // This must come before the hand-over: afterwards the starter speaks on the same connection,
    // and a late answer from here would mix with its data.
    if (code_ == StarterWire::PASS_OPEN_SOCKET && !send_int(stream_, 1)) {
        status = 0;
        return;
    }
    // A step can be in the table while it has no starter or after it has terminated; without a
    // process to take the descriptor, both count as no step.
    if (!step || step->starterPid() <= 0 || step->isTerminated()) {
        dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET: Job %s cannot find starter process.\n", id.data());
        if (!send_int(stream_, kNoStarter)) {
            status = 0;
        }
        return;
    }
    pass_open_socket(*stream_, *step, code_, StartdEntry::of(data())->frame.commDirectory());
    // The connection is the starter's now: the daemon stops serving it.
    status = 0;
}

void AvailableStarterInboundTransaction::do_command() {
    int pid = 0;
    if (!stream_->route(pid)) {
        dprintfx(D_ALWAYS, "SEND_STARTER_STATE: Cannot receive starter pid from Starter. errno = %d\n",
                 errno);
        status = 0;
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ AvailableStarterCmd starterpid %d\n", pid);
    // A body of 0 or less is ruled out first, so that it cannot match whatever unixPeerPid gives
    // for a connection without a Unix peer.
    if (pid <= 0 || StarterWire::unixPeerPid(*stream_) != pid || StarterWire::unixPeerUid(*stream_) != 0) {
        refuseSender("a prestarted starter reports only itself as ready");
        return;
    }
    component<StarterTable>()->makeAvailable(pid);
}

SendMasterPortOutboundTransaction::SendMasterPortOutboundTransaction(int port, const string& host)
    : OutboundTransAction(163, SOCKET_STREAM), port_(port), host_(host) {
    source_kind = KIND_STARTD;
    destination_kind = KIND_STARTER;
}

// Port and host travel in one record, the port first, so the receiver has to read them in that
// order. A failure at either sets status to 0.
void SendMasterPortOutboundTransaction::do_command() {
    dprintfx(D_STEP, "%s: Sending Master port to Starter.\n", dprintf_command());
    stream_->encode();
    if (!stream_->route(port_)) {
        dprintfx(D_ALWAYS, "%s: Could not send Master port to Starter, errno=%d.\n", dprintf_command(),
                 errno);
        status = 0;
        return;
    }
    if (!stream_->route(host_) || !stream_->endofrecord(1)) {
        dprintfx(D_ALWAYS, "%s: Could not send Master host name to Starter, errno=%d.\n", dprintf_command(),
                 errno);
        status = 0;
    }
}

// Returning 0 means no further attempt, so a port that could not be sent is given up after the
// first try.
int SendMasterPortOutboundTransaction::reInit(int) {
    return 0;
}

JobStepOutboundTransaction::JobStepOutboundTransaction(StartdStep* step)
    : OutboundTransAction(StarterWire::JOB_STEP, SOCKET_STREAM), step_(step, "JobStepOutboundTransaction") {
    source_kind = KIND_STARTD;
    destination_kind = KIND_STARTER;
}

void JobStepOutboundTransaction::do_command() {
    static const char* fn = "virtual void JobStepOutboundTransaction::do_command()";
    // With no step there is nothing to send; status 1 lets this pass as done instead of as a
    // failure to retry.
    if (!step_) {
        status = 1;
        return;
    }
    // Held until the acknowledgement is in, so the job cannot change under the encoder and the
    // flag is set under the same lock. Other users of the step wait as long as the starter takes
    // to answer.
    NamedWriteLock lock(step_->stepLock(), fn, kStepLock);
    stream_->encode();
    stream_->set_command(StarterWire::kJobStepWord);
    Element* job = step_->job();
    // The assignment is part of the test: status becomes 1 only if the job and the end of its
    // record both go out, and 0 otherwise.
    if (!(status = stream_->route(job) && stream_->endofrecord(1))) {
        dprintfx(D_ALWAYS, "%s: Cannot send job to Starter for step %s, errno = %d\n", dprintf_command(),
                 step_->id().data(), errno);
        return;
    }
    stream_->decode();
    int ack = 0;
    // skiprecord moves to the starter's answer before it is read. The number itself is not
    // examined; its arrival is the acknowledgement.
    if (!(status = stream_->skiprecord() && stream_->route(ack))) {
        dprintfx(D_ALWAYS, "%s: Cannot receive ack from Starter for step %s, errno = %d\n", dprintf_command(),
                 step_->id().data(), errno);
        return;
    }
    step_->setFlag(StartdStep::JOB_ACKNOWLEDGED);
}

int JobStepOutboundTransaction::reInit(int) {
    StepHost* d = StepHost::host();
    // These cases give up without killing the starter, unlike the end of the retries below.
    if (d == nullptr || d->isShuttingDown() || !step_) {
        return 0;
    }
    ++retry_count_;
    dprintfx(D_ALWAYS, "JobStep outbound transaction failed, retry_count=%d.\n", retry_count_);
    // The count is raised before this test: failures 1, 2 and 3 ask for another attempt and the
    // fourth does not, so the job is sent at most four times.
    if (retry_count_ <= kRetryLimit) {
        return 1;
    }
    // A starter that never gets its job would wait for it for ever: it is ended, and its reaper ends the
    // step.
    step_->kill_starter(SIGKILL);
    return 0;
}
