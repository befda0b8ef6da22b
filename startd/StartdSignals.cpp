// The execution daemon's signals: SIGTERM stops it in order (shutdown), SIGHUP makes it read its
// configuration again, SIGUSR2 logs the steps' network tables, SIGINT and SIGQUIT end it at once. The
// handlers run on the frame's handler threads; the orderly stop runs on a thread of its own, so that a
// handler never blocks. Also the links to the managers that the frame calls (recovery, region manager).
#include <strings.h>

#include <csignal>

#include "kzrapi/base/KzError.h"
#include "kzrapi/base/Printer.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/model/KzRunpolicy.h"
#include "kzrapi/thread/Thread.h"
#include "startd/StartdShutdownOutboundTransaction.h"
#include "startd/Startd.h"

void Startd::set_sigs() {
    registerSignal(SIGINT);
    registerSignal(SIGHUP);
    registerSignal(SIGTERM);
    registerSignal(SIGQUIT);
    registerSignal(SIGUSR2);
    // SIGPIPE stays with the framework, which ignores it.
}

void Startd::handleSigint() {
    dprintfx(D_ALWAYS, "Received SIGINT.\n");
    exit(1);
}

void Startd::handleSigquit() {
    dprintfx(D_ALWAYS, "SIGQUIT occurred, shutting down startd.\n");
    exit(1);
}

void Startd::handleSigterm() {
    dprintfx(D_ALWAYS, "Received SIGTERM, killing child processes.\n");
    sigShutdown();
}

void Startd::handleSigusr2() {
    dprintfx(D_ALWAYS, "SIGUSR2 received .\n");
    starter_table_->displayNetworkTables();
}

void Startd::handleSighup() {
    static const char* fn = "virtual void Startd::handleSighup()";
    dprintfx(D_ALWAYS, "SIGHUP occurred.\n");
    configLock().lockWrite(fn);
    reconfig();
    if (!isShuttingDown()) {
        forceMachineReport();
    }
    number_of_networks_ = -1;
    dprintfx(D_NETWORKS, "ZOL: %s: set number_of_networks = -1 at reconfig\n", fn);
    configLock().unlock(fn);
}

void Startd::reconfig() {
    try {
        do_reconfig();
    } catch (KzError* e) {
        fatal(e);
    }
}

void Startd::do_reconfig() {
    static const char* fn = "void Startd::do_reconfig()";
    if (isShuttingDown()) {
        return;
    }
    dprintfx(D_ALWAYS, "Rereading configuration files.\n");
    rereadConfiguration();
    StartdMachine* machine = StartdMachine::local();
    if (machine != nullptr) {
        KzConfig::categories = 3;
    }
    init_params();
    // Failed switch adapters that the configuration no longer has leave the failed list.
    reviewWindows();
    const bool adapters_only = adapterOnlyReconfig();
    if (!adapters_only) {
        process_tracking_start();
    }
    init_wakeup_timers();
    merge_runpolicy();
    if (machine != nullptr) {
        machine->lockWrite(fn);
        machine->setChangebits();
        machine->unlock(fn);
    }
    if (!adapters_only) {
        starter_table_->postPrestarterEvent(StarterTable::POST_RECONFIG);
    }
    // The managers learn the adapters of the configuration in force; the heartbeats wait for the region
    // manager's next map.
    links_->sendAllAdapters(machine);
    if (links_->myRegion()) {
        adapter_heartbeat_timer_.update_interval(0);
    }
}

