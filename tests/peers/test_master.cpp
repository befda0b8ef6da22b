// A stand-in for the local master in the execution daemon's and the region manager's tests: a daemon on
// the frame (kind KIND_MASTER) that listens on --stream-port (a number, or "any") and takes
//   66 CMtimeout: one string, the central manager's name; no answer;
//   197 RegMgrTimeout: one string, the region manager's name; no answer;
// logging each as "Received transaction <code> from <host>: <name>.", and
//   189 RegMgrNotify: empty body; no answer; logged as "Received transaction 189 from <host>.";
//   94 CkptOrder: a PolyfoldCkptParms; no answer; logged as "TEST_MASTER: ckpt order step=<id> kind=<n>
//      mark=<limit mark> from <host>.";
// always with the sender's authenticated host.
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/CkptParms.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/net/KzNetProcess.h"

namespace {

template <int Code>
struct ManagerTimeout : InboundTransAction {
    ManagerTimeout(NetRecordStream* s, Machine* m) : InboundTransAction(Code, s, m) {}
    void do_command() override {
        string name;
        if (!stream_->route(name)) {
            status = 0;
            return;
        }
        dprintfx(D_ALWAYS, "Received transaction %d from %s: %s.\n", code_, stream_->sender_host().data(),
                 name.data());
    }
};

struct RegMgrNotify : InboundTransAction {
    RegMgrNotify(NetRecordStream* s, Machine* m) : InboundTransAction(189, s, m) {}
    void do_command() override {
        dprintfx(D_ALWAYS, "Received transaction %d from %s.\n", code_, stream_->sender_host().data());
    }
};

struct CkptOrder : InboundTransAction {
    CkptOrder(NetRecordStream* s, Machine* m) : InboundTransAction(94, s, m) {}
    void do_command() override {
        Ref<PolyfoldCkptParms> p(new PolyfoldCkptParms(), "TEST_MASTER");
        Element* target = p.get();
        if (!Element::route_decode(*stream_, target)) {
            status = 0;
            return;
        }
        dprintfx(D_ALWAYS, "TEST_MASTER: ckpt order step=%s kind=%d mark=%d from %s.\n", p->stepId().data(),
                 p->kind(), p->limitMark(), stream_->sender_host().data());
    }
};

class TestMaster : public KzNetProcess {
public:
    int initialize(int argc, char** argv) override {
        KzNetProcess::initialize(argc, argv);
        register_model_allocators();
        CommandTable& t = commandTable();
        t.set(66, "CMtimeout", CommandDriver<ManagerTimeout<66>>::run);
        t.set(197, "RegMgrTimeout", CommandDriver<ManagerTimeout<197>>::run);
        t.set(189, "RegMgrNotify", CommandDriver<RegMgrNotify>::run);
        t.set(94, "CkptOrder", CommandDriver<CkptOrder>::run);
        return 0;
    }
    int transactionOrigin() override { return KIND_MASTER; }
};

}  // namespace

int main(int argc, char** argv) {
    TestMaster* daemon = new TestMaster;
    daemon->main(argc, argv);
    delete daemon;
    return 0;
}
