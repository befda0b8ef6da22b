// A node of the tree-message tests: a small daemon on the frame that serves the tree messages (103, 102)
// with a test job order as its payload class, and, as the test's root, 320 TreeSend, which sends one tree
// message from this process.
//
// Every node of a test runs on this host with its own name (--machine=node7) and its own stream port; the
// destinations are told apart by a port map (--port-map=FILE, one "name port" line per node, read on every
// lookup, so the test can write it once every node listens): the map's port of a name, on 127.0.0.1, is
// where its messages go (HierarchicalCommunique::_addressFcn).
//
// Options (besides the frame's): --port-map=FILE, --kind=N (the daemon kind, 4 by default; the root runs as
// 2, the job manager's kind), --tree-attempts=N (connection attempts per node), --retry-ms=N (the first
// retry delay of the queues), --fail-delivery=RC (the delivery answers RC, a failure without bit 1).
//
// Log lines (the tests read them):
//   "TreeTest: ready."
//   "TreeTest: delivered id=ID at=NAME parent=NAME level=L children=C t=NANOSECONDS"  (CLOCK_MONOTONIC)
//   "TreeTest: report id=ID failed=NAME:CODE,NAME:CODE..."                          (reportFailure)
// 320 TreeSend body: int fan-out, int flag, the destination names (Vector<string>); answer: the message id
// (hyper).
#include <signal.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/net/HierarchicalCommunique.h"
#include "kzrapi/net/HierarchicalMessageIn.h"
#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/net/MachineQueue.h"
#include "kzrapi/net/TreePayloads.h"
#include "kzrapi/security/MungeCredential.h"
#include "kzrapi/thread/Semaphore.h"
#include "kzrapi/thread/Thread.h"

namespace {

std::string port_map;
int daemon_kind = KIND_STARTD;
int fail_delivery = 0;

int map_address(const string& name, int, string& host, int& port) {
    std::ifstream in(port_map);
    std::string n;
    int p = 0;
    while (in >> n >> p) {
        if (n == name.data()) {
            host = "127.0.0.1";
            port = p;
            return 1;
        }
    }
    return 0;
}

long long monotonic_ns() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

class TestOrder : public HierJobCmd {
public:
    void deliver(Semaphore* done, int& rc, HierarchicalCommunique& hc) override {
        long long t = monotonic_ns();
        dprintfx(D_ALWAYS, "TreeTest: delivered id=%lld at=%s parent=%s level=%d children=%d t=%lld\n",
                 hc.id(), MungeCredential::localHost().data(), hc.parent().data(), hc.level(),
                 hc.childCount(), t);
        if (fail_delivery != 0) {
            rc = fail_delivery;
        }
        done->post();
    }
    void reportFailure() override {
        std::string list;
        for (int i = 0; i < errorCount(); ++i) {
            string name;
            int code = 0;
            getErrorMachine(i, name, code);
            list += (i > 0 ? "," : "") + std::string(name.data()) + ":" + std::to_string(code);
        }
        dprintfx(D_ALWAYS, "TreeTest: report id=%lld failed=%s\n", originNumber(), list.c_str());
    }
};

struct TreeSend : InboundTransAction {
    TreeSend(NetRecordStream* s, Machine* m) : InboundTransAction(320, s, m) {}
    void do_command() override {
        int fanout = 0;
        int flag = 0;
        Vector<string> names(0, 5);
        if (!stream_->route(fanout) || !stream_->route(flag) || !names.route(*stream_)) {
            status = 0;
            return;
        }
        auto* hc = new HierarchicalCommunique(KIND_SCHEDD, KIND_STARTD, flag);
        hc->fanout(fanout);
        hc->destination(names);
        auto* order = new TestOrder;
        order->stepId("tree.test.0");
        order->command(55);
        hc->data(order);
        hc->originator(MungeCredential::localHost());
        long long id = hc->id();
        if (Thread::start(Thread::default_attrs, HierarchicalCommunique::rootSend, hc, 1,
                          "HierarchicalCommunique::rootSend") < 0) {
            delete hc;
            id = 0;
        }
        stream_->encode();
        if (!stream_->route(id) || !stream_->endofrecord(1)) {
            status = 0;
        }
    }
};

class TreeTestNode : public KzNetProcess {
public:
    TreeTestNode() : KzNetProcess(1) {}

    int initialize(int argc, char** argv) override {
        KzNetProcess::initialize(argc, argv);
        register_tree_commands(commandTable());
        commandTable().set(320, "TreeSend", CommandDriver<TreeSend>::run);
        HierJobCmd::_allocFcn = []() -> HierJobCmd* { return new TestOrder; };
        HierarchicalCommunique::_addressFcn = map_address;
        return 0;
    }
    void set_sigs() override { registerSignal(SIGTERM); }
    int startThreads() override {
        startStreamConnectionThread();
        int rc = Thread::synchronize();
        dprintfx(D_ALWAYS, "TreeTest: ready.\n");
        return rc;
    }
    int transactionOrigin() override { return daemon_kind; }
};

// Takes the test's own options out of argv; the rest goes to the frame.
std::vector<char*> own_options(int argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char* name) -> const char* {
            size_t n = std::strlen(name);
            return a.compare(0, n, name) == 0 ? argv[i] + n : nullptr;
        };
        if (const char* v = value("--port-map=")) {
            port_map = v;
        } else if (const char* v = value("--kind=")) {
            daemon_kind = std::atoi(v);
        } else if (const char* v = value("--tree-attempts=")) {
            HierarchicalCommunique::connect_attempts = std::atoi(v);
        } else if (const char* v = value("--retry-ms=")) {
            MachineQueue::default_first_retry_ms = std::atoi(v);
        } else if (const char* v = value("--fail-delivery=")) {
            fail_delivery = std::atoi(v);
        } else {
            rest.push_back(argv[i]);
        }
    }
    rest.push_back(nullptr);
    return rest;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest = own_options(argc, argv);
    auto* node = new TreeTestNode;
    node->main(static_cast<int>(rest.size()) - 1, rest.data());
    delete node;
    return 0;
}
