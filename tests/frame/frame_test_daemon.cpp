// A small daemon on the frame for the frame's multi-process tests. It serves
//   301 FrameEcho: int n and a text; answers n + 1 and the text;
//   302 FramePeer: answers the peer machine's name, the sender's uid and kind, and the serving thread's name;
//   303 FrameCMOnly: refused unless the sender is a daemon on the configured central manager's host;
//   304 FrameDaemonOnly: refused unless the sender is a daemon (uid 0 and a daemon kind); answers int 1;
//   305 FrameNote (datagrams): logs the int it carries;
// on a TCP port, a UDP port and Unix-domain stream and datagram sockets in its communication directory
// (frame_test.stream, frame_test.dgram). SIGHUP logs the thread its handler runs on; SIGTERM ends it in
// order. It logs "FrameTest: ready" when its listeners run, and "FrameTest: config trace N" under D_CONFIG
// each time it has read its parameters (N: the configuration count). Its settings come from the cluster
// configuration (as an execution daemon's) unless it is started with --no-config.
#include <signal.h>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/thread/Thread.h"

namespace {

struct FrameEcho : InboundTransAction {
    FrameEcho(NetRecordStream* s, Machine* m) : InboundTransAction(301, s, m) {}
    void do_command() override {
        int n = 0;
        string text;
        if (!stream_->route(n) || !stream_->route(text)) {
            status = 0;
            return;
        }
        ++n;
        stream_->encode();
        if (!stream_->route(n) || !stream_->route(text) || !stream_->endofrecord(1)) {
            status = 0;
        }
    }
};

struct FramePeer : InboundTransAction {
    FramePeer(NetRecordStream* s, Machine* m) : InboundTransAction(302, s, m) {}
    void do_command() override {
        Machine* peer = Thread::current()->peer_machine();
        string name = peer != nullptr ? peer->name() : string("none");
        int uid = stream_->sender_uid();
        int kind = stream_->sender_kind();
        string thread = Thread::current()->name();
        stream_->encode();
        if (!stream_->route(name) || !stream_->route(uid) || !stream_->route(kind) ||
            !stream_->route(thread) || !stream_->endofrecord(1)) {
            status = 0;
        }
    }
};

struct FrameCMOnly : InboundTransAction {
    FrameCMOnly(NetRecordStream* s, Machine* m) : InboundTransAction(303, s, m) {}
    int commandFilter() override {
        auto* process = static_cast<KzNetProcess*>(NetProcess::theNetProcess);
        string cm = process->centralManagerName();
        // The host in a credential is the sender's claim: only a daemon's (root's) counts.
        bool daemon = PeerIdentity::of(*stream_).isDaemon();
        return (daemon && !cm.empty() && Machine::nameCompare(stream_->sender_host().data(), cm.data()) == 0)
                   ? 0
                   : 1;
    }
    void do_command() override { dprintfx(D_ALWAYS, "FrameTest: FrameCMOnly ran.\n"); }
};

struct FrameDaemonOnly : InboundTransAction {
    FrameDaemonOnly(NetRecordStream* s, Machine* m) : InboundTransAction(304, s, m) {}
    int commandFilter() override { return PeerIdentity::of(*stream_).isDaemon() ? 0 : 1; }
    void do_command() override {
        dprintfx(D_ALWAYS, "FrameTest: FrameDaemonOnly ran for uid %d.\n", stream_->sender_uid());
        int one = 1;
        stream_->encode();
        if (!stream_->route(one) || !stream_->endofrecord(1)) {
            status = 0;
        }
    }
};

struct FrameNote : InboundTransAction {
    FrameNote(NetRecordStream* s, Machine* m) : InboundTransAction(305, s, m) {}
    void do_command() override {
        int v = 0;
        if (stream_->route(v)) {
            dprintfx(D_ALWAYS, "FrameTest: FrameNote %d from uid %d.\n", v, stream_->sender_uid());
        }
    }
};

class FrameTestDaemon : public KzNetProcess {
public:
    FrameTestDaemon() : KzNetProcess(1) {}

    int initialize(int argc, char** argv) override {
        KzNetProcess::initialize(argc, argv);
        CommandTable& t = commandTable();
        t.set(301, "FrameEcho", CommandDriver<FrameEcho>::run);
        t.set(302, "FramePeer", CommandDriver<FramePeer>::run);
        t.set(303, "FrameCMOnly", CommandDriver<FrameCMOnly>::run);
        t.set(304, "FrameDaemonOnly", CommandDriver<FrameDaemonOnly>::run);
        t.set(305, "FrameNote", CommandDriver<FrameNote>::run);
        return 0;
    }
    int config() override {
        KzNetProcess::config();
        dprintfx(D_ALWAYS, "FrameTest: configured.\n");
        return 0;
    }
    void init_params() override {
        KzNetProcess::init_params();
        // Shows whether the configured debug categories are in force.
        dprintfx(D_CONFIG, "FrameTest: config trace %d.\n", KzConfig::global_config_count.load());
    }
    void set_sigs() override {
        registerSignal(SIGHUP);
        registerSignal(SIGTERM);
        registerSignal(SIGINT);
        registerSignal(SIGQUIT);
    }
    int startThreads() override {
        startStreamConnectionThread();
        if (netprocessDgramPort() != 0) {
            startDgramConnectionThread();
        }
        startUnixStreamConnectionThread();
        startUnixDgramConnectionThread();
        int rc = Thread::synchronize();
        dprintfx(D_ALWAYS, "FrameTest: ready.\n");
        return rc;
    }
    int transactionOrigin() override { return KIND_STARTD; }
    const char* netprocessUnixPath() override {
        if (unix_path_.empty()) {
            unix_path_ = commDirectory() + "/frame_test.stream";
        }
        return unix_path_.data();
    }
    const char* netprocessUnixDgramPath() override {
        if (unix_dgram_path_.empty()) {
            unix_dgram_path_ = commDirectory() + "/frame_test.dgram";
        }
        return unix_dgram_path_.data();
    }
    void handleSighup() override {
        dprintfx(D_ALWAYS, "FrameTest: SIGHUP handled on thread '%s'.\n", Thread::current()->name());
        KzNetProcess::handleSighup();
    }
    void handleSigterm() override {
        dprintfx(D_ALWAYS, "FrameTest: SIGTERM received.\n");
        exit(0);
    }

private:
    string unix_path_;
    string unix_dgram_path_;
};

}  // namespace

int main(int argc, char** argv) {
    FrameTestDaemon* daemon = new FrameTestDaemon;
    daemon->main(argc, argv);
    delete daemon;
    return 0;
}
