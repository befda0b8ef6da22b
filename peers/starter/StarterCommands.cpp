// The execution daemon's transactions to its starter, on the starter's COMMDIR/.<pid>_startd_sun socket.
// Only root on this host, speaking as an execution daemon, is served: the socket is 0600 and every
// connection is authenticated, and the filter checks the identity the connection proved (root on this host
// by its credential's host, or by the kernel's peer uid of the Unix socket).
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/CkptParms.h"
#include "kzrapi/model/Context.h"
#include "kzrapi/model/Element.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/net/CommandTable.h"
#include "kzrapi/net/StarterWire.h"
#include "kzrapi/net/TransAction.h"
#include "kzrapi/security/PeerIdentity.h"
#include "peers/starter/Starter.h"
#include "peers/starter/StepRun.h"

namespace {

class StartdOrder : public InboundTransAction {
public:
    StartdOrder(int code, NetRecordStream* stream, Machine* peer) : InboundTransAction(code, stream, peer) {}

    int commandFilter() override {
        PeerIdentity who = PeerIdentity::of(*stream_);
        // Root on this host: as the credential names the host, or as the kernel gives the peer of the Unix
        // socket (a daemon whose configured machine name is not this host's name).
        bool local_root = who.isLocalRoot() || (who.uid() == 0 && StarterWire::unixPeerUid(*stream_) == 0);
        if (local_root && who.kind() == KIND_STARTD) {
            return 0;
        }
        dprintfx(D_ALWAYS,
                 "Refusing transaction %d from %s: only the execution daemon of this host may send it.\n",
                 code(), who.describe().data());
        return 1;
    }

protected:
    Starter& starter() const { return *static_cast<Starter*>(data()); }

