/*
 * Builds the notices about this region manager and puts them on the queues to the master and the
 * resource manager. The master's goes through the own machine's record, the others through the
 * process, without which they are skipped. Each call reads the settings afresh, so a notice queued
 * after a reconfiguration carries the new values.
 */
#include "regmgr/RegMgrAnnouncements.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzRegion.h"
#include "kzrapi/net/KzNetProcess.h"
#include "regmgr/RegMgrComponents.h"
#include "regmgr/RegMgrInfoOutboundTransAction.h"
#include "regmgr/RegMgrNotifyOutboundTransAction.h"
#include "regmgr/RegMgrnotifyRESDOutboundTransaction.h"

void queueMasterNotice(RegMgrComponents& c) {
    // The reference keeps the machine record alive until the notice is queued.
    Ref<RegMgrMachine> own = c.ownMachine("void queueMasterNotice(RegMgrComponents&)");
    if (!own) {
        dprintfx(D_ALWAYS, "%s: This host has no machine record; the master is not told.\n",
                 dprintf_command());
        return;
    }
    own->queueStreamMaster(new RegMgrNotifyOutboundTransAction());
}

void queueRegionNoticeToResourceManager(RegMgrComponents& c) {
    if (c.process == nullptr) {
        return;
    }
    RegionSettings& s = c.settings;
    string machine = s.machineName();
    string region = s.regionName();
    // Tested after the names are copied, because the log message needs both.
    if (!s.hasRegion()) {
        dprintfx(D_ALWAYS,
                 "RegMgrnotifyRESDOutboundTransaction: The configuration has no region record for %s (region "
                 "\"%s\"); the resource manager is not told.\n",
                 machine.data(), region.data());
        return;
    }
    // The record is filled completely before it is handed to the transaction; nothing here touches
    // it afterwards.
    auto* record = new KzRegion(region);
    record->set_activeRegMgr(machine);
    record->set_adapterHeartbeatInterval(s.adapterHeartbeatInterval());
    record->set_adapterHeartbeatRetries(s.adapterHeartbeatRetries());
    record->set_region_mgr_list(s.regionManagerList());
    c.process->queueResourceManager(new RegMgrnotifyRESDOutboundTransaction(record, machine));
}

void queueRegionInfo(RegMgrComponents& c) {
    if (c.process != nullptr) {
        c.process->queueResourceManager(new RegMgrInfoOutboundTransAction());
    }
}

// A missing machine record or region stops only its own notice; the later ones are still queued.
void queueAnnouncements(RegMgrComponents& c) {
    queueMasterNotice(c);
    queueRegionNoticeToResourceManager(c);
    queueRegionInfo(c);
}
