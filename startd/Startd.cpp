// The execution daemon's object: construction and destruction, the identity hooks and the per-thread error
// number.
#include "startd/Startd.h"
#include "startd/machine/StartdLinuxCpuAffinity.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/KzError.h"
#include "kzrapi/base/Printer.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/DaemonConfig.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/thread/Thread.h"
#include "startd/StartdSpecific.h"

Startd* Startd::theStartd = nullptr;

namespace {

KzConfigStartd* startd_config() {
    return dynamic_cast<KzConfigStartd*>(NetProcess::theConfig);
}

}  // namespace

Startd::Startd(int flag) : KzNetProcess(flag) {
    StarterTable::Hooks hooks;
    hooks.forceMachineReport = [this] { forceMachineReport(); };
    hooks.wakeMachineUpdate = [this] { wakeContextTimer(); };
    hooks.resumed = [this] {
        io_error_reported_ = 0;
        switch_table_error_reported_ = 0;
    };
    // A drain for a switch-table error holds while an adapter is still failed, or when the cluster does not
    // resume on adapter recovery.
    hooks.switchTableDrainHolds = [this] {
        const KzStanza* v = KzConfig::local_values();
        return get_bad_adapters_size() > 0 || v == nullptr ||
               !v->get_bool(KW_RESUME_ON_SWITCH_TABLE_ERROR_CLEAR);
    };
    hooks.killStarterTree = [this](int pid) { kill_starter_tree(pid); };
    hooks.killTrackedJob = [this](int pid) { process_tracking_kill_job(pid); };
    hooks.jobEntered = [this](int state) { counters_.incrJobCount(state); };
    starter_table_ = std::make_unique<StarterTable>(shutdown_, hooks);
    terminated_ = std::make_unique<TerminatedSteps>(*starter_table_, *this);
    StartdTimers::Actions actions;
    actions.poll = [this] {
        check_orphan();
        updateContext();
    };
    actions.accounting = [this] { starter_table_->send_acct_totals(); };
    actions.limits = [this] { starter_table_->job_limit_check(); };
    actions.terminated = [this] {
        terminated_->check_terminated_dir(60);
        starter_table_->verifySteps();
    };
    actions.status = [this] { starter_table_->checkStatusUpdates(); };
    timers_ = std::make_unique<StartdTimers>(actions);
    links_ = std::make_unique<ManagerLinks>(*this, adapter_heartbeat_timer_, &StartdMachine::local);
    theStartd = this;
    StepHost::setHost(this);
    // The switch adapters report their window failures and recoveries to the daemon's hooks.
    KzSwitchAdapter::setFailureListener([](KzSwitchAdapter* adapter, int failed) {
        if (Startd* d = theStartd) {
            if (failed != 0) {
                d->adapterFailure(adapter);
            } else {
                d->adapterRecovery(adapter);
            }
        }
    });
}

Startd::~Startd() {
    KzSwitchAdapter::setFailureListener(nullptr);
    // A switch-table drain still on its thread uses the starter table: it ends first (a drain waits at
    // most for the table's lock, and for the control lock, which this wait gives up).
    if (drains_running_.load() > 0) {
        Thread::ControlGap gap;
        while (drains_running_.load() > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    starter_printer_.reset();
    // The timers stop before what their actions use goes.
    timers_.reset();
    adapter_heartbeat_timer_.stop();
    links_.reset();
    if (StartdMachine::host() == this) {
        StartdMachine::setHost(nullptr);
    }
    if (StepHost::host() == this) {
        StepHost::setHost(nullptr);
    }
}

int Startd::netprocessStreamPort() {
    if (settings().stream_port != 0) {
        return settings().stream_port;
    }
    KzConfigStartd* c = startd_config();
    return c != nullptr ? c->startd_stream_port : kDefaultStreamPort;
}

int Startd::netprocessDgramPort() {
    if (settings().dgram_port != 0) {
        return settings().dgram_port;
    }
    KzConfigStartd* c = startd_config();
    return c != nullptr ? c->startd_dgram_port : kDefaultDgramPort;
}

KzConfig* Startd::allocateConfig() {
    return new KzConfigStartd();
}

string Startd::executeDirectory() {
    const KzStanza* v = KzConfig::local_values();
    return v != nullptr ? v->get_string(KW_EXECUTE) : string();
}

void Startd::forceMachineReport() {
    poll_counter_.store(0);
    if (!isShuttingDown()) {
        timers_->context.wakeup();
    }
}

void Startd::wakeContextTimer() {
    if (!isShuttingDown()) {
        timers_->context.wakeup();
    }
}

namespace {

StartdSpecific* running_thread_data(const char* fn) {
    Thread* t = Thread::current();
    if (t == nullptr) {
        dprintfx(D_ALWAYS, " %s,could not find the running thread\n", fn);
        std::abort();
    }
    return dynamic_cast<StartdSpecific*>(KzNetProcessSpecific::of(t));
}

}  // namespace

int Startd::cfgErrno() {
    StartdSpecific* s = running_thread_data("int Startd::cfgErrno()");
    return s != nullptr ? s->cfgErrno() : -1;
}

void Startd::cfgErrno(int value) {
    StartdSpecific* s = running_thread_data("void Startd::cfgErrno(int)");
    dprintfx(D_SCHEDULER, "setting cfgErrno() to %d\n", value);
    if (s != nullptr) {
        s->cfgErrno(value);
    }
}

void Startd::fatal(KzError* error) {
    if (error != nullptr) {
        error->explain(1);
        delete error;
    }
    exit(1);
    // exit() ends the process; nothing runs after it.
    std::_Exit(1);
}