    bool answer(int value) {
        stream_->encode();
        return stream_->route(value) && stream_->endofrecord(1);
    }
};

// InitiateExec (64): no body.
class InitiateExecCommand : public StartdOrder {
public:
    InitiateExecCommand(NetRecordStream* s, Machine* m) : StartdOrder(64, s, m) {}
    void do_command() override {
        dprintfx(D_ALWAYS, "@@@ InitiateExec for step %s\n", starter().stepId().c_str());
        starter().initiate();
    }
};

// Ping (75): answered with 1.
class PingCommand : public StartdOrder {
public:
    PingCommand(NetRecordStream* s, Machine* m) : StartdOrder(75, s, m) {}
    void do_command() override {
        if (!answer(1)) {
            dprintfx(D_ALWAYS, "PING: Cannot answer the execution daemon.\n");
        }
    }
};

// SendJob (88): a restarted execution daemon that cannot read the step's status file asks for the job; the
// answer is one record, the job under its own command word and then this starter's pid. A starter that has
// no job yet answers nothing (the daemon takes the step as failed).
class SendJobCommand : public StartdOrder {
public:
    SendJobCommand(NetRecordStream* s, Machine* m) : StartdOrder(StarterWire::SEND_JOB, s, m) {}
    void do_command() override {
        Ref<Job> job = starter().run().job();
        if (!job) {
            dprintfx(D_ALWAYS,
                     "SEND_JOB: The execution daemon asks for the job, but this starter has none.\n");
            status = 0;
            return;
        }
        dprintfx(D_ALWAYS, "SEND_JOB: Sending the job of step %s back to the execution daemon.\n",
                 starter().stepId().c_str());
        stream_->encode();
        stream_->set_command(StarterWire::kSendJobWord);
        Element* e = job.get();
        int pid = static_cast<int>(::getpid());
        if (!stream_->route(e) || !stream_->route(pid) || !stream_->endofrecord(1)) {
            dprintfx(D_ALWAYS, "SEND_JOB: Cannot send the job to the execution daemon. errno = %d\n", errno);
            status = 0;
        }
    }
};

// JobStep (128): the job of a prestarted starter's step; answered with 1 (0 when it has a step already).
class JobStepCommand : public StartdOrder {
public:
    JobStepCommand(NetRecordStream* s, Machine* m) : StartdOrder(128, s, m) {}
    void do_command() override {
        Element* e = nullptr;
        if (!Element::route_decode(*stream_, e) || dynamic_cast<Job*>(e) == nullptr) {
            dprintfx(D_ALWAYS, "JOB_STEP: Cannot receive the job from the execution daemon. errno = %d\n",
                     errno);
            kz_discard_received(e);
            status = 0;
            return;
        }
        auto* job = static_cast<Job*>(e);
        job->adoptSteps();
        bool taken = starter().takePushedJob(job);
        if (!taken) {
            kz_discard_received(job);
        }
        if (!answer(taken ? 1 : 0)) {
            dprintfx(D_ALWAYS, "JOB_STEP: Cannot acknowledge the job.\n");
        }
    }
};

// SendMasterPort (163): the master task's port and host; not answered.
class SendMasterPortCommand : public StartdOrder {
public:
    SendMasterPortCommand(NetRecordStream* s, Machine* m) : StartdOrder(163, s, m) {}
    void do_command() override {
        int port = 0;
        string host;
        if (!stream_->route(port) || !stream_->route(host)) {
            dprintfx(D_ALWAYS, "SEND_MASTER_PORT: Cannot receive the master port. errno = %d\n", errno);
            status = 0;
            return;
        }
        starter().masterPort(port, std::string(host.data(), host.length()));
    }
};

// JobLimit (78): a limit of the step was reached: type, resource, hard, soft; not answered.
class JobLimitCommand : public StartdOrder {
public:
    JobLimitCommand(NetRecordStream* s, Machine* m) : StartdOrder(78, s, m) {}
    void do_command() override {
        int type = 0;
        int resource = 0;
        long long hard = -1;
        long long soft = -1;
        if (!stream_->route(type) || !stream_->route(resource) || !stream_->route(hard) ||
            !stream_->route(soft)) {
            dprintfx(D_ALWAYS, "JOB_LIMIT: Cannot receive the limit from the execution daemon. errno = %d\n",
                     errno);
            status = 0;
            return;
        }
        starter().run().limitReached(type, resource, hard, soft);
    }
};

// SignalJob (219): signal, text, order code, termination mode, 1; not answered.
class SignalJobCommand : public StartdOrder {
public:
    SignalJobCommand(NetRecordStream* s, Machine* m) : StartdOrder(219, s, m) {}
    void do_command() override {
        int signal = 0;
        string text;
        int order = 0;
        int mode = 0;
        int one = 0;
        if (!stream_->route(signal) || !stream_->route(text) || !stream_->route(order) ||
            !stream_->route(mode) || !stream_->route(one)) {
            dprintfx(D_ALWAYS, "SIGNAL_JOB: Cannot receive the order from the execution daemon. errno = %d\n",
                     errno);
            status = 0;
            return;
        }
        starter().run().signalOrder(signal, order);
    }
};

// CompleteJob (89): no body, not answered.
class CompleteJobCommand : public StartdOrder {
public:
    CompleteJobCommand(NetRecordStream* s, Machine* m) : StartdOrder(89, s, m) {}
    void do_command() override { starter().run().complete(); }
};

// Preempt (95): the window-release flag; Unpreempt (96): no body. Not answered.
class PreemptCommand : public StartdOrder {
public:
    PreemptCommand(NetRecordStream* s, Machine* m) : StartdOrder(95, s, m) {}
    void do_command() override {
        int release_windows = 0;
        if (!stream_->route(release_windows)) {
            dprintfx(D_ALWAYS, "PREEMPT: Cannot receive the order from the execution daemon. errno = %d\n",
                     errno);
            status = 0;
            return;
        }
        starter().run().preempt(true);
    }
};

class UnpreemptCommand : public StartdOrder {
public:
    UnpreemptCommand(NetRecordStream* s, Machine* m) : StartdOrder(96, s, m) {}
    void do_command() override { starter().run().preempt(false); }
};

// MoveSpoolJobs (156): the step's job manager moved to the host named; answered with 1. The starter sends
// its reports to the execution daemon, which forwards them to the job manager: nothing else changes here.
class MoveSpoolJobsCommand : public StartdOrder {
public:
    MoveSpoolJobsCommand(NetRecordStream* s, Machine* m) : StartdOrder(156, s, m) {}
    void do_command() override {
        string host;
        if (!stream_->route(host)) {
            dprintfx(D_ALWAYS, "MOVE_SPOOL_JOBS: Cannot receive the new job manager host. errno = %d\n",
                     errno);
            status = 0;
            return;
        }
        dprintfx(D_ALWAYS, "MOVE_SPOOL_JOBS: The job manager of step %s is now on %s.\n",
                 starter().stepId().c_str(), host.data());
        if (!answer(1)) {
            dprintfx(D_ALWAYS, "MOVE_SPOOL_JOBS: Cannot answer the execution daemon.\n");
        }
    }
};

// CkptOrder (94): a checkpoint order for the step (a CkptParms Element); not answered. The checkpoint
// runs on a thread of its own, so the order's connection is not held while the tasks are signalled and
// the updates go out.
class CkptOrderCommand : public StartdOrder {
public:
    CkptOrderCommand(NetRecordStream* s, Machine* m) : StartdOrder(94, s, m) {}
    void do_command() override {
        Ref<CkptParms> order(new CkptParms(), "CkptOrderCommand");
        Element* target = order.get();
        if (!Element::route_decode(*stream_, target)) {
            dprintfx(D_ALWAYS, "CKPT_ORDER: Cannot receive the order from the execution daemon. errno = %d\n",
                     errno);
            status = 0;
            return;
        }
        if (std::string(order->stepId().data()) != starter().stepId()) {
            dprintfx(D_ALWAYS, "CKPT_ORDER: The order names step %s, not this starter's; ignored.\n",
                     order->stepId().data());
            return;
        }
        dprintfx(D_ALWAYS, "CKPT_ORDER: Checkpoint order of kind %d for step %s.\n", order->kind(),
                 order->stepId().data());
        starter().run().startCheckpoint(order->kind());
    }
};

// CkptUpdate (93): an update the execution daemon passes on (a CkptUpdateData Element); logged.
class CkptUpdateCommand : public StartdOrder {
public:
    CkptUpdateCommand(NetRecordStream* s, Machine* m) : StartdOrder(93, s, m) {}
    void do_command() override {
        Ref<CkptUpdateData> update(new CkptUpdateData(), "CkptUpdateCommand");
        Element* target = update.get();
        if (!Element::route_decode(*stream_, target)) {
            dprintfx(D_ALWAYS,
                     "CKPT_UPDATE: Cannot receive the update from the execution daemon. errno = %d\n", errno);
            status = 0;
            return;
        }
        dprintfx(D_ALWAYS, "CKPT_UPDATE: %s for step %s, result %d: %s\n", update->eventName(),
                 update->stepId().data(), update->returnCode(), update->message().data());
    }
};

}  // namespace

