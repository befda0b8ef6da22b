// RegMgrComponents: the components of the region manager, owned together and wired to each other once.
// The daemon owns one; a unit test makes its own. The transactions reach them through the command table's
// data pointer, the threads and timers are handed the ones they use.
//
//   settings   RegionSettings       the configuration values in use
//   mail       AdminMail            mail to the administrators
//   subnets    SubnetTable          per-subnet counters, down subnets
//   machines   RegionMachineList    the monitored machines' names
//   path       AdapterStatusPath    the monitored interfaces by address
//   changes    StatusChangeQueue    heartbeat state changes still to report
//   pairing    HeartbeatPairing     heartbeat pairs and the map to the nodes (190)
//   receiver   HeartbeatReceiver    heartbeat datagrams
//   status     StatusManager        missed heartbeats, down interfaces and subnets
//   localCheck LocalInterfaceCheck  the region manager's own interfaces
//   reporter   StatusReporter       the reports to the managers (206)
#pragma once

#include "kzrapi/base/Ref.h"
#include "regmgr/AdapterStatusPath.h"
#include "regmgr/AdminMail.h"
#include "regmgr/HeartbeatPairing.h"
#include "regmgr/HeartbeatReceiver.h"
#include "regmgr/LocalInterfaceCheck.h"
#include "regmgr/RegMgrMachine.h"
#include "regmgr/RegionMachineList.h"
#include "regmgr/RegionSettings.h"
#include "regmgr/StatusChangeQueue.h"
#include "regmgr/StatusManager.h"
#include "regmgr/StatusReporter.h"
#include "regmgr/SubnetTable.h"

class KzNetProcess;

struct RegMgrComponents {
    // process: the frame whose manager queues the reports use (null: the reports are dropped until a test
    // sets its own queues).
    explicit RegMgrComponents(KzNetProcess* process);
    RegMgrComponents(const RegMgrComponents&) = delete;
    RegMgrComponents& operator=(const RegMgrComponents&) = delete;

    // The region manager's own machine record (made in the machine table when it has none).
    Ref<RegMgrMachine> ownMachine(const char* label);

    KzNetProcess* process;
    RegionSettings settings;
    AdminMail mail;
    SubnetTable subnets;
    RegionMachineList machines;
    AdapterStatusPath path;
    StatusChangeQueue changes;
    HeartbeatPairing pairing;
    HeartbeatReceiver receiver;
    StatusManager status;
    LocalInterfaceCheck localCheck;
    StatusReporter reporter;
};
