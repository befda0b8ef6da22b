// rmdSchedulerRegistrationManager: the resource manager's registry of scheduler registrations, kept in the
// spool file "scheduler_registrations" (SpoolRecordFile: version 210, then the registry list's
// ContextList<SchedulerRegistration> fast form). The file is the authority: every change reads it back into
// memory, applies itself and writes the whole list again under the file's lock, so that resource managers
// sharing one spool directory see the same registrations. Registration objects are therefore rebuilt from
// the file at each change and start afresh (re-contact flag 1, event queue enabled).
//
// The registry lock ("scheduler_registrations") is held for writing around loadSchedulerRegistrations,
// storeSchedulerRegistration, removeSchedulerRegistration and every queueEvent; the file lock is taken
// inside it.
//
// Besides the base's registry the manager raises the resource manager's events (raise: the hand-over under
// the registry lock), makes the resource manager's own registration, and re-establishes contact with a
// scheduler whose event queue was disabled (once per registration object: a ResourceManagerUp event to it
// alone).
#pragma once

#include "kzrapi/net/SchedulerRegistrationManager.h"
#include "resmgr/SpoolRecordFile.h"

class RmEvent;

class rmdSchedulerRegistrationManager : public SchedulerRegistrationManager {
public:
    rmdSchedulerRegistrationManager();
    ~rmdSchedulerRegistrationManager() override;

    void spoolDirectory(const string& dir) { file_.directory(dir); }
    SpoolRecordFile& file() { return file_; }

    // The in-memory list becomes the file's content (a new file is written holding none). When the file
    // cannot be opened or read the in-memory list stays as it was.
    void loadSchedulerRegistrations();
    // Reads the file back, adds the registration (replacing one of its id) and writes the file. True when
    // the file holds it; false (nothing changed in memory or in the file) when the file could not be opened,
    // locked, read or written.
    bool storeSchedulerRegistration(SchedulerRegistration* registration);
    // The same through the base's name (the result is lost there).
    void addSchedulerRegistration(SchedulerRegistration* registration) override;
    // Reads the file back and removes the registration of that id, writing the file only when one was
    // removed. True when it was removed and the file written.
    bool removeSchedulerRegistration(const string& id) override;
    // Logs each registration (debug category D_SCHEDULER).
    void printSchedulerRegistrations(ContextList<SchedulerRegistration>& list);

    // Hands the event over under the registry lock (the caller keeps no reference).
    void raise(RmEvent* event, const char* fn);

    // The resource manager's own registration: empty id, its host and stream port.
    void ownAddress(const string& host, int port);
    // A new registration of the resource manager itself, with a reference for the caller.
    SchedulerRegistration* getMySchedulerRegistration();

    // A daemon's event queue for the registration's scheduler was disabled (EventQueueDisabled 225, or this
    // daemon's own queue): when the registry holds that id, the notice is not older than the registration
    // and the registration has not been re-contacted yet, one ResourceManagerUp event goes to it alone.
    // Takes the registry lock.
    void reestablishContact(const SchedulerRegistration& disabled, const char* fn);
    void eventQueueDisabled(SchedulerRegistration* registration) override;

private:
    // Opens the file and makes the in-memory list its content; false (logged with what) when the file cannot
    // be opened or read. The file stays open on success.
    bool takeFileContent(const char* what);
    int save();

    SpoolRecordFile file_{"rmdSchedulerRegistrationManager", "scheduler_registrations"};
    string own_host_;
    int own_port_ = 0;
};