void register_starter_commands(Starter& starter) {
    CommandTable& t = starter.commandTable();
    // The execution daemon of this host: root, as its credential names this host or as the kernel gives the
    // peer of the Unix socket, of the execution daemon's kind (StartdOrder's filter: the Unix peer is the
    // stream's, not the credential's, so the rule is the class's own).
    const SenderRule startd = SenderRule::own("root on this host speaking as its execution daemon");
    t.set(64, "InitiateExec", CommandDriver<InitiateExecCommand>::run, &starter, startd);
    t.set(75, "Ping", CommandDriver<PingCommand>::run, &starter, startd);
    t.set(78, "JobLimit", CommandDriver<JobLimitCommand>::run, &starter, startd);
    t.set(89, "CompleteJob", CommandDriver<CompleteJobCommand>::run, &starter, startd);
    t.set(95, "Preempt", CommandDriver<PreemptCommand>::run, &starter, startd);
    t.set(96, "Unpreempt", CommandDriver<UnpreemptCommand>::run, &starter, startd);
    t.set(93, "CkptUpdate", CommandDriver<CkptUpdateCommand>::run, &starter, startd);
    t.set(94, "CkptOrder", CommandDriver<CkptOrderCommand>::run, &starter, startd);
    t.set(219, "SignalJob", CommandDriver<SignalJobCommand>::run, &starter, startd);
    t.set(128, "JobStep", CommandDriver<JobStepCommand>::run, &starter, startd);
    t.set(StarterWire::SEND_JOB, "SendJob", CommandDriver<SendJobCommand>::run, &starter, startd);
    t.set(163, "SendMasterPort", CommandDriver<SendMasterPortCommand>::run, &starter, startd);
    t.set(156, "MoveSpoolJobs", CommandDriver<MoveSpoolJobsCommand>::run, &starter, startd);
}
