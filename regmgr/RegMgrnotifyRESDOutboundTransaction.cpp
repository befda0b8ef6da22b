/*
 * Sends the region record to the resource manager as transaction 189, encoding one KzRegion and
 * then ending the record. The status holds the result of the last step tried.
 */
#include "regmgr/RegMgrnotifyRESDOutboundTransaction.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/thread/Thread.h"

// The region must not be null, since do_command uses it unchecked. The machine name serves only
// the trace line.
RegMgrnotifyRESDOutboundTransaction::RegMgrnotifyRESDOutboundTransaction(KzRegion* region,
                                                                         const string& machine)
    : OutboundTransAction(189, SOCKET_STREAM),
      region_(region, "RegMgrnotifyRESDOutboundTransaction"),
      machine_(machine) {
    source_kind = KIND_REGION_MANAGER;
    destination_kind = KIND_RESOURCE_MANAGER;
}

void RegMgrnotifyRESDOutboundTransaction::set_thread_control() {
    Thread::loseControl();
}

void RegMgrnotifyRESDOutboundTransaction::do_command() {
    static const char* fn = "virtual void RegMgrnotifyRESDOutboundTransaction::do_command()";
    dprintfx(D_TRANSACTION, "RegMgrnotifyRESDOutboundTransaction\n");
    string region;
    region_->get_name(region);
    dprintfx(D_SCHEDULER, "%s: notify resource manager that %s is the manager of region %s\n", fn,
             machine_.data(), region.data());
    stream_->encode();
    Element* e = region_.get();
    status = stream_->route(e);
    // After a failed route the record is not ended, and status stays false for the caller to see.
    if (!status) {
        dprintfx(D_ALWAYS, "RegMgrnotifyRESDOutboundTransaction: Failed to send KzRegion object.\n");
        return;
    }
    status = stream_->endofrecord(1);
    if (!status) {
        dprintfx(D_ALWAYS, "RegMgrnotifyRESDOutboundTransaction: Failed to send endofrecord.\n");
    }
}
