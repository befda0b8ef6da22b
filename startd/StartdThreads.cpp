// The execution daemon's threads and periodic work: the listeners and timers it starts, the rule of the
// timer intervals, one poll of the context timer and the orphan check.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "kzrapi/base/KzError.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/DaemonConfig.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/thread/Thread.h"
#include "startd/Startd.h"
#include "startd/machine/StartdCpuTopology.h"

int Startd::startThreads() {
    // The managers learn the node's adapters from its first adapter reports.
    links_->sendAllAdapters(StartdMachine::local());
    init_wakeup_timers();
    startStreamConnectionThread();
    // The communication directory holds the Unix-domain sockets; it is made when it is missing.
    string comm = commDirectory();
    if (!comm.empty()) {
        ::mkdir(comm.data(), 0755);
    }
    if (netprocessUnixPath() != nullptr) {
        startUnixConnectionThread();
    }
    if (netprocessUnixDgramPath() != nullptr) {
        startUnixDgramConnectThread();
    }
    starter_table_->startPrestartersThread();
    return Thread::synchronize();
}

void Startd::init_wakeup_timers() {
    static const char* fn = "void Startd::init_wakeup_timers()";
    if (isShuttingDown()) {
        return;
    }
    TimerSettings s;
    if (const auto* record = dynamic_cast<KzConfigStartd*>(theConfig)) {
        s.polling_frequency = record->polling_frequency;
        s.polls_per_update = record->polls_per_update;
        s.job_acct_q_policy = record->job_acct_q_policy;
        s.job_limit_policy = record->job_limit_policy;
    }
    s.accounting = (KzConfig::accountingFlags() & 0x2) != 0;
    TimerIntervals t = computeTimerIntervals(s, polls_per_update_);
    polls_per_update_ = t.polls_per_update;
    // The CPU topology's files are read once per report interval, and anew with each configuration: the
    // reports forced by step starts and ends in between take the same readings.
    long long report_ms = static_cast<long long>(t.context_ms) * t.polls_per_update;
    set_cpu_readings_life(report_ms > INT_MAX ? INT_MAX : static_cast<int>(report_ms));
    if (StartdMachine* m = StartdMachine::local()) {
        m->loadReadingsLife(t.context_ms / 2);
    }
    shutdown_.lockWrite(fn);
    if (!isShuttingDown()) {
        timers_->apply(t);
    }
    shutdown_.unlock(fn);
}

void Startd::evaluate_situation() {
    if (StartdMachine* m = StartdMachine::local()) {
        m->evaluateLoad();
    }
    starter_table_->evaluate_situation();
    restoreWindows();
    dprintfx(D_SCHEDULER, "Exiting evaluate_situation\n");
}

void Startd::updateContext() {
    if (isShuttingDown()) {
        return;
    }
    try {
        evaluate_situation();
    } catch (KzError* e) {
        fatal(e);
    }
    checkReconfigAdapters();
    if (poll_counter_.load() == 0) {
        update_collector();
    }
    int next = poll_counter_.load() + 1;
    poll_counter_.store(next >= polls_per_update_ ? 0 : next);
}

void Startd::check_orphan() {
    if (isShuttingDown()) {
        return;
    }
    if (::getppid() == 1) {
        dprintfx(D_ALWAYS, "%s has been orphaned! startd will shutdown.\n", myName());
        starter_table_->vacateAll();
        sigShutdown();
    }
}
