// The job manager's links to the central manager and the resource manager: its machine report with the
// step counts, the reset announcements at start-up, the report to the master that the central manager no
// longer answers, and the master's notices of a new central manager or resource manager.
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/net/CommandTable.h"
#include "schedd/CMnotifyInboundTransaction.h"
#include "schedd/CMtimeoutOutboundTransaction.h"
#include "schedd/KwDaemon.h"
#include "schedd/RESDnotifyInboundTransaction.h"
#include "schedd/ResetCMOutboundTransaction.h"
#include "schedd/ResetResMgrOutboundTransaction.h"
#include "schedd/SendKzMachineOutboundTransaction.h"
#include "schedd/SendKzMachineResMgrOutboundTransaction.h"

namespace {

// Seconds the central manager may stay silent before the master is told. The frame keeps no threshold of
// its own, so every silence it reports counts.
constexpr int kCmTimeoutThreshold = 0;

}  // namespace

void KwDaemon::updateKzMachine() {
    static const char* label = "KwDaemon::updateKzMachine";
    int steps = stepCount();
    KzMachine* m = ownMachine();
    dprintfx(D_LOCKING, "%s: Attempting to get count_lock, value = %d\n", label, count_lock.value());
    count_lock.p();
    dprintfx(D_LOCKING, "%s: Got count_lock, value = %d\n", label, count_lock.value());
    static_assert(static_cast<int>(C_RUNNING) == KzMachine::SC_RUNNING &&
                      static_cast<int>(C_HELD) == KzMachine::SC_HELD &&
                      static_cast<int>(C_NOT_RUN) == KzMachine::SC_NOT_RUN,
                  "the first step counters are the machine's step counts, in the same order");
    if (m != nullptr) {
        for (int i = 0; i < KzMachine::SC_COUNTS; ++i) {
            m->set_schedd_count(static_cast<KzMachine::ScheddCount>(i), counters_[i]);
        }
    }
    dprintfx(D_LOCKING, "%s: Releasing count_lock, value = %d\n", label, count_lock.value());
    count_lock.v();
    if (m != nullptr) {
        m->set_schedd_state(drainState());
        m->set_schedd_total_steps(steps);
    }
    if (steps != 0) {
        dprintfx(D_STEP, "updateKzMachine: Total job steps in ScheddTree: %d\n", steps);
        displayScheddStepTree("updateKzMachine");
    }
}

void KwDaemon::updateCentralManager() {
    updateKzMachine();
    queueCollector(new SendKzMachineOutboundTransaction(ownMachine()));
}

void KwDaemon::updateResourceManager() {
    updateKzMachine();
    queueResourceManager(new SendKzMachineResMgrOutboundTransaction(ownMachine()));
}

void KwDaemon::resetCM() {
    queueNegotiator(new ResetCMOutboundTransaction());
}

void KwDaemon::resetResMgr() {
    queueResourceManager(new ResetResMgrOutboundTransaction(&job_keys_));
}

void KwDaemon::cmRecovery(string cm, int seconds) {
    if (kCmTimeoutThreshold >= seconds) {
        return;
    }
    dprintfx(D_ALWAYS, "cmRecovery: CM \"%s\" timed out after %d seconds.\n", cm.data(), seconds);
    KzMachine* m = ownMachine();
    if (m == nullptr) {
        string host = KzConfig::local_host_name();
        dprintfx(D_ALWAYS, "cmRecovery: Unable to queue CMtimeout to %s.\n", host.data());
        return;
    }
    m->queueStreamMaster(new CMtimeoutOutboundTransaction(cm));
}

void KwDaemon::registerManagerCommands(CommandTable& t) {
    t.set(67, "CM_Notify", CommandDriver<CMnotifyInboundTransaction>::run);
    t.set(193, "RESD_Notify", CommandDriver<RESDnotifyInboundTransaction>::run);
}
