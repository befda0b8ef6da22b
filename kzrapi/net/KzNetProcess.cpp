#include "kzrapi/net/KzNetProcess.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/net/ManagerQueues.h"
#include "kzrapi/net/SignalThread.h"

KzNetProcess::KzNetProcess(int flag) : NetProcess(flag) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buffer[1024];
    if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        process_uid_name_ = found->pw_name;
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
