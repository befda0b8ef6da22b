/*
 * Runs the region manager process on top of the daemon frame's hooks. The constructor installs the
 * machine allocator and publishes the object; config and init_params then load the settings that
 * startThreads uses to start its listeners, worker threads and status timer. Worker threads enter
 * through static functions that get the daemon as their argument and hand over to the shared
 * components. A reconfiguration runs init_params again under the configuration write lock, and the
 * terminating signals all end in shutdown.
 */
#include "regmgr/RegMgrDaemon.h"

#include <signal.h>
#include <unistd.h>

#include "kzrapi/base/Printer.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/DaemonConfig.h"
#include "kzrapi/config/KzAdapterConfig.h"
#include "kzrapi/mail/LocalMailer.h"
#include "kzrapi/net/MachineQueues.h"
#include "kzrapi/net/DaemonNames.h"
#include "kzrapi/thread/Thread.h"
#include "regmgr/RegMgrAnnouncements.h"
#include "regmgr/RegMgrMachine.h"

// Set by the constructor and not owned. The destructor clears it only while it still points to the
// object being destroyed.
RegMgrDaemon* RegMgrDaemon::theRegMgr = nullptr;

namespace {

constexpr int kDefaultStreamPort = 9680;

}  // namespace

Machine* RegMgrDaemon::allocRegMgrMachine(const string& name) {
    return new RegMgrMachine(name);
}

// The components are declared before the timers in the class, so status_timer_ can be built from
// components_.status, and the timers are destroyed before the components they use.
RegMgrDaemon::RegMgrDaemon(int flag)
    : KzNetProcess(flag), components_(this), status_timer_(components_.status), region_timer_([this] {
          check_orphan();
          updateRegionInfo();
      }) {
    register_machine_allocators();
    // This must be in place before machines are made: RegMgrMachine::find and findOrMake answer
    // empty for a machine of another class.
    Machine::_allocFcn = &RegMgrDaemon::allocRegMgrMachine;
    theRegMgr = this;
}

RegMgrDaemon::~RegMgrDaemon() {
    status_timer_.stop();
    region_timer_.stop();
    components_.receiver.stop();
    components_.reporter.stop();
    if (theRegMgr == this) {
        theRegMgr = nullptr;
    }
}

// ---- Frame hooks.

int RegMgrDaemon::initialize(int argc, char** argv) {
    KzNetProcess::initialize(argc, argv);
    registerCommands();
    return 0;
}

KzConfig* RegMgrDaemon::allocateConfig() {
    return new KzConfigCM;
}

const char* RegMgrDaemon::netprocessService() {
    return RegionalManagerService;
}

const char* RegMgrDaemon::myName() {
    return regmgrName;
}

// A configured port of 0 means none was given: 0 yields 9680, while 9700 is returned unchanged.
int RegMgrDaemon::netprocessStreamPort() {
    int port = settings().stream_port;
    return port != 0 ? port : kDefaultStreamPort;
}

const char* RegMgrDaemon::netprocessUnixPath() {
    // The path is built on the first call and then kept, so the returned pointer stays valid for
    // the daemon's lifetime. A later change of the communication directory does not alter it.
    if (!unix_path_set_) {
        unix_path_ = commDirectory();
        unix_path_ += "/";
        unix_path_ += RegionalManagerUnixStreamFileName;
        unix_path_set_ = true;
    }
    return unix_path_.data();
}

// Must be entered with the configuration lock held and returns with it held for reading. The lock
// is given up before the write lock is requested, because init_params changes settings and needs
// exclusive access.
int RegMgrDaemon::config() {
    static const char* fn = "virtual void RegMgrDaemon::config()";
    configLock().unlock(fn);
    configLock().lockWrite(fn);
    init_params();
    dprintfx(D_ALWAYS, "**************************************************************\n");
    dprintfx(D_ALWAYS, "***       KELDA_REGION_MANAGER_DAEMON STARTING UP        ***\n");
    dprintfx(D_ALWAYS, "**************************************************************\n");
    dprintfx(D_ALWAYS, "\n");
    configLock().unlock(fn);
    configLock().lockRead(fn);
    return 0;
}

