/*
 * Keeps a list of scheduler registrations and fans events out to them through one stream queue per
 * host and port. An event passes from the registry's queueEvent to the registration's, which drops
 * it if that queue is disabled, and then to deliver, which wraps it in a transaction on the queue
 * from queueFor. Two locks are at work: the registry lock covers the list, and queues_lock_ covers
 * the map of queues and its shut flag. Queues are made at the first delivery to a destination and
 * stay until shutdownQueues, after which none is made again.
 */
#include "kzrapi/net/SchedulerRegistrationManager.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/Machine.h"
#include "kzrapi/model/RmEvent.h"
#include "kzrapi/net/EventQueueDisabledOutboundTransaction.h"
#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/net/MachineQueue.h"
#include "kzrapi/net/RmEventOutboundTransaction.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/thread/Thread.h"

// One value shared by all registries in the process, read at each failed attempt.
int SchedulerRegistrationManager::max_delivery_attempts = 3;

namespace {

constexpr const char* kLabel = "SchedulerRegistrationManager";

}  // namespace

SchedulerRegistrationManager::SchedulerRegistrationManager() {
    list_.ownsElements = 0;
    list_.refCounted = true;
}

SchedulerRegistrationManager::~SchedulerRegistrationManager() {
    // The queues stop before the list is cleared, because their transactions carry a plain pointer
    // to this registry and may still call eventQueueDisabled on it.
    shutdownQueues();
    list_.clearList();
}

void SchedulerRegistrationManager::addSchedulerRegistration(SchedulerRegistration* registration) {
    insertRegistration(registration);
}

bool SchedulerRegistrationManager::removeSchedulerRegistration(const string& id) {
    return eraseRegistration(id);
}

void SchedulerRegistrationManager::insertRegistration(SchedulerRegistration* registration) {
    if (registration == nullptr) {
        return;
    }
    // Erasing first keeps ids unique, which getSchedulerRegistration relies on when it returns the
    // first match. A replaced registration moves to the end of the list. The non-virtual erase is
    // used, so a subclass's removeSchedulerRegistration does not run here.
    eraseRegistration(registration->id());
    ContextList<SchedulerRegistration>::cursor_t cursor = nullptr;
    list_.insert_last(registration, cursor);
}

bool SchedulerRegistrationManager::eraseRegistration(const string& id) {
    SchedulerRegistration* found = getSchedulerRegistration(id);
    if (found == nullptr) {
        return false;
    }
    ContextList<SchedulerRegistration>::cursor_t cursor = nullptr;
    list_.delete_elem(found, cursor);
    return true;
}

void SchedulerRegistrationManager::replaceSchedulerRegistrations(ContextList<SchedulerRegistration>& list) {
    // This call is virtual, but the inserts below are not, so a subclass's
    // addSchedulerRegistration does not see the new entries. If the given list repeats an id, the
    // later registration stays.
    destroySchedulerRegistrations();
    ContextList<SchedulerRegistration>::cursor_t from = nullptr;
    for (SchedulerRegistration* r = list.next(from); r != nullptr; r = list.next(from)) {
        insertRegistration(r);
    }
}

void SchedulerRegistrationManager::destroySchedulerRegistrations() {
    list_.clearList();
}

namespace {

// The registration proved who: its user (a non-empty name) on its host, as machine names compare.
bool proved_by(const SchedulerRegistration& r, const PeerIdentity& who) {
    // Empty names are refused before the comparison, since two empty strings would compare equal
    // and a registration that proved no one would match a nameless peer.
    if (r.id().empty() || !who.authenticated() || r.provedUser().empty() || who.userName().empty() ||
        r.provedHost().empty() || who.host().empty()) {
        return false;
    }
    return who.userName() == r.provedUser() &&
           Machine::nameCompare(who.host().data(), r.provedHost().data()) == 0;
}

}  // namespace

bool SchedulerRegistrationManager::isRegisteredScheduler(const string& id, const PeerIdentity& who) {
    // The lookup would find a registration whose id is empty, so an empty id is turned away first,
    // without taking the lock.
    if (id.empty()) {
        return false;
    }
    RegistryLock lock(*this,
                      "bool SchedulerRegistrationManager::isRegisteredScheduler(const string&, "
                      "const PeerIdentity&)");
    // The pointer comes without a reference, so the lock must cover both the lookup and the check
    // of the proved identity.
    SchedulerRegistration* r = getSchedulerRegistration(id);
    return r != nullptr && proved_by(*r, who);
}

bool SchedulerRegistrationManager::isAnyRegisteredScheduler(const PeerIdentity& who) {
    RegistryLock lock(*this,
                      "bool SchedulerRegistrationManager::isAnyRegisteredScheduler(const PeerIdentity&)");
    ContextList<SchedulerRegistration>::cursor_t cursor = nullptr;
    for (SchedulerRegistration* r = list_.next(cursor); r != nullptr; r = list_.next(cursor)) {
        // No test of the id is needed in this loop, because proved_by refuses a registration
        // without one.
        if (proved_by(*r, who)) {
            return true;
        }
    }
    return false;
}

SchedulerRegistration* SchedulerRegistrationManager::getSchedulerRegistration(const string& id) {
    ContextList<SchedulerRegistration>::cursor_t cursor = nullptr;
    for (SchedulerRegistration* r = list_.next(cursor); r != nullptr; r = list_.next(cursor)) {
        if (r->id() == id) {
            return r;
        }
    }
    return nullptr;
}

