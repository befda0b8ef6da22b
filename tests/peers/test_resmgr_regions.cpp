#include "tests/peers/test_resmgr_regions.h"

#include <cstdlib>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/HeartbeatStatusBody.h"
#include "kzrapi/model/KzRegion.h"
#include "kzrapi/net/CommandTable.h"
#include "kzrapi/security/PeerIdentity.h"

namespace {

struct RegionTransaction : InboundTransAction {
    using InboundTransAction::InboundTransAction;
    // Gives 0 for a peer whose identity is a daemon and 1 for other peers; the three handlers
    // inherit this.
    int commandFilter() override { return PeerIdentity::of(*stream_).isDaemon() ? 0 : 1; }
    void logReceived() const {
        dprintfx(D_ALWAYS, "Received transaction %d from %s.\n", code_, stream_->sender_host().data());
    }
};

struct RegionNotice : RegionTransaction {
    RegionNotice(NetRecordStream* s, Machine* m) : RegionTransaction(189, s, m) {}
    void do_command() override {
        logReceived();
        Ref<KzRegion> region(new KzRegion(), "RegionNotice");
        Element* target = region.get();
        stream_->decode();
        if (!Element::route_decode(*stream_, target)) {
            dprintfx(D_ALWAYS, "Cannot decode the region record from %s.\n", stream_->sender_host().data());
            status = 0;
            return;
        }
        string name;
        string active;
        region->get_name(name);
        region->get_activeRegMgr(active);
        dprintfx(D_ALWAYS, "Region %s from %s: active %s, interval %d, retries %d.\n", name.data(),
                 stream_->sender_host().data(), active.data(), region->get_adapterHeartbeatInterval(),
                 region->get_adapterHeartbeatRetries());
    }
};

struct HeartbeatStatus : RegionTransaction {
    HeartbeatStatus(NetRecordStream* s, Machine* m) : RegionTransaction(206, s, m) {}
    void do_command() override {
        logReceived();
        // Starting from null lets the failure path below call free even if nothing was allocated.
        datum body{nullptr, 0};
        if (!stream_->route(&body)) {
            std::free(body.dptr);
            status = 0;
            return;
        }
        // The answer goes out before the report is examined, so a report that ends early is still
        // acknowledged with 1. A failed send doesn't return either, and the report is still
        // logged.
        int ack = 1;
        stream_->encode();
        if (!stream_->route(ack) || !stream_->endofrecord(1)) {
            status = 0;
        }
        string text;
        if (!describe_heartbeat_status(body, text)) {
            text += " (the report ends early)";
        }
        // Freed only here because the description above reads these bytes.
        std::free(body.dptr);
        dprintfx(D_ALWAYS, "Heartbeat status from %s: %s\n", stream_->sender_host().data(), text.data());
    }
};

struct RegionInfo : RegionTransaction {
    RegionInfo(NetRecordStream* s, Machine* m) : RegionTransaction(208, s, m) {}
    void do_command() override { logReceived(); }
};

}  // namespace

void register_region_manager_commands(CommandTable& t) {
    t.set(189, "RegMgrNotify", CommandDriver<RegionNotice>::run);
    t.set(206, "SendHeartbeatStatus", CommandDriver<HeartbeatStatus>::run);
    t.set(208, "RegMgrInfo", CommandDriver<RegionInfo>::run);
}
