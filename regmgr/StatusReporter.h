// StatusReporter: the send-status thread. Each time the status change event is posted it takes the whole
// status change queue, makes the own-interface check when it is due, and reports the machines of the
// changes in one SendHeartbeatStatus to the central manager and one to the resource manager. A report
// whose body could not be built is not queued.
#pragma once

#include <atomic>
#include <functional>
#include <vector>

#include "kzrapi/base/kzstring.h"

class LocalInterfaceCheck;
class OutboundTransAction;
class StatusChangeQueue;

class StatusReporter {
public:
    // Hands a report to a manager's queue (which takes it over): 1, or 0.
    using Queue = std::function<int(OutboundTransAction*)>;

    StatusReporter(StatusChangeQueue& changes, LocalInterfaceCheck& check, Queue negotiator,
                   Queue resource_manager);

    void setQueues(Queue negotiator, Queue resource_manager) {
        negotiator_ = std::move(negotiator);
        resource_manager_ = std::move(resource_manager);
    }

    // The thread's body: until stop().
    void sendAdapterStatus();
    void stop();
    // One wake-up's work after the wait: the reports queued (0 when the queue was empty).
    int reportOnce();

private:
    // Builds one report for the destination and queues it when it was built whole; 1 when queued.
    int report(const std::vector<std::pair<string, string>>& batch, int destination, const Queue& queue);

    StatusChangeQueue& changes_;
    LocalInterfaceCheck& check_;
    Queue negotiator_;
    Queue resource_manager_;
    std::atomic<bool> stopping_{false};
};
