// A stand-in master for the region manager's tests: a daemon on the frame (kind KIND_MASTER) that listens on
// --stream-port and takes 189 RegMgrNotify (empty body, no answer), logging
// "Received transaction 189 from <host>." with the sender's authenticated host.
#include "kzrapi/base/dprintf.h"
#include "kzrapi/net/KzNetProcess.h"

namespace {

struct RegMgrNotify : InboundTransAction {
    RegMgrNotify(NetRecordStream* s, Machine* m) : InboundTransAction(189, s, m) {}
    void do_command() override {
        dprintfx(D_ALWAYS, "Received transaction %d from %s.\n", code_, stream_->sender_host().data());
    }
};

class TestMaster : public KzNetProcess {
public:
    int initialize(int argc, char** argv) override {
        KzNetProcess::initialize(argc, argv);
        commandTable().set(189, "RegMgrNotify", CommandDriver<RegMgrNotify>::run);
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
