/*
 * Releases the global control lock for transactions on the sending machine and checks what they
 * work on.
 */
#include "regmgr/NodeInboundTransaction.h"

#include "kzrapi/thread/Thread.h"
#include "regmgr/RegMgrMachine.h"

void NodeInboundTransaction::set_thread_control() {
    Thread::loseControl();
}

bool NodeInboundTransaction::parts(RegMgrComponents*& components, RegMgrMachine*& node) {
    components = static_cast<RegMgrComponents*>(data());
    // The cast also gives null when the peer is another kind of machine.
    node = dynamic_cast<RegMgrMachine*>(peer_);
    if (components == nullptr || node == nullptr) {
        status = 0;
        return false;
    }
    return true;
}
