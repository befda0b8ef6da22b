/*
 * Keeps a registry of scheduler registrations equal to its spool file. A change runs as one cycle:
 * takeFileContent opens the file and reloads memory from it, the change is applied in memory, save
 * writes the whole list, and close ends the cycle. When save fails, memory is put back from a
 * reference taken after the reload and before the change. A second path answers a disabled event
 * queue: it finds the stored registration, drops stale or repeated notices and queues one event.
 */
#include "resmgr/rmdSchedulerRegistrationManager.h"

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/RmEvent.h"
#include "kzrapi/stream/KzStream.h"

namespace {

constexpr const char* kLabel = "rmdSchedulerRegistrationManager";

}  // namespace

rmdSchedulerRegistrationManager::rmdSchedulerRegistrationManager() = default;

rmdSchedulerRegistrationManager::~rmdSchedulerRegistrationManager() {
    file_.close();
}

void rmdSchedulerRegistrationManager::printSchedulerRegistrations(ContextList<SchedulerRegistration>& list) {
    ContextList<SchedulerRegistration>::cursor_t cursor = nullptr;
    for (SchedulerRegistration* r = list.next(cursor); r != nullptr; r = list.next(cursor)) {
        dprintfx(D_SCHEDULER, "Scheduler <id=\"%s\", hostname=\"%s\", port=%d>\n", r->id().data(),
                 r->host().data(), r->port());
    }
}

int rmdSchedulerRegistrationManager::save() {
    dprintfx(D_SCHEDULER, "Saving scheduler registrations.\n");
    return file_.replace(
        [this](KzStream& s) {
            s.listMode = 1;
            return registrations().routeFastPath(s);
        },
        "doSaveSchedulerRegistrations");
}

bool rmdSchedulerRegistrationManager::takeFileContent(const char* what) {
    if (!file_.open()) {
        dprintfx(D_ALWAYS, "%s() ERROR - Stream is not available.\n", what);
        return false;
    }
    if (file_.isNew()) {
        dprintfx(D_SCHEDULER,
                 "Scheduler registration file is new and will be initialized to contain no registrations.\n");
        // Memory is emptied before save, because save writes whatever the registry holds; in the
        // other order the old registrations would land in the new file.
        destroySchedulerRegistrations();
        save();
        return true;
    }
    ContextList<SchedulerRegistration> read;
    // The local list dies at the end of this method while its registrations live on in the
    // registry, so it counts references instead of owning its elements.
    read.ownsElements = 0;
    read.refCounted = true;
    dprintfx(D_SCHEDULER, "Loading scheduler registrations.\n");
    if (!file_.read([&](KzStream& s) { return read.routeFastPath(s); }, "doLoadSchedulerRegistrations")) {
        // A list that could not be read whole is not taken: saving it would drop the registrations that
        // follow the fault.
        dprintfx(D_ALWAYS, "%s() ERROR - %s cannot be read; the registrations stay as they were.\n", what,
                 file_.path().data());
        file_.close();
        return false;
    }
    replaceSchedulerRegistrations(read);
    return true;
}

void rmdSchedulerRegistrationManager::loadSchedulerRegistrations() {
    if (takeFileContent("loadSchedulerRegistration")) {
        printSchedulerRegistrations(registrations());
    }
    file_.close();
}

bool rmdSchedulerRegistrationManager::storeSchedulerRegistration(SchedulerRegistration* registration) {
    if (registration == nullptr || !takeFileContent("addSchedulerRegistration")) {
        return false;
    }
    // Looked up only after the reload, which replaces the registration objects, and before the
    // insert, which drops the one of the same id. The Ref keeps it alive for the way back.
    Ref<SchedulerRegistration> previous(getSchedulerRegistration(registration->id()), kLabel);
    insertRegistration(registration);
    bool stored = save() != 0;
    if (!stored) {
        // The file keeps what it held; so does the registry.
        eraseRegistration(registration->id());
        // If the file holds id A with port 1 and A with port 2 cannot be saved, the new A is
        // erased above and port 1 returns here. With no earlier A, the erase alone restores the
        // registry.
        if (previous) {
            insertRegistration(previous.get());
        }
    }
    file_.close();
    return stored;
}

void rmdSchedulerRegistrationManager::addSchedulerRegistration(SchedulerRegistration* registration) {
    storeSchedulerRegistration(registration);
}

bool rmdSchedulerRegistrationManager::removeSchedulerRegistration(const string& id) {
    if (!takeFileContent("removeSchedulerRegistration")) {
        return false;
    }
    Ref<SchedulerRegistration> previous(getSchedulerRegistration(id), kLabel);
    bool removed = eraseRegistration(id);
    // An unknown id stops at the first condition, so the file is not written. When save runs, an
    // entry was erased, and previous still holds it for the insert below.
    if (removed && save() == 0) {
        insertRegistration(previous.get());
        removed = false;
    }
    file_.close();
    return removed;
}

void rmdSchedulerRegistrationManager::raise(RmEvent* event, const char* fn) {
    RegistryLock lock(*this, fn);
    queueEvent(event);
}

void rmdSchedulerRegistrationManager::ownAddress(const string& host, int port) {
    own_host_ = host;
    own_port_ = port;
}

SchedulerRegistration* rmdSchedulerRegistrationManager::getMySchedulerRegistration() {
    auto* r = new SchedulerRegistration(string(), own_host_, own_port_);
    r->get_ref("SchedulerRegistration* ResMgrDaemon::getMySchedulerRegistration()");
    return r;
}

void rmdSchedulerRegistrationManager::reestablishContact(const SchedulerRegistration& disabled,
                                                         const char* fn) {
    // The lookup yields a bare pointer into the registry, and a reload replaces those objects, so
    // the lock must last from the lookup to the final use of stored.
    RegistryLock lock(*this, fn);
    SchedulerRegistration* stored = getSchedulerRegistration(disabled.id());
    if (stored == nullptr) {
        if (!disabled.id().empty()) {
            dprintfx(
                D_ALWAYS,
                "ERROR: EventQueueDisabledInboundTransaction::do_command(): Scheduler registration \"%s\" "
                "is not found in RMD. Possibly, RMD spool is not on NFS.\n",
                disabled.id().data());
        }
        return;
    }
    // A notice made for a registration of time 100 is ignored when the stored one has time 200,
    // since the scheduler has registered again in between. Equal times pass.
    if (disabled.registrationTime() < stored->registrationTime() || stored->recontact() == 0) {
        return;
    }
    dprintfx(D_SCHEDULER,
             "EventQueueDisabledInboundTransaction::do_command(): Starting ResourceMananagerUpRmEvent to "
             "re-establish contact.\n");
    Ref<ResourceManagerUpRmEvent> up(new ResourceManagerUpRmEvent(), kLabel);
    up->target(stored->id());
    // Cleared before the event is queued, so if this attempt also ends in a disabled queue, the
    // next call stops at the recontact test above and does not send again.
    stored->recontact(0);
    // The one attempt goes out even when this daemon's own queue to the scheduler was the one disabled.
    stored->enableQueue();
    stored->queueEvent(up.get(), this);
    dprintfx(
        D_ALWAYS,
        "EventQueueDisabledInboundTransaction::do_command(): Event queue for scheduler %s on %s has been "
        "disabled.\n",
        stored->id().data(), stored->host().data());
}

void rmdSchedulerRegistrationManager::eventQueueDisabled(SchedulerRegistration* registration) {
    if (registration == nullptr) {
        return;
    }
    reestablishContact(*registration,
                       "void rmdSchedulerRegistrationManager::eventQueueDisabled(SchedulerRegistration*)");
}