void RegMgrDaemon::init_params() {
    static const char* fn = "virtual void RegMgrDaemon::init_params()";
    KzNetProcess::init_params();
    RegionSettings& s = components_.settings;
    // The refresh comes before the reads below, which would otherwise apply the previous
    // configuration's mail program, ports and interval.
    s.refresh();
    string mail = s.mailProgram();
    // With no mail program configured, LocalMailer keeps the setting it has.
    if (!mail.empty()) {
        LocalMailer::setMailProgram(mail.data());
    }
    MachineQueues::setDaemonPort(MachineQueues::kStartd, SOCKET_STREAM, s.startdStreamPort());
    MachineQueues::setDaemonPort(MachineQueues::kMaster, SOCKET_STREAM, s.masterStreamPort());
    {
        Ref<RegMgrMachine> own = components_.ownMachine(fn);
        // Starting at 1 makes a missing own machine count as a failure, so it is logged just like
        // a failed adapter build.
        int rc = 1;
        if (own) {
            // The adapter list of this host's machine is rebuilt here, so its lock is held for
            // writing until the build returns.
            MachineLock held(*own, fn);
            rc = KzAdapterConfig::buildLocalAdapters(theConfig, true, own.get());
        }
        if (rc != 0) {
            dprintfx(D_ALWAYS, "HB: failed to harvest adapter configuration.\n");
        }
    }
    int interval = s.machineUpdateInterval();
    dprintfx(D_SCHEDULER, "Machine Update Interval = %d\n", interval);
    // The setting is in seconds and the timer takes milliseconds: 300 becomes 300000.
    region_timer_.update_interval(interval * 1000);
}

void RegMgrDaemon::set_sigs() {
    // Each signal registered here has its own handler override in this class.
    registerSignal(SIGINT);
    registerSignal(SIGHUP);
    registerSignal(SIGTERM);
    registerSignal(SIGQUIT);
    registerSignal(SIGUSR2);
}

int RegMgrDaemon::startRegionalManagerConnectionThread() {
    // The listener record is a member because the connection thread gets its address; its fields
    // are filled in before that thread starts.
    stream_listener_.port = netprocessStreamPort();
    stream_listener_.service = RegionalManagerService;
    stream_listener_.name = "stream";
    return startStreamConnectionThread(&stream_listener_);
}

// Passes this as the thread argument, which the static entry functions cast back to RegMgrDaemon.
// The daemon must therefore outlive its threads.
int RegMgrDaemon::startThread(void (*entry)(void*), const char* name) {
    return Thread::start(Thread::default_attrs, entry, this, 0, name);
}

void RegMgrDaemon::heartbeatListenEntry(void* self) {
    auto* d = static_cast<RegMgrDaemon*>(self);
    d->components_.receiver.adapterHeartbeatListen(d->components_.settings.adapterHeartbeatPort());
}

void RegMgrDaemon::adapterStatusUpdateEntry(void* self) {
    static_cast<RegMgrDaemon*>(self)->components_.receiver.adapterStatusUpdate();
}

void RegMgrDaemon::sendAdapterStatusEntry(void* self) {
    static_cast<RegMgrDaemon*>(self)->components_.reporter.sendAdapterStatus();
}

int RegMgrDaemon::startHeartbeatListenThread() {
    // The name is kept in a member so that its characters outlast this call. Port 9681 gives
    // "Heartbeat Listening Thread on 9681".
    heartbeat_thread_name_ = "Heartbeat Listening Thread on ";
    heartbeat_thread_name_ += to_string(components_.settings.adapterHeartbeatPort());
    return startThread(&RegMgrDaemon::heartbeatListenEntry, heartbeat_thread_name_.data());
}

int RegMgrDaemon::startAdapterStatusUpdateThread() {
    return startThread(&RegMgrDaemon::adapterStatusUpdateEntry, "Adapter Status Update Thread");
}

int RegMgrDaemon::startSendAdapterStatusThread() {
    return startThread(&RegMgrDaemon::sendAdapterStatusEntry, "Send Adapter Status Thread");
}

int RegMgrDaemon::startThreads() {
    startRegionalManagerConnectionThread();
    startUnixConnectionThread();
    startHeartbeatListenThread();
    startAdapterStatusUpdateThread();
    // Seconds become milliseconds, so an interval of 10 sets 10000. The interval is set before the
    // wakeup so that the timer is woken with the configured value.
    status_timer_.update_interval(components_.settings.adapterHeartbeatInterval() * 1000);
    status_timer_.wakeup();
    startSendAdapterStatusThread();
    queueAnnouncements(components_);
    printConfig();
    return Thread::synchronize();
}

// ---- Signals, reconfiguration, dump, shutdown.

void RegMgrDaemon::handleSighup() {
    dprintfx(D_ALWAYS, "Signalled by SIGHUP\n");
    reconfig();
    printConfig();
}

