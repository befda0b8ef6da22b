#include "kzrapi/net/KzNetProcess.h"

#include <signal.h>
#include <unistd.h>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/net/MachineQueue.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/net/ManagerQueues.h"
#include "kzrapi/net/SignalThread.h"
#include "kzrapi/process/LookupCache.h"

KzNetProcess::KzNetProcess(int flag) : NetProcess(flag) {
    // Through the look-up cache: the first credential of root's that this process decodes finds it there.
    lookup_cache::Account account;
    if (lookup_cache::account(getuid(), account) == 0) {
        process_uid_name_ = account.name;
    }
}

KzNetProcess::~KzNetProcess() = default;

int KzNetProcess::registerSignal(int sig) {
    return signalThread().registerSignal(sig);
}

void KzNetProcess::set_sigs() {
    registerSignal(SIGHUP);
    registerSignal(SIGINT);
    registerSignal(SIGQUIT);
    registerSignal(SIGTERM);
}

void KzNetProcess::handleSignal(int sig) {
    switch (sig) {
        case SIGHUP:
            handleSighup();
            break;
        case SIGTERM:
            handleSigterm();
            break;
        case SIGINT:
            handleSigint();
            break;
        case SIGQUIT:
            handleSigquit();
            break;
        case SIGTSTP:
            handleSigtstp();
            break;
        case SIGUSR1:
            handleSigusr1();
            break;
        case SIGUSR2:
            handleSigusr2();
            break;
        case SIGCONT:
            handleSigcont();
            break;
        case SIGPIPE:
            handleSigpipe();
            break;
        default:
            break;
    }
}

void KzNetProcess::handleSighup() {
    static const char* fn = "virtual void KzNetProcess::handleSighup()";
    dprintfx(D_ALWAYS, "%s: SIGHUP received; reading the parameters again.\n", dprintf_command());
    configLock().lockWrite(fn);
    rereadConfiguration();
    init_params();
    configLock().unlock(fn);
}

void KzNetProcess::handleSigterm() {
    dprintfx(D_ALWAYS, "%s: SIGTERM received; shutting down.\n", dprintf_command());
    exit(0);
}

void KzNetProcess::handleSigint() {
    dprintfx(D_ALWAYS, "%s: SIGINT received; shutting down.\n", dprintf_command());
    exit(0);
}

void KzNetProcess::handleSigquit() {
    dprintfx(D_ALWAYS, "%s: SIGQUIT received; shutting down.\n", dprintf_command());
    exit(0);
}

int KzNetProcess::queueNegotiator(OutboundTransAction* t) {
    return managerQueues().queueNegotiator(t);
}

int KzNetProcess::queueCollector(OutboundTransAction* t) {
    return managerQueues().queueCollector(t);
}

int KzNetProcess::queueResourceManager(OutboundTransAction* t) {
    return managerQueues().queueResourceManager(t);
}

void KzNetProcess::cmChange(string host) {
    managerQueues().setCentralManager(host.data());
}

void KzNetProcess::resdChange(string host) {
    managerQueues().setResourceManager(host.data());
}

string KzNetProcess::centralManagerName() {
    return managerQueues().centralManager();
}

string KzNetProcess::resourceManagerName() {
    return managerQueues().resourceManager();
}

string KzNetProcess::regionManagerName() {
    return managerQueues().regionManager();
}

int KzNetProcess::queueRegionalManager(OutboundTransAction* t) {
    return managerQueues().queueRegionManager(t);
}

void KzNetProcess::init_queues() {
    NetProcess::init_queues();
    // The daemons of other machines are reached at the ports the configuration gives them.
    if (const KzStanza* v = KzConfig::local_values()) {
        MachineQueues::setDaemonPort(MachineQueues::kMaster, SOCKET_STREAM,
                                     v->get_int(KW_MASTER_STREAM_PORT));
        MachineQueues::setDaemonPort(MachineQueues::kMaster, SOCKET_DATAGRAM,
                                     v->get_int(KW_MASTER_DGRAM_PORT));
        MachineQueues::setDaemonPort(MachineQueues::kSchedd, SOCKET_STREAM,
                                     v->get_int(KW_SCHEDD_STREAM_PORT));
        MachineQueues::setDaemonPort(MachineQueues::kStartd, SOCKET_STREAM,
                                     v->get_int(KW_STARTD_STREAM_PORT));
    }
    ManagerQueues& q = managerQueues();
    auto cm = [this](const string& host, int seconds) { cmRecovery(host, seconds); };
    q.negotiatorQueue()->setSilenceHandler(cm, settings().cm_timeout);
    q.collectorQueue()->setSilenceHandler(cm, settings().cm_timeout);
    q.resourceManagerQueue()->setSilenceHandler(
        [this](const string& host, int seconds) { resdRecovery(host, seconds); }, settings().cm_timeout);
    q.regionManagerQueue()->setSilenceHandler(
        [this](const string& host, int seconds) { regmgrRecovery(host, seconds); },
        settings().regmgr_timeout);
}

void KzNetProcess::init_params() {
    NetProcess::init_params();
    do_init_params();
}

void KzNetProcess::init_regional_manager_queues() {
    managerQueues().setRegionManagerPort(settings().region_manager_port);
}

void KzNetProcess::reset_regional_manager_queues(Machine* machine) {
    managerQueues().setRegionManager(machine != nullptr ? machine->name().data() : "");
}

double KzNetProcess::getMachineSpeed() {
    const KzStanza* v = KzConfig::local_values();
    double speed = v != nullptr ? v->get_float(KW_SPEED) : 1.0;
    return speed > 0 ? speed : 1.0;
}

float KzNetProcess::getMachineFactor() {
    return static_cast<float>(getMachineSpeed());
}
