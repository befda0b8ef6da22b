// ManagerQueues: the frame's queues to the managers of the cluster: the negotiator and the collector of the
// central manager, the resource manager, and the region manager of the process's region. The frame
// (KzNetProcess) holds one and forwards queueNegotiator, queueCollector, queueResourceManager and
// queueRegionalManager to it; cmChange, resdChange and reset_regional_manager_queues re-point it.
//
// Each is a stream queue that follows the current manager (CMStreamQueue): setCentralManager(host)
// points the negotiator and collector queues at that host, setResourceManager(host) the resource manager
// queue, setRegionManager(host) the region manager queue; the ports come from the setters (the
// configuration sets them). The destination daemon kinds are KIND_CENTRAL_MANAGER, KIND_RESOURCE_MANAGER
// and KIND_REGION_MANAGER.
//
// queueX(t) hands t over as MachineQueue::enQueue does: 1 when queued; 0 when no manager is known yet (or
// the queues are shut down), and t is released (a caller that keeps t holds its own reference).
#pragma once

#include <mutex>

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/kzstring.h"
#include "kzrapi/net/TransAction.h"

class CMStreamQueue;

class ManagerQueues {
public:
    ManagerQueues();
    ~ManagerQueues();
    ManagerQueues(const ManagerQueues&) = delete;
    ManagerQueues& operator=(const ManagerQueues&) = delete;

    // The central manager's host (empty: none known); the negotiator and collector queues follow it.
    void setCentralManager(const char* host);
    void setNegotiatorPort(int port);
    void setCollectorPort(int port);
    // The resource manager's host and port.
    void setResourceManager(const char* host);
    void setResourceManagerPort(int port);
    // The region manager's host and port.
    void setRegionManager(const char* host);
    void setRegionManagerPort(int port);
    // The silence thresholds (CMStreamQueue::setSilenceThreshold): cm for the negotiator and collector
    // queues and the resource manager's, regmgr for the region manager's.
    void setSilenceThresholds(int cm, int regmgr);
    // Retry delays of all four queues (MachineQueue::setRetryDelays).
    void setRetryDelays(int first_ms, int max_ms);

    string centralManager() const;
    string resourceManager() const;
    string regionManager() const;

    int queueNegotiator(OutboundTransAction* t);
    int queueCollector(OutboundTransAction* t);
    int queueResourceManager(OutboundTransAction* t);
    int queueRegionManager(OutboundTransAction* t);

    CMStreamQueue* negotiatorQueue() const { return negotiator_.get(); }
    CMStreamQueue* collectorQueue() const { return collector_.get(); }
    CMStreamQueue* resourceManagerQueue() const { return resource_manager_.get(); }
    CMStreamQueue* regionManagerQueue() const { return region_manager_.get(); }

    // Cancels what the four queues hold, refuses new work and waits for their threads to end.
    void shutdown();

private:
    static void point(CMStreamQueue* queue, const string& host);

    mutable std::mutex m_;
    string cm_host_;
    string rm_host_;
    string regmgr_host_;
    // The creator's references (a queue is made holding one).
    Ref<CMStreamQueue> negotiator_;
    Ref<CMStreamQueue> collector_;
    Ref<CMStreamQueue> resource_manager_;
    Ref<CMStreamQueue> region_manager_;
};
