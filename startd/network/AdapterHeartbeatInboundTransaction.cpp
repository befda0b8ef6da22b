/*
 * Takes in a new heartbeat map from the region manager and puts it to use. The filter first admits
 * only the daemon on the host that ManagerLinks names as region manager. The handler then empties
 * the map in use under its write lock, decodes the new one into a separate object, hands that to
 * ManagerLinks, acknowledges it and restarts the heartbeat timer. Each failure ends the handler at
 * that step, so the later steps run only after a complete decode and a sent acknowledgement.
 */
#include "startd/network/AdapterHeartbeatInboundTransaction.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzAdapterHeartbeat.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/stream/KzStream.h"
#include "kzrapi/stream/RouteWord.h"
#include "startd/links/ManagerLinks.h"

namespace {

constexpr const char* kFn = "virtual void AdapterHeartbeatInboundTransaction::do_command()";
const unsigned int kHeartbeatMapWord = kz_route_word(KIND_REGION_MANAGER, KIND_STARTD, 190);

}  // namespace

// Returns 0 to accept the command and nonzero to refuse it. The base class's rules go first and
// their refusal code is passed on unchanged. Without a ManagerLinks there is no name to compare
// the sender with, so the command is refused.
int AdapterHeartbeatInboundTransaction::commandFilter() {
    if (int refused = InboundStartd::commandFilter()) {
        return refused;
    }
    ManagerLinks* links = component<ManagerLinks>();
    if (links != nullptr && fromDaemonOn(links->regionManagerName())) {
        return 0;
    }
    refuseSender("only the region manager of this node sends its heartbeat map");
    return 1;
}

void AdapterHeartbeatInboundTransaction::do_command() {
    dprintfx(D_TRANSACTION, "@@@ AdapterHeartbeatInboundTransaction from machine %s\n",
             peer_ != nullptr ? peer_->name().data() : stream_->sender_host().data());
    ManagerLinks* links = component<ManagerLinks>();
    // A null links gives a null map, so the one test below covers both cases and links can be used
    // unchecked after it. The adopted reference is dropped on every return.
    auto current = Ref<KzAdapterHeartbeat>::adopt(links != nullptr ? links->heartbeatMap() : nullptr, kFn);
    if (!current) {
        dprintfx(D_ALWAYS,
                 "HB: Startd has no KzAdapterHeartbeat object. Cannot receive "
                 "AdapterHeartbeatInboundTransaction\n");
        return;
    }
    {
        dprintfx(D_LOCKING, "%s: Getting write lock on kzadapterheartbeat, value = %d\n", kFn,
                 current->dataLock().value());
        // The write lock covers only the emptying of the pairs. It is released before the stream
        // is read, so a slow sender can't hold up those who wait for the map.
        current->dataLock().p();
        dprintfx(D_LOCKING, "%s: Got lock for write, value = %d\n", kFn, current->dataLock().value());
        current->clearPairs();
        dprintfx(D_LOCKING, "%s: Releasing lock on kzadapterheartbeat, value = %d\n", kFn,
                 current->dataLock().value());
        current->dataLock().v();
        dprintfx(D_LOCKING, "%s: Released lock, value = %d\n", kFn, current->dataLock().value());
    }
    // The map is read into an object of its own and then takes the old one's place, so that the heartbeat
    // timer never reads pairs that are half decoded.
    Ref<KzAdapterHeartbeat> next(new KzAdapterHeartbeat(), kFn);
    stream_->set_command(kHeartbeatMapWord);
    stream_->decode();
    status = next->routeFastPath(*stream_);
    // Reset before the result is tested, so that the stream doesn't keep the map's command word on
    // the failure path either.
    stream_->set_command(0);
    if (!status) {
        dprintfx(D_ALWAYS, "HB: Error while decoding AdapterHeartbeatInboundTransaction\n");
        return;
    }
    dprintfx(D_STEP, "HB: Decoded AdapterHeartbeatInboundTransaction\n");
    // The new map is in place before the acknowledgement goes out, so an acknowledged map is one
    // that this daemon already uses.
    links->replaceHeartbeatMap(next.get());
    int ack = 0;
    stream_->encode();
    status = stream_->route(ack) && stream_->endofrecord(1);
    if (!status) {
        dprintfx(D_ALWAYS, "HB: %s: Error sending ack(%d) to region manager.\n", kFn, ack);
        return;
    }
    next->dump(D_HEARTBEAT | D_SCHEDULER);
    dprintfx(D_STEP, "HB: Starting AdapterheartbeatTimer\n");
    int interval = next->interval();
    dprintfx(D_SCHEDULER, "HB: adapter heartbeat interval is %d\n", interval);
    dprintfx(D_HEARTBEAT | D_SCHEDULER, "HB: Starting heartbeat timer with interval %d\n", interval);
    links->restartAdapterHeartbeat(interval);
}
