/*
 * Turns a daemon index into an object and gives each kind its fixed name and its three
 * configuration keywords. DaemonProcess::validate calls the virtual configParms here, which hands
 * them to configFrom, so a new object has no name or program until that has run. The execution
 * daemon alone goes further: it also checks the starter and builds its own command line.
 */
#include "master/daemons/DaemonKinds.h"

// The daemons' names: argv[0] of each child, and the name in the master's log lines and mail.
namespace {
constexpr const char* kCmName = "Kelda_negotiator";
constexpr const char* kScheddName = "Kelda_schedd";
constexpr const char* kStartdName = "Kelda_startd";
constexpr const char* kKbddName = "Kelda_kbdd";
constexpr const char* kRegMgrName = "Kelda_region_mgr";
constexpr const char* kResdName = "Kelda_resource_mgr";
constexpr const char* kStarterName = "Kelda_starter";
}  // namespace

DaemonProcess* DaemonProcess::allocateDaemonProcess(int index, DaemonHost& host) {
    switch (index) {
        case CM:
            return new CMProcess(host);
        case SCHEDD:
            return new ScheddProcess(host);
        case STARTD:
            return new StartdProcess(host);
        case KBDD:
            return new KbddProcess(host);
        case REGMGR:
            return new RegMgrProcess(host);
        case RESMGR:
            return new ResMgrProcess(host);
        // Also reached for SLOTS (6), which is a count and not a daemon; callers must be ready for
        // null.
        default:
            return nullptr;
    }
}

void CMProcess::configParms() {
    configFrom(kCmName, KW_NEGOTIATOR, KW_NEGOTIATOR_LOG, KW_NEGOTIATOR_COREDUMP_DIR);
}

void ScheddProcess::configParms() {
    configFrom(kScheddName, KW_SCHEDD, KW_SCHEDD_LOG, KW_SCHEDD_COREDUMP_DIR);
}

void StartdProcess::configParms() {
    configFrom(kStartdName, KW_STARTD, KW_STARTD_LOG, KW_STARTD_COREDUMP_DIR);
    // Read again at each configParms, so commandLine uses the value of the last one.
    drain_ = host_.startDrained();
}

int StartdProcess::validate() {
    int rc = DaemonProcess::validate();
    if (rc != 1) {
        return rc;
    }
    // A local object that is never spawned or reference-counted; its own validate loads the
    // starter's keywords and logs what is wrong.
    StarterProcess starter(host_);
    return starter.validate();
}

// Drained with directory /tmp this gives: name -f -d -C /tmp -c comm.
void StartdProcess::commandLine(std::vector<string>& argv) {
    argv = {name_, "-f"};
    if (drain_) {
        argv.push_back("-d");
    }
    if (!core_dir_.empty()) {
        argv.push_back("-C");
        argv.push_back(core_dir_);
    }
    argv.push_back("-c");
    argv.push_back(comm_dir_);
}

void KbddProcess::configParms() {
    configFrom(kKbddName, KW_KBDD, KW_KBDD_LOG, KW_KBDD_COREDUMP_DIR);
}

void RegMgrProcess::configParms() {
    configFrom(kRegMgrName, KW_REGION_MGR, KW_REGION_MGR_LOG, KW_REGION_MGR_COREDUMP_DIR);
}

void ResMgrProcess::configParms() {
    configFrom(kResdName, KW_RESOURCE_MGR, KW_RESOURCE_MGR_LOG, KW_RESOURCE_MGR_COREDUMP_DIR);
}

void StarterProcess::configParms() {
    configFrom(kStarterName, KW_STARTER, KW_STARTER_LOG, KW_STARTER_COREDUMP_DIR);
}
