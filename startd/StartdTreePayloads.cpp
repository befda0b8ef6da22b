#include "startd/StartdTreePayloads.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/thread/Semaphore.h"

namespace {

// A failed delivery: rc without HIC_DELIVERED, posted at once.
void refuse(Semaphore* done, int& rc, const char* what, const string& step) {
    dprintfx(D_ALWAYS, "%s: The %s for step %s is not carried out: this execution daemon does not run steps yet.\n",
             dprintf_command(), what, step.data());
    rc = 0;
    if (done != nullptr) {
        done->post();
    }
}

}  // namespace

JobStartOrder* StartdJobStartOrder::allocStartdJobStartOrder(int flag) {
    return new StartdJobStartOrder(flag);
}

void StartdJobStartOrder::deliver(Semaphore* done, int& rc, HierarchicalCommunique&) {
    refuse(done, rc, "start order", stepId());
}

HierJobCmd* StartdJobCmd::allocStartdJobCmd() {
    return new StartdJobCmd();
}

void StartdJobCmd::deliver(Semaphore* done, int& rc, HierarchicalCommunique&) {
    refuse(done, rc, "job order", stepId());
}

HierMasterPort* StartdMasterPort::allocStartdMasterPort() {
    return new StartdMasterPort();
}

void StartdMasterPort::deliver(Semaphore* done, int& rc, HierarchicalCommunique&) {
    refuse(done, rc, "master port notice", stepId());
}
