// The resource manager's daemon object: construction, the frame's hooks, start-up, reconfiguration, signals
// and shutdown.
#include "resmgr/ResMgrDaemon.h"

#include "kzrapi/base/Printer.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/model/RmEvent.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/thread/Thread.h"
#include "resmgr/FenceNoticeOutboundTransaction.h"
#include "resmgr/JobKeySet.h"
#include "resmgr/RESDnotifyTxOut.h"

ResMgrDaemon* ResMgrDaemon::theResMgr = nullptr;

namespace {

constexpr int kDefaultPort = 9618;
// How long the shutdown waits for the ResourceManagerDown event to reach the schedulers.
constexpr int kDrainMs = 5000;

}  // namespace

// The allocators go in before the configuration is read, so that the machines and steps the
// framework makes from then on are the resource manager's own kinds. init_resd and startThreads
// depend on this when they take a table entry as a ResMgrMachine.
ResMgrDaemon::ResMgrDaemon() : KzNetProcess(1) {
    theResMgr = this;
    register_model_allocators();
    Machine::_allocFcn = &ResMgrDaemon::allocResMgrMachine;
    Step::_allocFcn = &ResMgrStep::createNew;
    ContextFactory::add_context_allocator(KZ_SCHEDULER_REGISTRATION, &SchedulerRegistration::createNew);
    ContextFactory::add_context_allocator(KZ_JOB_KEY_SET, &JobKeySet::createNew);
    RmEvent::registerAllocators();
    // These point at the daemon's own members and own nothing, so a transaction may use them only
    // while the daemon object lives.
    components_.machines = &machines_;
    components_.registry = &registry_;
    components_.keys = &keys_;
    components_.mirror = &mirror_;
    components_.fences = &fences_;
    components_.monitor = &monitor_;
}

// The timer is stopped first because the monitor was given the machine table and the registry to
// work on. The members go after this body in reverse order of declaration, the monitor before the
// registry and the machine table.
ResMgrDaemon::~ResMgrDaemon() {
    monitor_.timer().stop();
    registry_.shutdownQueues();
    if (theResMgr == this) {
        theResMgr = nullptr;
    }
}

Machine* ResMgrDaemon::allocResMgrMachine(const string& name) {
    return new ResMgrMachine(name);
}

// ---- Identity hooks.

int ResMgrDaemon::netprocessStreamPort() {
    // A configured port of 0 counts as not set: 0 gives 9618, 9700 gives 9700.
    return settings().stream_port != 0 ? settings().stream_port : kDefaultPort;
}

// The path is put together on the first call that finds a communication directory and kept in
// unix_path_, so the returned pointer stays good for later callers. For the directory /var/comm it
// is /var/comm/resmgr_stream. Null means that there is no directory, and startThreads then starts
// no Unix listener.
const char* ResMgrDaemon::netprocessUnixPath() {
    if (unix_path_.empty()) {
        string dir = commDirectory();
        if (dir.empty()) {
            return nullptr;
        }
        unix_path_ = dir;
        unix_path_ += "/";
        unix_path_ += kUnixStreamFileName;
    }
    return unix_path_.data();
}

int ResMgrDaemon::initialize(int argc, char** argv) {
    KzNetProcess::initialize(argc, argv);
    registerCommands();
    return 0;
}

// ---- Configuration.

void ResMgrDaemon::configWriteLock(const char* fn) {
    dprintfx(D_LOCKING, "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n", fn,
             configLock().state());
    // The shared hold must go before the exclusive one is asked for, or the thread would wait for
    // itself. Another thread can get in between the two calls, so nothing read under the shared
    // hold may be relied on afterwards.
    configLock().v();
    configLock().p();
    dprintfx(D_LOCKING, "%s: Got Configuration write lock, (Current state is %s)\n", fn,
             configLock().state());
}

void ResMgrDaemon::configReadLock(const char* fn) {
    configLock().v();
    configLock().pr();
    dprintfx(D_LOCKING, "%s: Got Configuration read lock, (Current state is %s)\n", fn, configLock().state());
}

int ResMgrDaemon::init_resd() {
    string name = KzConfig::local_host_name();
    if (settings().machine_name.length() > 0) {
        name = settings().machine_name;
    }
    Ref<ResMgrMachine> me = MachineTable::find(name, true);
    if (me) {
        MachineLock lock(*me, "virtual int ResMgrDaemon::init_resd()", true);
        me->set_flag(ResMgrMachine::RESD_REPORTED);
    }
    return 0;
}

// Runs with the configuration lock held for writing, from config at the start and again from
// reconfig, so a step added here has to bear being repeated.
void ResMgrDaemon::init_params() {
    static const char* fn = "virtual void ResMgrDaemon::init_params()";
    KzNetProcess::init_params();
    machines_.configure();
    const KzStanza* cluster = KzConfig::this_cluster;
    int interval = cluster != nullptr ? cluster->get_int(KW_MACHINE_UPDATE_INTERVAL) : 300;
    dprintfx(D_SCHEDULER, "Machine Update Interval = %d\n", interval);
    monitor_.interval(interval);
    string host =
        settings().machine_name.length() > 0 ? settings().machine_name : KzConfig::local_host_name();
    registry_.ownAddress(host, netprocessStreamPort());
    if (const KzStanza* v = KzConfig::local_values()) {
        MachineQueues::setDaemonPort(MachineQueues::kMaster, SOCKET_STREAM,
                                     v->get_int(KW_MASTER_STREAM_PORT));
    }
    KzMasterConfig* master = KzConfig::masterConfig();
    // The pool is opened only when the master configuration names a database as its source. A
    // failure does not return from here, because shutdown ends the process.
    if (master != nullptr && (master->source_flags & KZ_SOURCE_DATABASE) != 0 && theConfig != nullptr) {
        if (!theConfig->initDBConnectionPool(master->data_source_name.data(), 10, 20)) {
            dprintfx(D_ALWAYS, "%s: The configuration database's connection pool cannot be opened.\n", fn);
            // A resource manager without its configuration ends as a failed start does.
            shutdown(1);
        }
    }
}

