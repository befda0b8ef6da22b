/*
 * Decides what the sender of a request may do, working from the PeerIdentity of its stream. The
 * checks return false for a null stream. sender_may_control_job is the broadest rule: it tries job
 * ownership first, then falls back on the administrator and registered-scheduler checks.
 */
#include "schedd/SenderChecks.h"

#include "kzrapi/model/Credential.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/security/PeerIdentity.h"
#include "kzrapi/lib/SimpleVector.h"
#include "schedd/ScheddRegistrations.h"

bool sender_is_daemon(const NetRecordStream* stream) {
    return stream != nullptr && PeerIdentity::of(*stream).isDaemon();
}

bool sender_is_local_root(const NetRecordStream* stream) {
    return stream != nullptr && PeerIdentity::of(*stream).isLocalRoot();
}

bool sender_is_administrator(const NetRecordStream* stream) {
    if (stream == nullptr) {
        return false;
    }
    return PeerIdentity::of(*stream).isConfiguredAdministrator();
}

bool sender_is_administrator_command(const NetRecordStream* stream) {
    // Daemon kinds are turned away first, because a daemon running as root would otherwise pass
    // the administrator check that follows.
    if (stream == nullptr || PeerIdentity::isDaemonKind(PeerIdentity::of(*stream).kind())) {
        return false;
    }
    return sender_is_administrator(stream);
}

bool sender_is_registered_scheduler(const NetRecordStream* stream, const Job& job,
                                    ScheddRegistrations* registrations) {
    if (stream == nullptr || registrations == nullptr) {
        return false;
    }
    return registrations->registry().isRegisteredScheduler(job.schedulerId(), PeerIdentity::of(*stream));
}

bool sender_may_control_job(const NetRecordStream* stream, const Job& job,
                            ScheddRegistrations* registrations) {
    if (stream == nullptr) {
        return false;
    }
    PeerIdentity who = PeerIdentity::of(*stream);
    const Credential* owner = job.credential();
    // Both uid and user name must match: uid 501 under a different name on another host is not the
    // owner. A job without a credential skips this rule and can still be controlled through the
    // two below.
    if (owner != nullptr && who.authenticated() && !PeerIdentity::isDaemonKind(who.kind()) &&
        !who.userName().empty() && who.uid() == owner->uid() && who.userName() == owner->userName()) {
        return true;
    }
    return sender_is_administrator_command(stream) ||
           sender_is_registered_scheduler(stream, job, registrations);
}

string sender_user_name(const NetRecordStream* stream) {
    if (stream == nullptr) {
        return string();
    }
    PeerIdentity who = PeerIdentity::of(*stream);
    if (!who.userName().empty()) {
        return who.userName();
    }
    return string("uid ") + to_string(who.uid());
}