void Startd::merge_runpolicy() {
    static const char* fn = "void Startd::merge_runpolicy()";
    StartdMachine* machine = StartdMachine::local();
    if (machine == nullptr) {
        return;
    }
    auto held = Ref<KzRunpolicy>::adopt(machine->runpolicyFromConfig(), fn);
    KzRunpolicy* fresh = held.get();
    machine->lockWrite(fn);
    KzRunpolicy* old = machine->getCurrentRunpolicy();
    fresh->startersInUse(old->startersInUse());
    fresh->dstgStartersInUse(old->dstgStartersInUse());
    for (int i = 0; i < old->classCount(); ++i) {
        KzRunclass* was = old->runclass(i);
        KzRunclass* now = fresh->get_runclass(was->name());
        if (now == nullptr) {
            // A class the configuration dropped while steps of it still run stays, unconfigured.
            if (was->startersInUse() == 0) {
                continue;
            }
            now = new KzRunclass(was->name(), 0);
            now->flags(KzRunclass::RC_UNCONFIGURED);
            fresh->addRunclass(now);
        }
        if (was->drained()) {
            now->flags(now->flags() | KzRunclass::RC_DRAINED);
        } else if (was->startersInUse() > now->maxStarters() &&
                   !(now->flags() & KzRunclass::RC_UNCONFIGURED)) {
            const bool staging = strcasecmp(was->name().data(), "data_stage") == 0;
            dprintfx(
                D_STEP,
                staging ? "class \"%s\" is draining partially(class used starters %d, class max starters %d, "
                          "machine dstg max starters %d).\n"
                        : "class \"%s\" is draining partially(class used starters %d, class max starters %d, "
                          "machine max starters %d).\n",
                was->name().data(), was->startersInUse(), now->maxStarters(),
                staging ? fresh->dstgMaxStarters() : fresh->maxStarters());
            now->flags(now->flags() | KzRunclass::RC_DRAINING_PARTIALLY);
        }
        now->startersInUse(was->startersInUse());
        for (int k = 0; k < was->steps().size(); ++k) {
            now->steps().insert(was->steps()[k]);
        }
    }
    machine->setCurrentRunpolicy(fresh);
    machine->setChangebit(KZ_MACHINE_RUN_POLICY);
    machine->unlock(fn);
    clampPrestartedStarters();
}

void Startd::startShutdown(void* daemon) {
    static_cast<Startd*>(daemon)->shutdown();
}

void Startd::sigShutdown() {
    int rc = Thread::start(Thread::default_attrs, &Startd::startShutdown, this, 1, "Startd::startShutdown");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new shutdown thread. rc = %d\n", rc);
        exit(1);
    }
}

void Startd::shutdown() {
    static const char* fn = "Startd::shutdown";
    shutdown_.lockWrite(fn);
    if (!shutdown_.begin()) {
        shutdown_.unlock(fn);
        return;
    }
    dprintfx(D_ALWAYS, "%s shutting down now.\n", myName());
    starter_table_->kill_starters(SIGTERM);
    // Posted once by each report a queue took; the shutdown waits for it once per report.
    Semaphore shutdown_sync(0, 0, 0);
    dprintfx(D_LOCKING,
             "LOCK: (%s) Initialized lock shutdown_sync as held exclusive.  Current state is %s, %d shared "
             "locks\n",
             fn, shutdown_sync.state(), shutdown_sync.shared_holders());
    bool collector_took = queueCollector(new StartdShutdownOutboundTransaction(&shutdown_sync)) != 0;
    starter_table_->active_starters_wait(fn);
    shutdown_.unlock(fn);
    starter_table_->cleanPrestarters();
    cancelAllTimers();
    configLock().unlock("void Startd::shutdown()");
    if (collector_took) {
        shutdown_sync.wait();
    }
    if (queueResourceManager(new StartdShutdownOutboundTransaction(&shutdown_sync)) != 0) {
        shutdown_sync.wait();
    }
    configLock().lockWrite("void Startd::shutdown()");
    KzNetProcess::shutdown();
    dprintfx(D_ALWAYS, "Shutdown completed. Exiting now.\n");
    if (Printer* p = Printer::defPrinter()) {
        p->disablePrint();
    }
    exit(0);
}

void Startd::regmgrChange(string name) {
    links_->regmgrChange(name);
}

void Startd::cmRecovery(string name, int seconds) {
    links_->cmRecovery(name, seconds);
}

void Startd::regmgrRecovery(string name, int seconds) {
    links_->regmgrRecovery(name, seconds);
}