void RegMgrDaemon::reconfig() {
    static const char* fn = "void RegMgrDaemon::reconfig()";
    // Unlike config, this is entered without the configuration lock. The write lock covers
    // everything from the reread to the dumps, and the announcements are queued after init_params
    // so that they are built from the new settings.
    configLock().lockWrite(fn);
    rereadConfiguration();
    init_params();
    queueAnnouncements(components_);
    dumpAll();
    configLock().unlock(fn);
}

void RegMgrDaemon::handleSigusr2() {
    dprintfx(D_ALWAYS, "~*~*~*~*~*~*~*~*~*~ SIGUSR2 ~*~*~*~*~*~*~*~*~*~*\n");
    printConfig();
    dumpAll();
    dprintfx(D_ALWAYS, "~*~*~*~*~*~*~*~*~*~ SIGUSR2 ~*~*~*~*~*~*~*~*~*~*\n");
}

void RegMgrDaemon::dumpAll() {
    components_.path.dumpAdapterStatusPath();
    components_.subnets.dumpSubnets();
    components_.machines.dumpRegionMachineNames();
}

void RegMgrDaemon::printConfig() {
    constexpr DebugFlags flags = D_STEP | D_SCHEDULER;
    // Returns before collecting any values when the trace flags are off.
    if (!dprintf_flag_is_set(flags)) {
        return;
    }
    string log;
    form_logfilename(log);
    string debug = get_debugflags();
    RegionSettings& s = components_.settings;
    dprintfx(flags, "Dump the regional manager configuration:\n");
    dprintfx(flags, "\tlog file name: %s\n", log.data());
    dprintfx(flags, "\tdebug flags: %s\n", debug.data());
    dprintfx(flags, "\tmax log size: %d\n", static_cast<int>(get_max_log_size()));
    dprintfx(flags, "\tmax log buffer size: %d\n", static_cast<int>(get_max_logbuffer_size()));
    dprintfx(flags, "\ttruncate the log file on open: %s\n", get_trunc_on_open() != 0 ? "yes" : "no");
    dprintfx(flags, "\tadapter_heartbeat_interval: %d\n", s.adapterHeartbeatInterval());
    dprintfx(flags, "\tadapter_heartbeat_port: %d\n", s.adapterHeartbeatPort());
    dprintfx(flags, "\tadapter_heartbeat_retries: %d\n", s.adapterHeartbeatRetries());
}

void RegMgrDaemon::handleSigterm() {
    dprintfx(D_ALWAYS, "Killed by SIGTERM\n");
    shutdown();
}

void RegMgrDaemon::handleSigquit() {
    dprintfx(D_ALWAYS, "Killed by SIGQUIT\n");
    shutdown();
}

void RegMgrDaemon::handleSigint() {
    dprintfx(D_ALWAYS, "Killed by SIGINT\n");
    shutdown();
}

void RegMgrDaemon::shutdown() {
    // The frame stops the listeners (the stream listener's state goes from 0 to 2 once), the connections
    // and the manager queues; then the region manager's own threads and timers stop.
    KzNetProcess::shutdown();
    components_.receiver.stop();
    components_.reporter.stop();
    status_timer_.stop();
    region_timer_.stop();
    // Nothing is logged from here on.
    if (Printer* printer = Printer::defPrinter()) {
        // Flushing comes first so that buffered lines are written before printing is turned off.
        printer->flushPrint();
        printer->disablePrint();
    }
    // The _exit that follows keeps the noreturn promise should this call come back, and it runs no
    // destructors or exit handlers.
    NetProcess::exit(0);
    ::_exit(0);
}

// ---- The daemon's operations.

void RegMgrDaemon::updateRegionInfo() {
    static const char* fn = "void RegMgrDaemon::updateRegionInfo()";
    dprintfx(D_SCHEDULER, "Enter %s\n", fn);
    dprintfx(D_STEP, "%s: Sending region manager info to resource manager daemon.\n", fn);
    queueRegionInfo(components_);
    dprintfx(D_SCHEDULER, "Leave %s\n", fn);
}

int RegMgrDaemon::generateHeartbeatMap(RegMgrMachine* machine) {
    if (machine == nullptr) {
        return -1;
    }
    Ref<RegMgrMachine> own = components_.ownMachine("int RegMgrDaemon::generateHeartbeatMap(RegMgrMachine*)");
    // An empty machine takes the place of this host's own when that is not found, so the pairing
    // still gets a valid reference. The reference in own keeps the real one alive during the call.
    KzMachine none;
    return components_.pairing.generateHeartbeatMap(*machine, own ? static_cast<KzMachine&>(*own) : none);
}
