/*
 * Consumes the status change queue on a thread of its own and turns each batch into up to two
 * reports. sendAdapterStatus waits for the event, reportOnce takes the batch, and report builds
 * and queues one transaction per destination, so a body that fails for one does not stop the
 * other.
 */
#include "regmgr/StatusReporter.h"

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "regmgr/LocalInterfaceCheck.h"
#include "regmgr/SendHeartbeatStatus.h"
#include "regmgr/StatusChangeQueue.h"

namespace {

constexpr const char* kThreadName = "static void RegMgrDaemon::sendAdapterStatus()";

}  // namespace

StatusReporter::StatusReporter(StatusChangeQueue& changes, LocalInterfaceCheck& check, Queue negotiator,
                               Queue resource_manager)
    : changes_(changes),
      check_(check),
      negotiator_(std::move(negotiator)),
      resource_manager_(std::move(resource_manager)) {}

void StatusReporter::sendAdapterStatus() {
    while (!stopping_.load()) {
        changes_.wait();
        // stop posts the event too, so the flag is tested again after the wait, and the thread
        // leaves without reporting a last batch.
        if (stopping_.load()) {
            return;
        }
        dprintfx(D_STEP, "HB: %s: status change event was received\n", kThreadName);
        reportOnce();
    }
}

void StatusReporter::stop() {
    // The flag must be set before the post; a thread woken first could see it false and wait
    // again.
    stopping_.store(true);
    changes_.post();
}

int StatusReporter::reportOnce() {
    std::vector<StatusChangeQueue::Change> batch = changes_.take(kThreadName);
    if (dprintf_flag_is_set(D_SCHEDULER)) {
        dprintfx(D_STEP, "HB: %s:: Status change queue size is %d\n", kThreadName,
                 static_cast<int>(batch.size()));
    }
    // Comes before the empty test, so a wake-up without changes still gives the check its chance.
    check_.check(kz_time());
    if (batch.empty()) {
        return 0;
    }
    for (const auto& c : batch) {
        dprintfx(D_STEP, "HB: Sending status for %s:%s.\n", c.first.data(), c.second.data());
    }
    dprintfx(D_STEP, "HB: SendHeartbeatStatus to central manager.\n");
    int queued = report(batch, KIND_CENTRAL_MANAGER, negotiator_);
    dprintfx(D_STEP, "HB: SendHeartbeatStatus to resource manager.\n");
    queued += report(batch, KIND_RESOURCE_MANAGER, resource_manager_);
    return queued;
}

int StatusReporter::report(const std::vector<std::pair<string, string>>& batch, int destination,
                           const Queue& queue) {
    Ref<SendHeartbeatStatus> t(new SendHeartbeatStatus(batch, destination), kThreadName);
    if (!t->built()) {
        dprintfx(D_ALWAYS, "HB: The heartbeat status report for the %s is not sent.\n",
                 t->destinationName().data());
        return 0;
    }
    // An unset queue function counts as not queued, and the Ref then lets the report go.
    return queue ? queue(t.get()) : 0;
}