void SchedulerRegistrationManager::queueEvent(RmEvent* event) {
    if (event == nullptr) {
        return;
    }
    // Keeps the event alive through the loop. Each transaction takes its own reference, so the
    // event outlives this call when at least one was queued.
    Ref<RmEvent> held(event, kLabel);
    ContextList<SchedulerRegistration>::cursor_t cursor = nullptr;
    // An event with target "A" goes to the registrations with id "A" and with an empty id, but not
    // to "B".
    for (SchedulerRegistration* r = list_.next(cursor); r != nullptr; r = list_.next(cursor)) {
        // A registration without an id (the resource manager's own in a job manager) takes every event.
        if (event->target().empty() || r->id().empty() || event->target() == r->id()) {
            r->queueEvent(event, this);
        }
    }
}

void SchedulerRegistration::queueEvent(RmEvent* event, SchedulerRegistrationManager* registry) {
    if (event == nullptr || registry == nullptr) {
        return;
    }
    // The disabled flag is tested here and not in deliver, so a direct call of deliver bypasses
    // it.
    if (queueDisabled()) {
        dprintfx(D_SCHEDULER, "Event %s for scheduler %s dropped: its event queue is disabled.\n",
                 event->name(), id_.data());
        return;
    }
    registry->deliver(event, this);
}

void SchedulerRegistrationManager::deliver(RmEvent* event, SchedulerRegistration* registration) {
    // There is no queue for an empty host, for a port of 0 or below, or after shutdown. The event
    // is then not sent to this registration, and no trace is written.
    MachineQueue* queue = queueFor(registration->host(), registration->port());
    if (queue == nullptr) {
        return;
    }
    dprintfx(D_SCHEDULER, "Queue %s for scheduler \"%s\" on %s port %d.\n", event->name(),
             registration->id().data(), registration->host().data(), registration->port());
    queue->enQueue(new RmEventOutboundTransaction(event, registration, this), nullptr);
}

// The returned pointer carries no reference; the map entry keeps the queue alive until
// shutdownQueues takes the entry out.
MachineQueue* SchedulerRegistrationManager::queueFor(const string& host, int port) {
    if (host.empty() || port <= 0) {
        return nullptr;
    }
    std::lock_guard<std::mutex> g(queues_lock_);
    // Tested under the lock that shutdownQueues sets it under, so no queue can be added to the map
    // after the shutdown has emptied it.
    if (queues_shut_) {
        return nullptr;
    }
    // The host is compared byte for byte, so "hostA" and "hosta" with the same port get separate
    // queues, while registrations that share host and port share one queue.
    auto key = std::make_pair(std::string(host.data()), port);
    auto found = queues_.find(key);
    if (found != queues_.end()) {
        return found->second.queue.get();
    }
    // A machine object of the scheduler's host of its own (the process's machine table is not touched:
    // callers may hold a machine's lock, which the table's lock comes before).
    Destination d;
    d.machine = Ref<Machine>(new Machine(host), kLabel);
    d.queue = Ref<MachineQueue>::adopt(new MachineStreamQueue("RmEvents", port), kLabel);
    // The queue is given a plain pointer, so the entry holds the machine beside it. Destination
    // declares machine before queue, so the entry's reference on the queue is dropped first.
    d.queue->setDestination(d.machine.get());
    // Read before the move below, which takes the reference out of d.
    MachineQueue* q = d.queue.get();
    queues_.emplace(key, std::move(d));
    return q;
}

void SchedulerRegistrationManager::eventQueueDisabled(SchedulerRegistration* registration) {
    // Without a KzNetProcess frame the cast gives null and no notice is sent.
    auto* process = dynamic_cast<KzNetProcess*>(NetProcess::theNetProcess);
    if (process == nullptr || registration == nullptr) {
        return;
    }
    process->queueResourceManager(new EventQueueDisabledOutboundTransaction(registration));
}

bool SchedulerRegistrationManager::drainQueues(int timeout_ms) {
    // Declared before the lock guard, so it ends after queues_lock_ has been released.
    Thread::ControlGap gap;
    std::lock_guard<std::mutex> g(queues_lock_);
    bool idle = true;
    for (auto& entry : queues_) {
        // waitIdle stands first in the expression so that later queues are still waited for after
        // one was not idle; a single false makes the result false.
        idle = entry.second.queue->waitIdle(timeout_ms) && idle;
    }
    return idle;
}

void SchedulerRegistrationManager::shutdownQueues() {
    std::map<std::pair<std::string, int>, Destination> queues;
    {
        // The map is swapped out under the lock and the waiting is done outside it, so a delivery
        // arriving meanwhile gets null from queueFor at once instead of blocking. A second call
        // finds an empty map and does nothing more, so the destructor may follow an explicit
        // shutdown.
        std::lock_guard<std::mutex> g(queues_lock_);
        queues_shut_ = true;
        queues.swap(queues_);
    }
    Thread::ControlGap gap;
    for (auto& entry : queues) {
        entry.second.queue->shutdown();
        // The result is ignored: a queue that is not idle in time does not stop the shutdown of
        // the next one.
        entry.second.queue->waitIdle(5000);
    }
}