// Entered and left with the configuration lock held shared; in between it is held for writing, so
// no inbound transaction sees half-loaded state. The parameters come first because the spool
// directory is read from the settings.
int ResMgrDaemon::config() {
    static const char* fn = "virtual int ResMgrDaemon::config()";
    configWriteLock(fn);
    init_params();
    init_spool();
    init_resd();
    string spool = settings().spool_dir.length() > 0 ? settings().spool_dir : string("/tmp/spool");
    // The key sets' lock is let go before the registry's is taken, since it may be held together
    // with the configuration lock but with no other lock of the daemon.
    keys_.writeLock(fn, "job_key_set_manager");
    keys_.spoolDirectory(spool);
    keys_.loadJobKeySets();
    keys_.unlock(fn, "job_key_set_manager");
    {
        RegistryLock lock(registry_, fn);
        registry_.spoolDirectory(spool);
        registry_.loadSchedulerRegistrations();
    }
    fences_.spoolDirectory(spool);
    // The hosts are kept for startThreads, which queues one notice for each.
    fenced_at_start_ = fences_.load();
    dprintfx(D_ALWAYS, "**************************************************************\n");
    dprintfx(D_ALWAYS, "***       KELDA_RESOURCE_MANAGER_DAEMON STARTING UP        ***\n");
    dprintfx(D_ALWAYS, "**************************************************************\n");
    dprintfx(D_ALWAYS, "\n");
    configReadLock(fn);
    return 0;
}

int ResMgrDaemon::startThreads() {
    startStreamConnectionThread();
    if (netprocessUnixPath() != nullptr) {
        startUnixStreamConnectionThread();
    }
    string name =
        settings().machine_name.length() > 0 ? settings().machine_name : KzConfig::local_host_name();
    if (Ref<ResMgrMachine> me = MachineTable::find(name, true)) {
        me->queueStreamMaster(new RESDnotifyTxOut());
    }
    // The central manager learns the recorded fences again (it keeps none of its own over a restart).
    for (const string& host : fenced_at_start_) {
        queueNegotiator(new FenceNoticeOutboundTransaction(1, host));
    }
    Thread::synchronize();
    dprintfx(D_SCHEDULER, "Send KZR_RESOURCE_MGR_UP_EVENT to all registered processes.\n");
    registry_.raise(new ResourceManagerUpRmEvent(), "virtual int ResMgrDaemon::startThreads()");
    return 0;
}

// Takes the configuration lock outright, where config first gives up a shared hold. A caller that
// already held the lock would block here.
void ResMgrDaemon::reconfig() {
    static const char* fn = "ResMgrDaemon::reconfig";
    configLock().p();
    rereadConfiguration();
    {
        // Taken after the configuration lock, as the lock order demands, and released before it at
        // the end of the block.
        UpdateQueuesLock queues(machines_.updateQueues(), fn);
        dprintfx(D_ALWAYS, "Re reading config file\n");
        init_params();
        const KzStanza* cluster = KzConfig::this_cluster;
        bool down = cluster != nullptr && cluster->get_bool(KW_DOWN_UNCONFIGURED_MACHINES);
        machines_.reconfigure(down, registry_);
    }
    configLock().v();
}

// ---- Signals and the end.

void ResMgrDaemon::set_sigs() {
    registerSignal(SIGINT);
    registerSignal(SIGHUP);
    registerSignal(SIGTERM);
    registerSignal(SIGQUIT);
}

void ResMgrDaemon::handleSigterm() {
    dprintfx(D_ALWAYS, "Killed by SIGTERM\n");
    shutdown(0);
}

void ResMgrDaemon::handleSigquit() {
    dprintfx(D_ALWAYS, "Killed by SIGQUIT\n");
    shutdown(0);
}

void ResMgrDaemon::handleSigint() {
    dprintfx(D_ALWAYS, "Killed by SIGINT\n");
    shutdown(0);
}

void ResMgrDaemon::handleSighup() {
    reconfig();
}

void ResMgrDaemon::exit(int code) {
    shutdown(code);
}

void ResMgrDaemon::shutdown(int code) {
    // exchange returns the old value, so exactly one caller sees 0 and goes through the whole
    // sequence. A second signal during the drain sees 1 and ends the process without waiting.
    if (shutting_down_.exchange(1) != 0) {
        NetProcess::exit(code);
    }
    dprintfx(D_SCHEDULER, "Send KZR_RESOURCE_MGR_DOWN_EVENT to all registered processes.\n");
    registry_.raise(new ResourceManagerDownRmEvent(), "void ResMgrDaemon::shutdown()");
    // The schedulers hear of it before the process ends (a scheduler that cannot be reached is given up).
    registry_.drainQueues(kDrainMs);
    monitor_.timer().stop();
    NetProcess::shutdown();
    registry_.shutdownQueues();
    if (Printer* p = Printer::defPrinter()) {
        p->disablePrint();
    }
    // The qualified name matters: this class's own exit calls shutdown again. The _exit behind it
    // keeps the noreturn promise should the frame's exit come back.
    NetProcess::exit(code);
    ::_exit(code);
}
