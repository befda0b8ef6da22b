/*
 * Serves one registration request in a single pass: decode both parts of the body, run a chain of
 * checks in which the first failure picks the reply, change the registry, answer, then queue the
 * news for the job managers. The registry is changed before the answer goes out, so the reply can
 * report the outcome. Registry locks taken here end with the branches that use them, before any
 * job manager is notified: picking the machines takes their locks, and the registry lock comes
 * after the machines' in the lock order.
 */
#include "resmgr/RmRegistrationInboundTransaction.h"

#include <cerrno>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/model/RmEvent.h"
#include "kzrapi/model/RmRegistrationParms.h"
#include "kzrapi/security/PeerIdentity.h"
#include "resmgr/MachineTable.h"
#include "resmgr/ResMgrComponents.h"
#include "resmgr/SchedulerRegistrationOutboundTransaction.h"
#include "resmgr/UserCommand.h"
#include "resmgr/rmdSchedulerRegistrationManager.h"

namespace {

constexpr const char* kFn = "virtual void RmRegistrationInboundTransaction::do_command()";

// Tells every connected job manager of a current machine of the change (210 with this registration).
void notify_job_managers(SchedulerRegistration* registration, int action) {
    // The filter reads the flag under each machine's read lock and releases it at once. The
    // collected references keep the records alive while the queueing below runs without those
    // locks.
    for (Ref<ResMgrMachine>& m : MachineTable::collect([](ResMgrMachine& m) {
             MachineLock lock(m, kFn, false);
             return m.isCurrent() && m.flag(ResMgrMachine::RESD_CONNECTED);
         })) {
        auto* t = new SchedulerRegistrationOutboundTransaction();
        t->addSchedulerRegistration(registration);
        t->action(action);
        m->queueToSchedd(t);
    }
}

}  // namespace

RmRegistrationInboundTransaction::RmRegistrationInboundTransaction(NetRecordStream* stream, Machine* peer)
    : KzUserCommand(202, stream, peer) {}

void RmRegistrationInboundTransaction::do_command() {
    dprintfx(D_SCHEDULER, "Got register for events command\n");
    dprintfx(D_TRANSACTION, "@@@ RmRegistrationCmd\n");
    ResMgrComponents& c = components_of(*this);
    RmRegistrationParms parms;
    Ref<SchedulerRegistration> registration(new SchedulerRegistration(), kFn);
    // Preset so that a failure to decode either part already has its reply; each later branch
    // overwrites it.
    int reply = UNREADABLE;
    bool checked = false;
    bool notify = false;
    stream_->decode();
    Element* target = &parms;
    // The two parts follow each other in the stream, so both are read before the requester is
    // judged. The second is not touched when the first is unreadable or fails verify_content.
    if (!Element::route_decode(*stream_, target) || !parms.verify_content()) {
        dprintfx(D_ALWAYS, "Could not receive registration parms, errno=%d.\n", errno);
    } else if (!registration->routeFastPath(*stream_)) {
        dprintfx(D_ALWAYS, "Could not receive registration data, errno=%d.\n", errno);
    } else if (initialize_for_usercommand(&parms) != 0) {
        dprintfx(D_ALWAYS, "%s User %s(%d) is not valid on this host.\n", kFn, parms.userName().data(),
                 parms.uid());
        reply = NOT_VALID;
    } else if (!PeerIdentity::of(*stream_).isAdministrator(UserCommand::administrators())) {
        dprintfx(D_ALWAYS, "%s User %s(%d) is not a Keldane administrator.\n", kFn, userName().data(),
                 userUid());
        reply = NOT_ADMINISTRATOR;
    } else if (parms.unregister()) {
        checked = true;
        RegistryLock lock(*c.registry, kFn);
        if (c.registry->removeSchedulerRegistration(registration->id())) {
            reply = ACCEPTED;
        } else {
            dprintfx(D_ALWAYS,
                     "%s Request to unregister scheduler failed. Scheduler ID \"%s\" is not registered.\n",
                     kFn, registration->id().data());
            reply = NOT_REGISTERED;
        }
        notify = true;
    } else {
        checked = true;
        // Stamped with this daemon's clock, replacing whatever the request carried. The time and
        // the proved identity must be set before the store below, which is handed the finished
        // object.
        registration->registrationTime(kz_time());
        // The scheduler is who the connection proved, whatever the request carried.
        PeerIdentity who = PeerIdentity::of(*stream_);
        registration->provedUser(who.userName());
        registration->provedHost(who.host());
        dprintfx(D_SCHEDULER, "Registering scheduler id=%s, hostname=%s, port=%d, registration_time=%d\n",
                 registration->id().data(), registration->host().data(), registration->port(),
                 static_cast<int>(registration->registrationTime()));
        dprintfx(D_SCHEDULER, "%s Scheduler \"%s\" is user %s on %s.\n", kFn, registration->id().data(),
                 registration->provedUser().data(), registration->provedHost().data());
        bool stored;
        {
            RegistryLock lock(*c.registry, kFn);
            stored = c.registry->storeSchedulerRegistration(registration.get());
        }
        // A failed store leaves notify false: the requester gets 4, no event is raised and no job
        // manager hears of the scheduler.
        if (!stored) {
            dprintfx(D_ALWAYS,
                     "%s The registration of scheduler \"%s\" could not be recorded; it is refused.\n", kFn,
                     registration->id().data());
            reply = NOT_STORED;
        } else {
            dprintfx(D_SCHEDULER, "%s Send KZR_ALL_MACHINES_EVENT.\n", kFn);
            auto* all = new AllMachinesRmEvent();
            // Addressed to the new scheduler's id, which is in the registry by now because the
            // store came first.
            all->target(registration->id());
            MachineTable::forEach([&](ResMgrMachine& m) { all->router().addHost(&m); });
            c.registry->raise(all, kFn);
            reply = ACCEPTED;
            notify = true;
        }
    }
    stream_->encode();
    if (!stream_->route(reply) || !stream_->endofrecord(1)) {
        dprintfx(D_ALWAYS, "Could not send ack after receiving registration data, errno=%d.\n", errno);
        // The failed answer is recorded in status only. A registry change already made stands, so
        // the job managers are still told of it below.
        status = 0;
    }
    if (checked && notify) {
        // For example, a stored registration arrives with reply 0 and both flags true and goes out
        // as ADD; a requester refused with 1 or 2 has checked false, and nothing is queued.
        notify_job_managers(registration.get(), parms.unregister()
                                                    ? SchedulerRegistrationOutboundTransaction::REMOVE
                                                    : SchedulerRegistrationOutboundTransaction::ADD);
    }
}
