// SchedulerRegistrationManager: a daemon's registry of the external schedulers that receive
// resource-manager events (kzrapi/model/SchedulerRegistration.h, RmEvent.h), and the delivery of those
// events. The resource manager keeps one (its subclass stores the registrations in its spool); each job
// manager keeps one filled by the resource manager (transaction 210).
//
// The list holds one reference on each registration and owns none. Every reader and writer of the list,
// and every caller of queueEvent, holds the registry lock ("scheduler_registrations") for writing:
// writeLock/unlock, or a RegistryLock for a scope.
//
// Delivery. queueEvent(event) takes the event over (the caller keeps no reference) and hands it to every
// registration the event's target selects: an empty target selects every registration, any other the
// registration with that id and every registration without an id (the resource manager's own registration
// with a job manager, which mirrors every job). Each registration's events go, in the order given, to its
// host and port as transaction 203 (RmEventOutboundTransaction.h) on a stream queue of the registry's that
// serves that host and port; the queue retries a failed delivery as its retry delays say. After
// max_delivery_attempts failed attempts of one event the registration's event queue is disabled: that event
// and every later one for the same registration object are dropped, and eventQueueDisabled(registration) runs
// (on the queue's thread, without the registry lock). Its default tells the resource manager (transaction 225
// with the registration); the resource manager's registry overrides it.
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/SchedulerRegistration.h"
#include "kzrapi/thread/Semaphore.h"
#include "kzrapi/model/ContextList.h"

class Machine;
class MachineQueue;
class PeerIdentity;
class RmEvent;

class SchedulerRegistrationManager {
public:
    static constexpr const char* kLockName = "scheduler_registrations";
    // Failed attempts of one event before a registration's event queue is disabled.
    static int max_delivery_attempts;

    SchedulerRegistrationManager();
    virtual ~SchedulerRegistrationManager();
    SchedulerRegistrationManager(const SchedulerRegistrationManager&) = delete;
    SchedulerRegistrationManager& operator=(const SchedulerRegistrationManager&) = delete;

    // The registry lock, traced under its name (taken here, released by the caller's unlock).
    void writeLock(const char* fn) KZ_NO_THREAD_SAFETY_ANALYSIS { lock_.lock_write(fn, kLockName); }
    void unlock(const char* fn) KZ_NO_THREAD_SAFETY_ANALYSIS { lock_.release(fn, kLockName); }
    Semaphore& lock() { return lock_; }

    // Adds the registration (with a reference); one of the same id is replaced by it.
    virtual void addSchedulerRegistration(SchedulerRegistration* registration);
    // Removes the registration of that id; true when there was one.
    virtual bool removeSchedulerRegistration(const string& id);
    // The list becomes the registrations of list (list keeps its own references).
    virtual void replaceSchedulerRegistrations(ContextList<SchedulerRegistration>& list);
    // Empties the list.
    virtual void destroySchedulerRegistrations();

    // The registration of that id (no reference for the caller), or null.
    SchedulerRegistration* getSchedulerRegistration(const string& id);
    ContextList<SchedulerRegistration>& registrations() { return list_; }

    // The sender rule "the job's registered scheduler": true when who is authenticated as the user (a
    // non-empty name) on the host (compared as machine names are) that the resource manager proved for the
    // registration of scheduler id; false for an empty id (the resource manager's own registration), an id
    // with no registration and a registration that proved no one. Takes the registry lock
    // itself: the caller must not hold it.
    bool isRegisteredScheduler(const string& id, const PeerIdentity& who);
    // True when who is the proved identity of any registration with an id (as above).
    bool isAnyRegisteredScheduler(const PeerIdentity& who);
    int count() const { return list_.count(); }

    // Hands the event to the registrations its target selects (see above); the registry owns it from now.
    void queueEvent(RmEvent* event);
    // Sends the event to the registration's host and port (SchedulerRegistration::queueEvent comes here).
    void deliver(RmEvent* event, SchedulerRegistration* registration);

    // The registration's event queue was disabled (see above).
    virtual void eventQueueDisabled(SchedulerRegistration* registration);

    // Waits until the delivery queues have sent what they hold, at most timeout_ms milliseconds; true when
    // they are idle.
    bool drainQueues(int timeout_ms);
    // Cancels what the delivery queues hold and stops them (at shutdown).
    void shutdownQueues();

protected:
    // The list operations themselves, which a subclass's add and remove build on.
    void insertRegistration(SchedulerRegistration* registration);
    bool eraseRegistration(const string& id);

private:
    MachineQueue* queueFor(const string& host, int port);

    Semaphore lock_{LockClass::named(kLockName)};
    ContextList<SchedulerRegistration> list_;

    struct Destination {
        Ref<Machine> machine;
        Ref<MachineQueue> queue;
    };
    std::mutex queues_lock_;
    std::map<std::pair<std::string, int>, Destination> queues_;
    bool queues_shut_ = false;
};

// Holds the registry lock for writing for a scope.
class RegistryLock {
public:
    RegistryLock(SchedulerRegistrationManager& registry, const char* fn) : registry_(registry), fn_(fn) {
        registry_.writeLock(fn_);
    }
    ~RegistryLock() { registry_.unlock(fn_); }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

private:
    SchedulerRegistrationManager& registry_;
    const char* fn_;
};
