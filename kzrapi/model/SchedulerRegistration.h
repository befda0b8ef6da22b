// SchedulerRegistration: one external scheduler that receives resource-manager events (RmEvent.h): its
// id, the host and port where it takes them, the time the resource manager accepted it, and the
// re-contact flag (1 in every new object; cleared once the resource manager has tried to re-establish
// contact after the scheduler's event queue was disabled).
//
// The registration is shared by reference count and travels in lists keyed by its id (a string Element;
// two registrations match when their ids are equal). Its fast form (the registration file of the resource
// manager, RegisterScheduler 202, SchedulerRegistrationCmd 210, EventQueueDisabled 225): id, host, port
// (XDR int), registration time (XDR hyper), the proved user name and the proved host (strings). The
// re-contact flag and the state of its event queue are not sent: an object built from the wire starts
// afresh.
//
// The proved user and host are the identity the registering connection's credential proved to the
// resource manager (PeerIdentity's user name and host), set by the resource manager when it accepts the
// registration whatever the request carried (a scheduler sends them empty). A sender is this scheduler when
// it is authenticated as that user on that host (SchedulerRegistrationManager::isRegisteredScheduler).
#pragma once

#include <atomic>

#include "kzrapi/model/Context.h"

class RmEvent;
class SchedulerRegistrationManager;

class SchedulerRegistration : public Context {
public:
    SchedulerRegistration() = default;
    SchedulerRegistration(const string& id, const string& host, int port);

    int sub_type() const override { return KZ_SCHEDULER_REGISTRATION; }
    const char* type_name() const override { return "SchedulerRegistration"; }
    int routeFastPath(KzStream& stream) override;

    // An empty registration (empty strings, port 0, time 0, flag 1), for the context factory.
    static Context* createNew();

    // List hooks: the key is the id.
    Element* key() const { return Element::allocate_string(id_); }
    int matches(Element* key) const { return Element::is_string_with(key, id_.data()); }
    int enableRoute() const { return 1; }

    const string& id() const { return id_; }
    void id(const string& v) { id_ = v; }
    const string& host() const { return host_; }
    void host(const string& v) { host_ = v; }
    int port() const { return port_; }
    void port(int v) { port_ = v; }
    long long registrationTime() const { return registration_time_; }
    void registrationTime(long long v) { registration_time_ = v; }
    const string& provedUser() const { return proved_user_; }
    void provedUser(const string& v) { proved_user_ = v; }
    const string& provedHost() const { return proved_host_; }
    void provedHost(const string& v) { proved_host_ = v; }
    int recontact() const { return recontact_.load(); }
    void recontact(int v) { recontact_.store(v); }

    // Hands the event to this registration alone: it is delivered to the scheduler's host and port as
    // transaction 203 (RmEventOutboundTransaction.h) on a queue of its own, in the order given. The caller
    // keeps its own reference on the event; registry (may be null) is told when the queue is disabled.
    void queueEvent(RmEvent* event, SchedulerRegistrationManager* registry);

    // The event queue: disabled after a delivery failed for good; events for a disabled queue are dropped
    // until the registration is replaced by a new object.
    bool queueDisabled() const { return disabled_.load(); }
    void disableQueue() { disabled_.store(true); }
    void enableQueue() { disabled_.store(false); }

private:
    string id_;
    string host_;
    int port_ = 0;
    long long registration_time_ = 0;
    string proved_user_;
    string proved_host_;
    std::atomic<int> recontact_{1};
    std::atomic<bool> disabled_{false};
};
