/*
 * Runs the keyboard-idle daemon around a platform object that does the actual watching. config()
 * creates the platform, reads the settings and opens the queue to the execution daemon; from then
 * on the timer drives the polls, and a poll that sees input calls back into update_startd() to
 * queue a datagram. Timer and platform reach the daemon through the static theKbdd. Polls hold the
 * configuration lock for reading and SIGHUP takes it for writing, so settings are replaced only
 * while no poll holds it.
 */
#include "helpers/kbdd/Kbdd.h"

#include <csignal>

#include "kzrapi/config/KzConfig.h"
#include "kzrapi/net/DaemonNames.h"
#include "kzrapi/net/MachineQueue.h"

Kbdd* Kbdd::theKbdd = nullptr;

// Ending the record sends the datagram; status is 1 on success and 0 when there is no stream or
// the send fails.
void XEventCommand::do_command() {
    status = stream_ != nullptr && stream_->endofrecord(1) ? 1 : 0;
}

void KeyboardTimer::IntervalAction() {
    Kbdd* kbdd = Kbdd::theKbdd;
    if (kbdd == nullptr || kbdd->platform() == nullptr) {
        return;
    }
    kbdd->check_orphan();
    // The timer runs this without the global control lock (lock_needed() is 0), so nothing here waits
    // for a transaction; the configuration lock is held only between the X server's calls.
    kbdd->configLock().pr();
    kbdd->platform()->checkKeyboard();
    kbdd->configLock().v();
}

Kbdd::Kbdd(int flag) : KzNetProcess(flag) {
    theKbdd = this;
}

// The timer stops first, because a poll uses both theKbdd and the queue. The queue is
// reference-counted, so it is released, not deleted.
Kbdd::~Kbdd() {
    timer_.stop();
    if (queue_ != nullptr) {
        queue_->rel_ref("Kbdd");
        queue_ = nullptr;
    }
    if (theKbdd == this) {
        theKbdd = nullptr;
    }
}

const char* Kbdd::myName() {
    return kbddName;
}

const char* Kbdd::myDCEName() {
    return kbddName_DCE;
}

int Kbdd::initialize(int argc, char** argv) {
    return KzNetProcess::initialize(argc, argv);
}

void Kbdd::init_platform() {
    platform_.reset(allocKbddLinux());
}

// The platform must exist before init_params(), which hands it its settings and silently skips it
// when it is null.
int Kbdd::config() {
    init_platform();
    init_params();
    string path = commDirectory() + "/" + StartdUnixDgramFileName;
    queue_ = new MachineDgramQueue(path.data());
    queue_->setDestinationDaemon(KIND_STARTD);
    dprintfx(D_ALWAYS, "**************************************************\n");
    dprintfx(D_ALWAYS, "***          KELDA_KBDD STARTING UP          ***\n");
    dprintfx(D_ALWAYS, "**************************************************\n");
    dprintfx(D_ALWAYS, "\n");
    return 0;
}

// Runs at start-up and again on every SIGHUP, so each step here has to be repeatable.
void Kbdd::init_params() {
    KzNetProcess::init_params();
    if (platform_ != nullptr) {
        platform_->init_x_kbdd();
    }
    init_wakeup_timers();
}

void Kbdd::init_wakeup_timers() {
    const KzStanza* values = KzConfig::local_values();
    int seconds = values != nullptr ? values->get_int(KW_POLLING_FREQUENCY) : 0;
    // A missing, zero or negative setting falls back to 5 seconds, which gives the timer 5000 ms.
    polling_seconds_ = seconds > 0 ? seconds : 5;
    polling_ms_ = polling_seconds_ * 1000;
    dprintfx(D_ALWAYS, "Set %s to %d\n", "POLLING_FREQENCY", polling_seconds_);
    timer_.update_interval(polling_ms_);
}

void Kbdd::set_sigs() {
    registerSignal(SIGINT);
    registerSignal(SIGHUP);
    registerSignal(SIGTERM);
    registerSignal(SIGQUIT);
}

void Kbdd::handleSigterm() {
    dprintfx(D_ALWAYS, "Received SIGTERM. Exiting Keybdd.\n");
    exit(0);
}

void Kbdd::handleSigquit() {
    dprintfx(D_ALWAYS, "Received SIGQUIT. Exiting Keybdd.\n");
    exit(0);
}

void Kbdd::handleSigint() {
    dprintfx(D_ALWAYS, "Received SIGINT. Exiting Keybdd.\n");
    exit(0);
}

void Kbdd::handleSighup() {
    dprintfx(D_ALWAYS, "SIGHUP received: rereading config files.\n");
    // The write lock covers both the reread and init_params(), so a poll cannot take the lock
    // between new configuration and old derived values.
    configLock().lockWrite(__func__);
    rereadConfiguration();
    init_params();
    configLock().unlock(__func__);
}

void Kbdd::update_startd() {
    // Without a queue, before config() has made it, the event is dropped.
    if (queue_ != nullptr) {
        queue_->enQueue(new XEventCommand(), nullptr);
    }
}
