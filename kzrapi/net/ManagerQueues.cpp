/*
 * Keeps four long-lived stream queues, one per manager service, and redirects them when a manager
 * moves to another host. A host setter records the name under m_ and then calls point, which
 * resets the queue to the machine of that name or to none. The queues are made in the constructor
 * and never replaced, so a change of host or port acts on the same objects that the queueX methods
 * use. Stopping follows the same two passes as in MachineQueues.
 */
#include "kzrapi/net/ManagerQueues.h"

#include "kzrapi/model/Machine.h"
#include "kzrapi/net/MachineQueue.h"

namespace {
const char* const kLabel = "ManagerQueues";
}  // namespace

// The queues start with port 0 and no host set here; the port setters and the host setters supply
// these later, independently of each other.
ManagerQueues::ManagerQueues()
    : negotiator_(Ref<CMStreamQueue>::adopt(new CMStreamQueue("NegotiatorService", 0), kLabel)),
      collector_(Ref<CMStreamQueue>::adopt(new CMStreamQueue("CollectorService", 0), kLabel)),
      resource_manager_(Ref<CMStreamQueue>::adopt(new CMStreamQueue("ResourceManagerService", 0), kLabel)),
      region_manager_(Ref<CMStreamQueue>::adopt(new CMStreamQueue("RegionManagerService", 0), kLabel)) {
    resource_manager_->setDestinationDaemon(KIND_RESOURCE_MANAGER);
    region_manager_->setDestinationDaemon(KIND_REGION_MANAGER);
}

ManagerQueues::~ManagerQueues() {
    shutdown();
}

void ManagerQueues::point(CMStreamQueue* queue, const string& host) {
    // An empty host detaches the queue from any manager, which is how a caller says that none is
    // known.
    if (host.empty()) {
        queue->reset(nullptr);
        return;
    }
    // adopt takes over the reference that find_machine hands out, and it is dropped again when
    // this method returns.
    Ref<Machine> machine = Ref<Machine>::adopt(Machine::find_machine(host.data(), 1), kLabel);
    queue->reset(machine.get());
}

void ManagerQueues::setCentralManager(const char* host) {
    // Null and the empty string mean the same: no manager known.
    string name = host != nullptr ? host : "";
    {
        // The lock covers only the stored name. It is released before the queues are pointed, so
        // centralManager() doesn't wait for a queue reset.
        std::lock_guard<std::mutex> lock(m_);
        cm_host_ = name;
    }
    // Both services belong to the central manager, so they must be moved together.
    point(negotiator_.get(), name);
    point(collector_.get(), name);
}

void ManagerQueues::setResourceManager(const char* host) {
    string name = host != nullptr ? host : "";
    {
        std::lock_guard<std::mutex> lock(m_);
        rm_host_ = name;
    }
    point(resource_manager_.get(), name);
}

void ManagerQueues::setRegionManager(const char* host) {
    string name = host != nullptr ? host : "";
    {
        std::lock_guard<std::mutex> lock(m_);
        regmgr_host_ = name;
    }
    point(region_manager_.get(), name);
}

void ManagerQueues::setRegionManagerPort(int port) {
    // setQueueParameters takes name, port and type together, so the name given in the constructor
    // is repeated here; keep the two the same.
    region_manager_->setQueueParameters("RegionManagerService", port, SOCKET_STREAM);
}

void ManagerQueues::setNegotiatorPort(int port) {
    negotiator_->setQueueParameters("NegotiatorService", port, SOCKET_STREAM);
}

void ManagerQueues::setCollectorPort(int port) {
    collector_->setQueueParameters("CollectorService", port, SOCKET_STREAM);
}

void ManagerQueues::setResourceManagerPort(int port) {
    resource_manager_->setQueueParameters("ResourceManagerService", port, SOCKET_STREAM);
}

void ManagerQueues::setSilenceThresholds(int cm, int regmgr) {
    negotiator_->setSilenceThreshold(cm);
    collector_->setSilenceThreshold(cm);
    resource_manager_->setSilenceThreshold(cm);
    region_manager_->setSilenceThreshold(regmgr);
}

void ManagerQueues::setRetryDelays(int first_ms, int max_ms) {
    negotiator_->setRetryDelays(first_ms, max_ms);
    collector_->setRetryDelays(first_ms, max_ms);
    resource_manager_->setRetryDelays(first_ms, max_ms);
    region_manager_->setRetryDelays(first_ms, max_ms);
}

// Returns a copy made under the lock, so the caller's string isn't affected by a later change of
// manager.
string ManagerQueues::centralManager() const {
    std::lock_guard<std::mutex> lock(m_);
    return cm_host_;
}

string ManagerQueues::resourceManager() const {
    std::lock_guard<std::mutex> lock(m_);
    return rm_host_;
}

string ManagerQueues::regionManager() const {
    std::lock_guard<std::mutex> lock(m_);
    return regmgr_host_;
}

int ManagerQueues::queueNegotiator(OutboundTransAction* t) {
    // No machine is passed, unlike in MachineQueues: the destination is whatever point last gave
    // the queue.
    return negotiator_->enQueue(t, nullptr);
}

int ManagerQueues::queueCollector(OutboundTransAction* t) {
    return collector_->enQueue(t, nullptr);
}

int ManagerQueues::queueResourceManager(OutboundTransAction* t) {
    return resource_manager_->enQueue(t, nullptr);
}

int ManagerQueues::queueRegionManager(OutboundTransAction* t) {
    return region_manager_->enQueue(t, nullptr);
}

// Stops all four first and then waits for each, so the total wait isn't the sum of four separate
// stops. The references are kept, so the queue accessors still return valid pointers afterwards.
void ManagerQueues::shutdown() {
    for (CMStreamQueue* q :
         {negotiator_.get(), collector_.get(), resource_manager_.get(), region_manager_.get()}) {
        q->shutdown();
    }
    for (CMStreamQueue* q :
         {negotiator_.get(), collector_.get(), resource_manager_.get(), region_manager_.get()}) {
        q->waitIdle(-1);
    }
}
